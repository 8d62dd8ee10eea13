/*
 * Gives bus tests a runtime, raw events and an adapter that records what the bus sends and answers
 * as scripted. A test sets the script, delays and hang flags, hands the adapter to the bus, then
 * reads the counters and seen() to judge what happened. Calls arrive on runtime threads, so the
 * counters are atomic and the batch record and script are used under one mutex inside on_batch.
 * The hang flags all wait on the same latch, so firing release frees every hung call together.
 */
#pragma once
// Test helpers: a runtime per test, a scriptable adapter, event makers.
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/adapter.hpp"
#include "event/event.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

namespace kiv::test {

// Throws when the runtime cannot be created, so a test never receives a null one.
inline std::shared_ptr<rt::Runtime> make_runtime(std::size_t threads = 4) {
    auto rt = rt::Runtime::create("bus-test", threads);
    if (!rt) throw std::runtime_error(rt.error());
    return *rt;
}

inline RawEvent raw_event(std::string text) { return RawEvent::from(Bytes::from_string(std::move(text))); }
// Takes the hash as given, so a test can choose it independently of the text.
inline RawEvent raw_with_hash(std::string text, std::uint64_t hash) {
    return RawEvent{Bytes::from_string(std::move(text)), hash};
}

// What one on_batch call saw.
struct SeenBatch {
    std::uint64_t first_sequence;
    std::uint64_t producer_nonce;
    std::uint16_t shard_id;
    std::size_t size;
    // Taken on entry, before any hang or delay, so gaps between batches measure when calls began.
    std::chrono::steady_clock::time_point at;
};

// An adapter whose answers a test scripts. Every operation succeeds unless told otherwise;
// "hang" waits on a latch (cancellable), so time-outs can cancel it.
class ScriptedAdapter final : public Adapter {
public:
    // on_batch answers, consumed one per call; when empty, every call succeeds.
    std::deque<std::optional<AdapterError>> batch_script;
    // These switches are plain fields read without the mutex, so set them before the calls that
    // look at them can start.
    bool hang_batches = false;
    std::chrono::milliseconds batch_delay{0};  // each on_batch call takes at least this long
    bool hang_init = false;
    bool hang_flush = false;
    bool hang_shutdown = false;
    std::optional<AdapterError> init_error;
    std::size_t max_event = std::numeric_limits<std::size_t>::max();

    rt::LatchedNotify release;  // fire to let hung calls finish (with success)

    // The call counters rise on entry, so they include calls that hang, fail or are cancelled.
    std::atomic<int> init_calls{0}, flush_calls{0}, shutdown_calls{0};
    std::atomic<std::uint64_t> events{0};
    std::atomic<int> active_batches{0}, max_active_batches{0}, cancelled_batches{0};

    std::vector<SeenBatch> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }

    rt::Task<AdapterResult<>> init() override {
        ++init_calls;
        if (hang_init) co_await release.wait();
        if (init_error) co_return std::unexpected(*init_error);
        co_return AdapterResult<>{};
    }

    rt::Task<AdapterResult<>> on_batch(Batch batch) override {
        std::optional<AdapterError> answer;
        {
            // The batch is recorded and its answer taken under one lock, so the nth answer belongs
            // to the nth batch seen even when calls overlap. The lock ends before the first
            // co_await, since a coroutine may resume on another thread.
            std::lock_guard lk(mu_);
            seen_.push_back({batch.first_sequence, batch.producer_nonce, batch.shard_id, batch.events.size(),
                             std::chrono::steady_clock::now()});
            if (!batch_script.empty()) {
                // An empty optional in the script means success, which lets a test place a failure
                // after some good calls.
                answer = batch_script.front();
                batch_script.pop_front();
            }
        }
        const int now_active = ++active_batches;
        int prev = max_active_batches.load();
        // Raises the maximum without losing a concurrent update: a failed exchange reloads prev,
        // and the loop ends once another call has stored a value at least as high.
        while (now_active > prev && !max_active_batches.compare_exchange_weak(prev, now_active)) {
        }
        // The destructor also runs when a suspended coroutine is destroyed. The active count
        // therefore drops on every way out, and done still false marks a call that was cancelled
        // while waiting.
        struct Leave {
            ScriptedAdapter* a;
            bool done = false;
            ~Leave() {
                --a->active_batches;
                if (!done) ++a->cancelled_batches;
            }
        } leave{this};
        if (hang_batches) co_await release.wait();
        if (batch_delay > std::chrono::milliseconds(0)) co_await rt::sleep(batch_delay);
        // Set after the last wait, so a scripted error counts as a finished call, not a cancelled
        // one.
        leave.done = true;
        if (answer) co_return std::unexpected(*answer);
        events += batch.events.size();
        co_return AdapterResult<>{};
    }

    rt::Task<AdapterResult<>> flush() override {
        ++flush_calls;
        if (hang_flush) co_await release.wait();
        co_return AdapterResult<>{};
    }

    rt::Task<AdapterResult<>> shutdown() override {
        ++shutdown_calls;
        if (hang_shutdown) co_await release.wait();
        co_return AdapterResult<>{};
    }

    rt::Task<AdapterResult<ShardPollResult>> poll_shard(std::uint16_t, std::optional<std::string>,
                                                        std::size_t) override {
        co_return ShardPollResult{};
    }
    std::size_t max_event_size() const noexcept override { return max_event; }
    std::string_view name() const noexcept override { return "scripted"; }
    rt::Task<bool> is_healthy() override { co_return true; }

private:
    std::mutex mu_;
    std::vector<SeenBatch> seen_;
};

}  // namespace kiv::test
