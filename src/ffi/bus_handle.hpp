#pragma once
// The record behind a KivBusHandle and the call every bus entry makes.
#include <memory>

#include "ffi/common.hpp"
#include "host/bus_host.hpp"

// Allocated by kiv_init and never freed: after shutdown it stays as a tombstone whose closed host
// makes every later call refuse.
struct KivBusHandle : kiv::ffi::Tombstone {
    std::unique_ptr<kiv::host::BusHost> host;
};

namespace kiv::ffi {

// One call into a bus handle, marked in flight for its whole duration (the calling thread's own
// slot: calls on different threads share no counter). `bus()` and `runtime()` are valid when open.
class BusCall : public host::BusHost::Call {
public:
    explicit BusCall(KivBusHandle* h) noexcept : host::BusHost::Call(*h->host) {}
};

}  // namespace kiv::ffi
