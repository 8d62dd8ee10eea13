#pragma once
// One event bus as a front end (the C interface, the Python module) holds it for its host: the
// runtime the bus runs on, the bus, the marks of the calls in progress, and the shutdown both
// front ends follow.
//
// A call marks itself in flight (each thread on its own slot), then reads the state; shutdown
// closes the state, fences, and waits for the marks before it takes the bus. So a call either
// sees the bus closed or is waited for, and `bus()` / `runtime()` are valid for an open call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bus/event_bus.hpp"
#include "bus/in_flight.hpp"
#include "event/config.hpp"
#include "runtime/runtime.hpp"

namespace kiv::host {

struct HostError {
    enum class Kind : std::uint8_t {
        InRuntime,  // asked on a thread of a library runtime, which must never block on another
        Runtime,    // no runtime could be made; `message` says why
        Bus,        // the bus did not come up; `message` is its error's display()
        Panic,      // an exception left bus construction; `message` is its text
        Interrupted,  // the caller's interrupt check gave up; nothing was kept
    } kind;
    std::string message;
};

class BusHost {
public:
    enum class State : std::uint8_t { open, closed, poisoned };
    // How a runtime whose bus did not come up is let go: joined before create() returns, or on a
    // thread of its own so that create() returns at once.
    enum class Teardown : std::uint8_t { join, detach };

    // A runtime named `runtime_name` and a bus built from `config` on it. With an interrupt check,
    // the wait for the bus (its adapter's init may take the adapter timeout) can be given up: the
    // construction is then cancelled and nothing kept.
    static std::expected<std::unique_ptr<BusHost>, HostError> create(std::string_view runtime_name,
                                                                     EventBusConfig config,
                                                                     Teardown failed = Teardown::join,
                                                                     const rt::InterruptCheck* interrupt = nullptr);
    // A bus still active goes without flush or adapter shutdown; the runtime is stopped and joined.
    ~BusHost();
    BusHost(const BusHost&) = delete;
    BusHost& operator=(const BusHost&) = delete;

    // One call into the bus, marked in flight from construction until leave() or destruction.
    class Call {
    public:
        explicit Call(BusHost& host) noexcept
            : host_(host), slot_(host.in_flight_.enter()), state_(host.state_.load(std::memory_order_acquire)) {}
        ~Call() { leave(); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        bool open() const noexcept { return state_ == State::open; }
        State state() const noexcept { return state_; }
        // Only while open and not yet left.
        EventBus& bus() const noexcept { return *host_.bus_; }
        rt::Runtime& runtime() const noexcept { return *host_.runtime_; }
        // Ends the mark early (what follows needs the bus no more).
        void leave() noexcept {
            if (slot_ != nullptr) host_.in_flight_.leave(slot_);
            slot_ = nullptr;
        }

    private:
        BusHost& host_;
        InFlightGuard::Slot* slot_;
        State state_;
    };

    // The state as a call would see it now.
    State state() noexcept { return Call(*this).state(); }

    enum class Stop : std::uint8_t {
        done,          // this call shut the bus down
        failed,        // this call shut it down and the bus reported `message`
        panic,         // an exception (`message`) left the bus's shutdown; the host is poisoned
        already_done,  // another call had shut it down, or has now
        poisoned,      // another call's shutdown ended in an exception
        busy,          // calls were still in flight when the budget ran out; nothing was shut down
        timed_out,     // another call's shutdown had not completed within the budget
        interrupted,   // the interrupt check gave up waiting; a shutdown begun goes on (see shutdown)
    };
    struct Stopped {
        Stop outcome;
        std::string message;
    };
    // Closes the bus to new calls, waits for the ones in flight, then shuts the bus down (flush
    // and adapter shutdown) on its runtime. A second caller waits, on a wake, for the first one's
    // completion. Each wait is bounded by `budget` (none: without limit); the first caller's wait
    // for the shutdown itself is not. With an interrupt check every wait can be given up; the
    // bus's shutdown, once begun, is not cut short (that would drop what it is flushing): it goes
    // on under its own deadlines, and a later call waits for it. Must not run on a runtime thread.
    // The runtime keeps running.
    Stopped shutdown(std::optional<std::chrono::nanoseconds> budget, const rt::InterruptCheck* interrupt = nullptr);

    // Stops the runtime and lets it go; for the caller whose shutdown() took the bus down.
    void stop_runtime() noexcept;

private:
    BusHost(std::shared_ptr<rt::Runtime> runtime, std::shared_ptr<EventBus> bus) noexcept;
    // Runs the bus's shutdown on the runtime, announces its completion (and a poisoning) when done.
    rt::Task<void> run_shutdown(std::shared_ptr<EventBus> bus);
    // Records the shutdown's outcome (a panic poisons the host) and wakes every waiting caller.
    void announce(Stopped outcome) noexcept;

    std::shared_ptr<rt::Runtime> runtime_;
    std::shared_ptr<EventBus> bus_;
    InFlightGuard in_flight_;
    std::atomic<State> state_{State::open};
    std::atomic<bool> shutdown_started_{false};
    std::mutex completion_mu_;
    std::condition_variable completion_;
    bool completed_ = false;  // under completion_mu_
    Stopped outcome_{Stop::done, {}};  // the shutdown's own outcome, under completion_mu_ once completed_
};

}  // namespace kiv::host
