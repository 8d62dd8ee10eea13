#pragma once
// Window grants on their way out. A host's poll that takes a packet raises its stream's report and
// hands the stream over here; a grant carries the furthest place taken, so one per stream covers
// everything taken since the last, and one that leaves a little later loses nothing. Most leave
// from the node's runtime, off the poll's path: the receive loop sends what is due after every batch
// of datagrams it reads (it is awake anyway while data arrives), and a flusher task sends the rest
// within kFlushDelay, sleeping while nothing is due, so an idle node costs nothing.
//
// A sender that may be waiting does not wait for either: a poll that leaves a sixteenth of the
// stream's receive window taken but not granted, or that took a probe (a packet without events,
// which a sender sends only when its window is full), sends what is due itself, without a thread
// switch in between (a wake-up costs about as long as a window of a fast stream takes to drain).
// The sender's window may be smaller than the receiver's, though: a poll that took a packet which
// ran at least half as far ahead of the grants as any packet of its window did hurries the flusher,
// which sends at once instead of at the end of its period, so a sender whose window is under that
// sixteenth does not wait a period for every grant. Polls of a stream of small events, a few at a
// time, send nothing.
//
// A grant goes only when the stream's report moved (mesh/window_grant), so none is sent twice: a
// sender whose grant was lost probes, and the probe, once taken, moves the report.
#include <concurrentqueue.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "mesh/window_grant.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace kiv::transport {
class KivSession;
class StreamState;
}  // namespace kiv::transport

namespace kiv::mesh {

struct GivenUpCounters;

class GrantOutbox {
public:
    // How long a grant nobody waits for may stay: the flusher's period while grants come.
    static constexpr std::chrono::microseconds kFlushDelay{500};
    // Empty periods in a row after which the flusher sleeps until woken.
    static constexpr int kIdlePeriods = 20;

    // Grants go to the socket of `route`; with a sink, to the sink instead (no socket or runtime is
    // needed then: flush() is whoever calls it).
    explicit GrantOutbox(GrantRoute route, std::shared_ptr<GrantSink> sink = {})
        : route_(std::move(route)), sink_(std::move(sink)) {}
    GrantOutbox(const GrantOutbox&) = delete;
    GrantOutbox& operator=(const GrantOutbox&) = delete;

    // The stream's receive total rose (a poll took a packet of it). Once per stream until its grant
    // leaves; never throws (without memory the stream is simply handed over again by the next poll).
    void due(std::shared_ptr<transport::KivSession> session, std::shared_ptr<const transport::StreamState> stream,
             std::uint64_t stream_id) noexcept;
    // The end of a poll that handed streams over: wakes the flusher if it sleeps (it then sends
    // within kFlushDelay).
    void poked() noexcept;
    // As poked(), and the flusher sends what is due at once rather than at the end of its period.
    void hurry() noexcept;
    // A poll hurried the flusher and no flush has begun since.
    bool hurried() const noexcept { return hurried_.load(std::memory_order_seq_cst); }
    bool empty() const noexcept { return pending_count_.load(std::memory_order_seq_cst) == 0; }
    // Sends every grant due; how many streams had one. Never throws.
    std::size_t flush() noexcept;

    // The flusher, until stop(). A round that throws (a wait's frame out of memory) is counted in
    // `given_up->loop_rounds`, and the flusher goes on.
    static rt::Task<void> run(std::shared_ptr<GrantOutbox> self, std::shared_ptr<GivenUpCounters> given_up);
    // Ends the flusher. Its wake is handed to the runtime at once, so a flusher asleep here does not
    // stay parked (keeping the outbox, and with it the node's socket, alive) when the runtime goes.
    void stop() noexcept;

private:
    // One wait and the flush after it; false once stopped.
    rt::Task<bool> run_round(int& idle);

    struct Due {
        std::shared_ptr<transport::KivSession> session;
        std::shared_ptr<const transport::StreamState> stream;
        std::uint64_t stream_id = 0;
    };
    // The stream's grant, if its report moved since the last.
    void add_grants(GrantSink& sink, const Due& d);

    const GrantRoute route_;
    const std::shared_ptr<GrantSink> sink_;
    // Lock-free, so handing a stream over never waits for a flush in progress.
    moodycamel::ConcurrentQueue<Due> pending_;
    std::atomic<std::size_t> pending_count_{0};
    std::mutex flush_mu_;  // one flush at a time; held across it
    std::vector<Due> flushing_;
    std::atomic<bool> sleeping_{true};
    std::atomic<bool> hurried_{false};
    std::atomic<bool> stopped_{false};
    rt::Notify wake_;
};

}  // namespace kiv::mesh
