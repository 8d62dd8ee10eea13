#pragma once
// The record behind a KivBusHandle and the call protocol every bus entry follows.
#include <atomic>
#include <cstdint>
#include <memory>

#include "bus/event_bus.hpp"
#include "ffi/common.hpp"
#include "runtime/runtime.hpp"

// Allocated by kiv_init and never freed: after shutdown it stays as a tombstone whose flags make
// every later call refuse. `runtime` and `bus` are valid while `shutdown_started` is 0.
struct KivBusHandle : kiv::ffi::Tombstone {
    std::shared_ptr<kiv::rt::Runtime> runtime;
    std::shared_ptr<kiv::EventBus> bus;
    std::atomic<std::uint32_t> in_flight{0};
    std::atomic<std::uint8_t> shutting_down{0};
    std::atomic<std::uint8_t> shutdown_started{0};
    std::atomic<std::uint8_t> shutdown_completed{0};
};

namespace kiv::ffi {

// Counts one call into a bus handle for its whole duration. The count is raised before the flags
// are read and kiv_shutdown sets its flag before it reads the count (all sequentially consistent),
// so a call either sees the flag or is waited for.
class BusCall {
public:
    explicit BusCall(KivBusHandle* h) noexcept : h_(h) {
        h_->in_flight.fetch_add(1, std::memory_order_seq_cst);
        open_ = h_->shutting_down.load(std::memory_order_seq_cst) == 0 &&
                h_->shutdown_started.load(std::memory_order_seq_cst) == 0;
    }
    ~BusCall() { h_->in_flight.fetch_sub(1, std::memory_order_seq_cst); }
    BusCall(const BusCall&) = delete;
    BusCall& operator=(const BusCall&) = delete;

    bool open() const noexcept { return open_; }
    EventBus& bus() const noexcept { return *h_->bus; }
    rt::Runtime& runtime() const noexcept { return *h_->runtime; }

private:
    KivBusHandle* h_;
    bool open_ = false;
};

}  // namespace kiv::ffi
