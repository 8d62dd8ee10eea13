/*
 * Brings up a runtime with a bus on it and takes both down in the reverse order. create() blocks
 * its caller until the bus is built, and lets the runtime go again if that fails. In shutdown()
 * one caller wins the right to move the bus into a coroutine on the runtime; the coroutine reports
 * through announce(), and the callers that got past the in-flight wait meet on the same condition
 * variable. The runtime has to outlive that coroutine, so stop_runtime() comes after a completed
 * shutdown.
 */
#include "host/bus_host.hpp"

#include <exception>
#include <thread>

#include "runtime/interruptible.hpp"

namespace kiv::host {
namespace {

constexpr std::string_view kUnknownFailure = "unknown internal failure";

// Lets go of a runtime whose bus did not come up.
void release(std::shared_ptr<rt::Runtime> runtime, BusHost::Teardown how) noexcept {
    if (how == BusHost::Teardown::detach) {
        try {
            // The thread gets a copy of the pointer, not the pointer itself, so that `runtime` is
            // still set for the code below if the thread cannot start.
            std::thread([r = runtime]() mutable {
                r->stop();
                r.reset();
            }).detach();
            return;
        } catch (...) {
            // No thread to be had: released here instead.
        }
    }
    runtime->stop();
    runtime.reset();
}

}  // namespace

BusHost::BusHost(std::shared_ptr<rt::Runtime> runtime, std::shared_ptr<EventBus> bus) noexcept
    : runtime_(std::move(runtime)), bus_(std::move(bus)) {}

BusHost::~BusHost() {
    // The bus runs on the runtime, so it goes before the runtime is stopped.
    bus_.reset();
    stop_runtime();
}

std::expected<std::unique_ptr<BusHost>, HostError> BusHost::create(std::string_view runtime_name,
                                                                   EventBusConfig config, Teardown failed,
                                                                   const rt::InterruptCheck* interrupt) {
    // Blocking on a runtime from one of the library's own threads could deadlock it.
    if (rt::in_runtime_thread()) return std::unexpected(HostError{HostError::Kind::InRuntime, {}});
    auto made = rt::Runtime::create(std::string(runtime_name));
    if (!made) return std::unexpected(HostError{HostError::Kind::Runtime, std::move(made.error())});
    std::shared_ptr<rt::Runtime> runtime = std::move(*made);

    std::shared_ptr<EventBus> bus;
    HostError error{HostError::Kind::Bus, {}};
    try {
        auto task = EventBus::create(*runtime, std::move(config));
        // The result has two layers: an empty optional means the wait was given up, and an
        // expected without a value means the bus reported an error. The plain block_on is wrapped
        // in an optional so that both branches have one type.
        auto created = interrupt ? runtime->block_on_interruptible(std::move(task), *interrupt)
                                 : std::optional(runtime->block_on(std::move(task)));
        if (!created) {
            error.kind = HostError::Kind::Interrupted;
        } else if (*created) {
            bus = std::move(**created);
        } else {
            error.message = created->error().display();
        }
    } catch (const std::exception& e) {
        error = {HostError::Kind::Panic, e.what()};
    } catch (...) {
        error = {HostError::Kind::Panic, std::string(kUnknownFailure)};
    }
    // An interruption, a bus error and an exception all arrive here, told apart only by `error`.
    if (!bus) {
        release(std::move(runtime), failed);
        return std::unexpected(std::move(error));
    }
    try {
        // The host gets a copy of the runtime pointer, which leaves this one usable in the handler
        // if the allocation throws.
        return std::unique_ptr<BusHost>(new BusHost(runtime, std::move(bus)));
    } catch (...) {
        // The allocation comes before the constructor's arguments are evaluated, so after a failed
        // one the bus is still held here and must go before its runtime.
        bus.reset();
        release(std::move(runtime), failed);
        throw;
    }
}

BusHost::Stopped BusHost::shutdown(std::optional<std::chrono::nanoseconds> budget,
                                   const rt::InterruptCheck* interrupt) {
    // Calls already in progress finish first; later ones see the bus closed. A poisoned host
    // stays poisoned.
    State open = State::open;
    state_.compare_exchange_strong(open, State::closed, std::memory_order_seq_cst);
    in_flight_.begin_stop();
    using rt::Waited;
    // Leaving early with busy or interrupted keeps the state closed but shutdown_started_ false,
    // so a later shutdown() can still become the first caller and finish the work.
    switch (rt::wait_sliced([&](std::chrono::nanoseconds d) { return in_flight_.wait_idle_blocking(d); }, interrupt,
                            budget)) {
        case Waited::done: break;
        case Waited::out_of_time: return {Stop::busy, {}};
        case Waited::interrupted: return {Stop::interrupted, {}};
    }

    // The exchange gives false to exactly one caller, and that one alone may touch bus_ from here
    // on.
    const bool first = !shutdown_started_.exchange(true, std::memory_order_seq_cst);
    if (first) {
        if (rt::in_runtime_thread()) {
            // Waiting for the runtime from one of the library's own threads could deadlock it.
            bus_.reset();
            // Announcing here sets completed_, so neither this caller's wait below nor a later
            // one's is left without a completion.
            announce({Stop::panic, "block_on called from a runtime thread"});
        } else {
            runtime_->spawn(run_shutdown(std::move(bus_)));
        }
    }
    // The first caller waits for its own shutdown without a budget, as a later one waits for it with.
    const auto completed = [this] { return completed_; };
    // The budget starts afresh here: with 2 s, a later caller may spend nearly 2 s on the calls in
    // flight and up to 2 s more on this wait.
    const Waited w = rt::wait_sliced(
        [&](std::chrono::nanoseconds d) {
            std::unique_lock lock(completion_mu_);
            // The predicate is tested under the mutex that announce() takes, so a completion
            // between the test and the sleep is not missed.
            return completion_.wait_for(lock, d, completed);
        },
        interrupt, first ? std::nullopt : budget);
    if (w != Waited::done) return {w == Waited::interrupted ? Stop::interrupted : Stop::timed_out, {}};
    std::lock_guard lock(completion_mu_);
    // Only the first caller gets the error text. After a shutdown that ended in `failed`, a later
    // caller is told already_done, since the state was not poisoned.
    if (first) return outcome_;
    return {state_.load(std::memory_order_acquire) == State::poisoned ? Stop::poisoned : Stop::already_done, {}};
}

// The coroutine owns the bus through its by-value parameter. Exceptions from the bus's shutdown
// become an outcome, because one that skipped announce() would leave the callers waiting.
rt::Task<void> BusHost::run_shutdown(std::shared_ptr<EventBus> bus) {
    Stopped result{Stop::done, {}};
    try {
        auto r = co_await EventBus::shutdown(std::move(bus));
        if (!r) result = {Stop::failed, r.error().display()};
    } catch (const std::exception& e) {
        result = {Stop::panic, e.what()};
    } catch (...) {
        result = {Stop::panic, std::string(kUnknownFailure)};
    }
    // What is left of the bus has gone before the completion is announced.
    announce(std::move(result));
}

void BusHost::announce(Stopped outcome) noexcept {
    // Stored before completed_ is set, so a caller that sees the completion also sees the
    // poisoning.
    if (outcome.outcome == Stop::panic) state_.store(State::poisoned, std::memory_order_release);
    {
        std::lock_guard lock(completion_mu_);
        outcome_ = std::move(outcome);
        completed_ = true;
    }
    completion_.notify_all();
}

void BusHost::stop_runtime() noexcept {
    // Emptying the member first makes a second call, such as the destructor's after an explicit
    // stop, return at once.
    std::shared_ptr<rt::Runtime> runtime = std::move(runtime_);
    if (!runtime) return;
    try {
        runtime->stop();
    } catch (...) {
    }
    runtime.reset();
}

}  // namespace kiv::host
