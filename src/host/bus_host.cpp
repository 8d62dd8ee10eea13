#include "host/bus_host.hpp"

#include <exception>
#include <thread>

namespace kiv::host {
namespace {

constexpr std::string_view kUnknownFailure = "unknown internal failure";

// Lets go of a runtime whose bus did not come up.
void release(std::shared_ptr<rt::Runtime> runtime, BusHost::Teardown how) noexcept {
    if (how == BusHost::Teardown::detach) {
        try {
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
    bus_.reset();
    stop_runtime();
}

std::expected<std::unique_ptr<BusHost>, HostError> BusHost::create(std::string_view runtime_name,
                                                                   EventBusConfig config, Teardown failed) {
    // Blocking on a runtime from one of the library's own threads could deadlock it.
    if (rt::in_runtime_thread()) return std::unexpected(HostError{HostError::Kind::InRuntime, {}});
    auto made = rt::Runtime::create(std::string(runtime_name));
    if (!made) return std::unexpected(HostError{HostError::Kind::Runtime, std::move(made.error())});
    std::shared_ptr<rt::Runtime> runtime = std::move(*made);

    std::shared_ptr<EventBus> bus;
    HostError error{HostError::Kind::Bus, {}};
    try {
        auto created = runtime->block_on(EventBus::create(*runtime, std::move(config)));
        if (created) {
            bus = std::move(*created);
        } else {
            error.message = created.error().display();
        }
    } catch (const std::exception& e) {
        error = {HostError::Kind::Panic, e.what()};
    } catch (...) {
        error = {HostError::Kind::Panic, std::string(kUnknownFailure)};
    }
    if (!bus) {
        release(std::move(runtime), failed);
        return std::unexpected(std::move(error));
    }
    try {
        return std::unique_ptr<BusHost>(new BusHost(runtime, std::move(bus)));
    } catch (...) {
        bus.reset();
        release(std::move(runtime), failed);
        throw;
    }
}

BusHost::Stopped BusHost::shutdown(std::optional<std::chrono::nanoseconds> budget) {
    // Calls already in progress finish first; later ones see the bus closed. A poisoned host
    // stays poisoned.
    State open = State::open;
    state_.compare_exchange_strong(open, State::closed, std::memory_order_seq_cst);
    in_flight_.begin_stop();
    if (budget) {
        if (!in_flight_.wait_idle_blocking(*budget)) return {Stop::busy, {}};
    } else {
        while (!in_flight_.wait_idle_blocking(std::chrono::seconds(60))) {
        }
    }

    if (shutdown_started_.exchange(true, std::memory_order_seq_cst)) {
        std::unique_lock lock(completion_mu_);
        const auto completed = [this] { return completed_; };
        if (budget) {
            if (!completion_.wait_for(lock, *budget, completed)) return {Stop::timed_out, {}};
        } else {
            completion_.wait(lock, completed);
        }
        return {state_.load(std::memory_order_acquire) == State::poisoned ? Stop::poisoned : Stop::already_done, {}};
    }

    Stopped result{Stop::done, {}};
    {
        std::shared_ptr<EventBus> bus = std::move(bus_);
        try {
            auto r = runtime_->block_on(EventBus::shutdown(std::move(bus)));
            if (!r) result = {Stop::failed, r.error().display()};
        } catch (const std::exception& e) {
            result = {Stop::panic, e.what()};
        } catch (...) {
            result = {Stop::panic, std::string(kUnknownFailure)};
        }
        // What is left of the bus goes before the completion is announced.
    }
    if (result.outcome == Stop::panic) state_.store(State::poisoned, std::memory_order_release);
    {
        std::lock_guard lock(completion_mu_);
        completed_ = true;
    }
    completion_.notify_all();
    return result;
}

void BusHost::stop_runtime() noexcept {
    std::shared_ptr<rt::Runtime> runtime = std::move(runtime_);
    if (!runtime) return;
    try {
        runtime->stop();
    } catch (...) {
    }
    runtime.reset();
}

}  // namespace kiv::host
