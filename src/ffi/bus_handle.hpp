#pragma once
// The record behind a KivBusHandle and the call protocol every bus entry follows.
#include <atomic>
#include <cstdint>
#include <memory>

#include "bus/event_bus.hpp"
#include "bus/in_flight.hpp"
#include "ffi/common.hpp"
#include "runtime/runtime.hpp"

// Allocated by kiv_init and never freed: after shutdown it stays as a tombstone whose flags make
// every later call refuse. `runtime` and `bus` are valid while `shutdown_started` is 0.
struct KivBusHandle : kiv::ffi::Tombstone {
    std::shared_ptr<kiv::rt::Runtime> runtime;
    std::shared_ptr<kiv::EventBus> bus;
    kiv::InFlightGuard in_flight;
    std::atomic<std::uint8_t> shutting_down{0};
    std::atomic<std::uint8_t> shutdown_started{0};
    std::atomic<std::uint8_t> shutdown_completed{0};
};

namespace kiv::ffi {

// Marks one call into a bus handle in flight for its whole duration. The mark is made before the
// flags are read, and kiv_shutdown sets its flag and fences before it reads the marks, so a call
// either sees the flag or is waited for. The mark is the calling thread's own slot: calls on
// different threads share no counter.
class BusCall {
public:
    explicit BusCall(KivBusHandle* h) noexcept : h_(h), slot_(h->in_flight.enter()) {
        open_ = h_->shutting_down.load(std::memory_order_acquire) == 0 &&
                h_->shutdown_started.load(std::memory_order_acquire) == 0;
    }
    ~BusCall() { h_->in_flight.leave(slot_); }
    BusCall(const BusCall&) = delete;
    BusCall& operator=(const BusCall&) = delete;

    bool open() const noexcept { return open_; }
    EventBus& bus() const noexcept { return *h_->bus; }
    rt::Runtime& runtime() const noexcept { return *h_->runtime; }

private:
    KivBusHandle* h_;
    InFlightGuard::Slot* slot_;
    bool open_ = false;
};

}  // namespace kiv::ffi
