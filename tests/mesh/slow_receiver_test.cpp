// A receiver that does not keep up: its host never polls, is stopped, polls slowly, or pauses again
// and again. Stream credit follows what the host takes, so a windowed sender is held to a window
// (plus a probe now and then, without events) and meets backpressure; an unbounded stream stops at
// the node's cap and counts what it drops; and the stream is back at full speed once the host polls
// again. A sender whose end of the stream goes while the receiver's lives on is held to a window
// again once it reopens the stream, and into a host that keeps up the reopened stream flows on at
// once. A receiver whose own end of the stream has no window grants its sender's all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh/node.hpp"
#include "support/child_node.hpp"
#include "support/mesh_fixture.hpp"
#include "support/process_memory.hpp"
#include "support/relayed_pair.hpp"
#include "support/shard_poller.hpp"
#include "transport/send_loss.hpp"
#include "transport/session.hpp"
#include "transport/stream_state.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::MeshFixture;
using kiv::test::ShardPoller;
using kiv::test::wait_until;

constexpr std::size_t kEvent = 1024;
constexpr std::size_t kPerPacket = kMaxFramedPayload / (kEvent + 4);
constexpr std::uint64_t kPacketBytes = kPerPacket * (kEvent + 4) + kPacketOverhead;
constexpr std::uint64_t kWindow = DEFAULT_STREAM_WINDOW_BYTES;
// Probes into a receiver that takes nothing, over 2 s: the first after a loss timeout of at least
// 2 ms, then 1/2, 1, 2 ... timeouts apart: twelve at most. Two more for slack.
constexpr std::uint64_t kProbesIn2s = 14;
// A window of these packets, and of their events.
constexpr std::uint64_t kWindowPackets = kWindow / kPacketBytes;
constexpr std::uint64_t kWindowEvents = kWindowPackets * kPerPacket;
constexpr auto kQuiet = 2s;  // how long a host does not poll
constexpr auto kFullSpeed = 10s;  // 100 packets take milliseconds; probes alone would take minutes

// A packet of numbered 1 KiB events, from `first` on.
std::vector<Bytes> packet(int first) { return kiv::test::numbered_events(first, kPerPacket, kEvent); }

// Sends packets of numbered events on the stream, each with send_with_retry as a host sends on a
// windowed stream, counting the events that went out and the sends that met a full window.
struct Sender {
    MeshFixture& f;
    MeshNode& a;
    StreamHandle h;
    int next = 0;
    int backpressured = 0;

    // Sends for `d`, calling `after_sent` after each packet that went; the events that went out.
    int for_(std::chrono::nanoseconds d, const std::function<void()>& after_sent = {}) {
        const int from = next;
        for (const auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
            if (!send_once(2)) {
                ++backpressured;
            } else if (after_sent) {
                after_sent();
            }
        }
        return next - from;
    }
    // Sends `packets` packets within `limit`; false when they did not all go.
    bool packets(int packets, std::chrono::nanoseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (int sent = 0; sent < packets;) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (send_once(8)) ++sent;
        }
        return true;
    }
    bool send_once(std::uint64_t retries) {
        auto r = f.run(a.send_with_retry(h, packet(next), retries));
        if (r) {
            next += static_cast<int>(kPerPacket);
            return true;
        }
        EXPECT_EQ(r.error().kind(), StreamError::Kind::Backpressure) << r.error().display();
        return false;
    }
};

// The event indices of what came, in order, with a check that they are strictly increasing.
std::vector<int> indices(const std::vector<StoredEvent>& events) {
    std::vector<int> out;
    for (const auto& e : events) out.push_back(kiv::test::number_of(e.raw.view()));
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1], out[i]) << "at " << i;
    return out;
}

// The child's answer to "stats <peer> <stream>": events waiting for a poll and events dropped.
std::pair<std::uint64_t, std::uint64_t> child_stats(kiv::test::ChildNode& child, std::uint64_t peer, std::uint64_t stream) {
    child.send("stats " + std::to_string(peer) + " " + std::to_string(stream));
    std::istringstream in(child.read_line().value_or(""));
    std::string word;
    std::uint64_t pending = 0, dropped = 0;
    in >> word >> pending >> dropped;
    return {pending, dropped};
}

// What the child's following host took since it was last asked.
std::vector<int> child_followed(kiv::test::ChildNode& child) {
    child.send("followed");
    auto head = child.read_line();
    std::vector<int> out;
    if (!head || !head->starts_with("polled ")) return out;
    const int n = std::stoi(head->substr(7));
    for (int i = 0; i < n; ++i) {
        std::istringstream line(child.read_line().value_or(""));
        std::string word, id, raw;
        line >> word >> id >> raw;
        out.push_back(kiv::test::number_of(raw));
    }
    return out;
}

// What the child's following host takes, read from a thread of its own every 100 ms while the test
// sends: the child keeps what its host took (a copy of what it shows, none of its node's inbound
// memory) until it shows it, tens of thousands of events a second.
class FollowedReader {
public:
    explicit FollowedReader(kiv::test::ChildNode& child)
        : thread_([this, &child] {
              while (!stop_.load()) {
                  auto more = child_followed(child);
                  got_.insert(got_.end(), more.begin(), more.end());
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~FollowedReader() { (void)stop(); }
    FollowedReader(const FollowedReader&) = delete;
    FollowedReader& operator=(const FollowedReader&) = delete;

    // Stops reading (the child is the caller's again); what was read, in order.
    std::vector<int> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return std::move(got_);
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<int> got_;  // the thread's until it is joined
    std::thread thread_;    // last: starts once the rest is in place
};

// `got` and what the child's following host takes after it, until there are `count` events (or a
// generous time passed: the checks on what came then tell what is missing). A loaded machine can
// hold an event up for a second or more, so no quiet spell is taken to mean that nothing more comes.
std::vector<int> child_followed_until(kiv::test::ChildNode& child, std::size_t count, std::vector<int> got) {
    (void)wait_until(
        [&] {
            const auto more = child_followed(child);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= count;
        },
        30s);
    return got;
}

// That `got` is the events 0 .. n-1, each once and in order.
void expect_each_once_in_order(const std::vector<int>& got, int n) {
    EXPECT_EQ(got.size(), static_cast<std::size_t>(n)) << "events taken of those sent";
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != static_cast<int>(i)) {
            ADD_FAILURE() << "event " << got[i] << " where " << i << " belongs";
            return;
        }
    }
}

// A node in a child process, joined and started, and a windowed stream to it from a node here.
// A reliable stream is opened reliable at the child's end too, before any data comes: data would
// make it with the session's default, unreliable.
struct ChildStream {
    kiv::test::ChildNode child{KIV_MESH_CHILD};
    MeshFixture f;
    std::shared_ptr<MeshNode> a;
    std::optional<StreamHandle> h;

    explicit ChildStream(MeshNodeConfig sender = kiv::test::small_config()) : a(f.add(std::move(sender))) {}

    bool ready(StreamConfig stream = {}) {
        if (!child.started() || !a || !f.join_and_start_child(*a, child)) return false;
        if (stream.reliable) {
            child.send("open " + std::to_string(a->node_id) + " 4 " + std::to_string(stream.window_bytes) + " 1");
            if (child.read_line() != "opened") return false;
        }
        auto opened = a->open_stream(child.node_id(), 4, stream);  // shard 0 of the child's 4
        if (opened) h = *opened;
        return h.has_value();
    }
};

TEST(SlowReceiver, AHostThatDoesNotPollHoldsItsSenderToAWindowAndProbesUntilItPollsAgain) {
    ChildStream c;
    ASSERT_TRUE(c.ready());
    auto& [child, f, a, h] = c;
    Sender s{f, *a, *h};

    // 1. The child's host never polls: the sender gets one window, then only probes; it meets a
    //    full window; the child holds what came, all of it waiting.
    const std::uint64_t resident_before = kiv::test::resident_bytes(child.pid());
    EXPECT_GT(s.for_(kQuiet), 0);
    EXPECT_GT(s.backpressured, 0);
    EXPECT_EQ(static_cast<std::uint64_t>(s.next), kWindowEvents);
    EXPECT_LE(a->stream_stats(child.node_id(), 4)->tx_seq, kWindowPackets + kProbesIn2s);
    EXPECT_TRUE(wait_until([&] { return child_stats(child, a->node_id, 4) == std::pair<std::uint64_t, std::uint64_t>(s.next, 0); }))
        << "waiting " << child_stats(child, a->node_id, 4).first << " of " << s.next;
    child.send("inbound");
    std::istringstream held(child.read_line().value_or(""));
    std::string word;
    std::uint64_t held_bytes = UINT64_MAX;
    held >> word >> held_bytes;
    EXPECT_LE(held_bytes, 1u << 20);
    if (kiv::test::kResidentMemoryMeaningful) {
        EXPECT_LT(kiv::test::resident_bytes(child.pid()), resident_before + (16u << 20));
    }

    // 2. It polls again (all the time, from now on): full speed, and everything arrives in order.
    child.send("follow 0");
    ASSERT_EQ(child.read_line(), "following");
    ASSERT_TRUE(s.packets(100, kFullSpeed));
    std::vector<int> got;
    ASSERT_TRUE(wait_until([&] {
        for (int i : child_followed(child)) got.push_back(i);
        return static_cast<int>(got.size()) >= s.next;
    })) << got.size() << " of " << s.next;
    for (int i = 0; i < s.next; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);

    // 3. The child stops (SIGSTOP) while its sender sends at full speed: again a window and the
    //    probes at most, and backpressure. What the stopped node's socket held arrives once it
    //    carries on, and the stream is back at full speed.
    const int before_pause = s.next;
    const int refused_before = s.backpressured;
    child.pause();
    const int during = s.for_(kQuiet);
    child.resume();
    EXPECT_GT(s.backpressured, refused_before);
    EXPECT_LE(static_cast<std::uint64_t>(during), kWindowEvents);
    ASSERT_TRUE(s.packets(100, kFullSpeed));
    got.clear();
    ASSERT_TRUE(wait_until([&] {
        for (int i : child_followed(child)) got.push_back(i);
        return !got.empty() && got.back() == s.next - 1;
    }));
    // Nothing lost: the window into the stopped node fits in its socket's buffer.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(s.next - before_pause));
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], before_pause + static_cast<int>(i));
}

// The receiving host polls slower than its sender could send and stops polling five times, each
// time for far longer than the loss timeout. After every pause, once the host takes at its pace
// again, what waits for it is at most a window (probes carry no events); nothing is dropped, and
// every event arrives once, in order.
TEST(SlowReceiver, AHostThatPausesAgainAndAgainHasAtMostAWindowWaiting) {
    ChildStream c;
    ASSERT_TRUE(c.ready());
    auto& [child, f, a, h] = c;
    Sender s{f, *a, *h};
    std::vector<int> got;     // what the child's host took and showed, in order
    std::uint64_t taken = 0;  // what it took in all
    std::uint64_t shown = 0;  // of the current following
    const auto collect = [&] {
        const auto more = child_followed(child);
        got.insert(got.end(), more.begin(), more.end());
        shown += more.size();
    };
    const auto slow = [&] {
        child.send("follow 0 8 5");  // 8 events every 5 ms
        ASSERT_EQ(child.read_line(), "following");
        shown = 0;
    };
    const auto stop = [&] {
        child.send("unfollow");
        const auto line = child.read_line().value_or("");
        ASSERT_TRUE(line.starts_with("unfollowed ")) << line;
        taken += std::stoull(line.substr(11));
    };
    slow();
    s.for_(500ms);
    for (int pause = 1; pause <= 5; ++pause) {
        collect();
        stop();
        s.for_(300ms);
        const auto [waiting, dropped] = child_stats(child, a->node_id, 4);
        EXPECT_LE(waiting, kWindowEvents) << "in pause " << pause;
        slow();
        s.for_(500ms);
        const auto [after, dropped_after] = child_stats(child, a->node_id, 4);
        EXPECT_LE(after, kWindowEvents) << "after pause " << pause;
        EXPECT_EQ(dropped_after, 0u);
    }
    EXPECT_GT(s.backpressured, 0);
    // Everything sent arrives, once and in order.
    ASSERT_TRUE(wait_until([&] {
        collect();
        return taken + shown >= static_cast<std::uint64_t>(s.next);
    })) << taken + shown << " of " << s.next;
    stop();
    EXPECT_EQ(taken, static_cast<std::uint64_t>(s.next));
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "at " << i;
    EXPECT_EQ(child_stats(child, a->node_id, 4), (std::pair<std::uint64_t, std::uint64_t>(0, 0)));
}

// ---- The sender's end of a stream goes while the receiver's lives on ----
// The receiver's stream goes on taking what both the old and the new end sent; its grants name the
// window of the packets its host took, so the new end follows only what was taken of its own. However
// the old end went, the new one is held to a window. When both ends are reliable, the new stream
// also numbers its packets from 0 again, behind what the receiver's end expects next; it flows all
// the same.

enum class Ending {
    Closed,      // closed by the host and reopened 0.1 s later
    ClosedLong,  // closed and reopened 2.5 s later
    Crowded,     // the least recently used of one stream too many
    Idle,        // evicted by the sender's node as idle; the receiver's time-out is far longer
};

struct Reopen {
    const char* name;
    Ending ending;
    bool reliable = false;  // both ends of the stream
};

void PrintTo(const Reopen& r, std::ostream* out) { *out << r.name; }

class SlowReceiverReopen : public testing::TestWithParam<Reopen> {};

MeshNodeConfig sender_config(Ending ending) {
    auto c = kiv::test::small_config();
    if (ending == Ending::Crowded) c.max_streams_per_session = 1;
    return c;
}

// Evicts the sender's stream 4, now idle, as its node's heartbeat evicts a stream idle past its
// time-out, with a time-out of 100 ms. The node's own time-out stays long: a stream that waits for
// credit is idle meanwhile, and a loaded machine holds a sender's next charge up for a second and more.
bool evict_when_idle(MeshNode& a, std::uint64_t peer, const std::function<void()>& meanwhile = {}) {
    const auto session = a.peers->get(peer)->session;
    return wait_until([&] {
        if (meanwhile) meanwhile();
        session->evict_idle_streams(100ms, static_cast<std::size_t>(a.config.max_streams_per_session));
        return !a.stream_stats(peer, 4);
    });
}

constexpr auto kBeforeEnd = 2s;
constexpr auto kRefill = 5s;
constexpr auto kLook = 200ms;
// Looks at what waits once the reopened stream is in step (its host took everything sent before the
// end, usually within a few tens of milliseconds): the refill goes on past kRefill until there were
// this many, for up to kRefillLimit.
constexpr int kSettledLooks = 10;
constexpr auto kRefillLimit = 30s;

// The sender fills the stream to a host slower than it, its end of the stream goes and it reopens
// the stream and fills it again. Once the sender is in step with the receiver's count, at most a
// window waits for the host (two while it gets there); nothing is dropped, and every event arrives
// once, in order, those sent before the end as well as those after.
TEST_P(SlowReceiverReopen, TheReopenedStreamHoldsItsSenderToAWindowAndLosesNothing) {
    const Ending ending = GetParam().ending;
    const StreamConfig stream{DEFAULT_STREAM_WINDOW_BYTES, 1, GetParam().reliable};
    ChildStream c(sender_config(ending));
    ASSERT_TRUE(c.ready(stream));
    auto& [child, f, a, h] = c;
    const std::uint64_t peer = child.node_id();
    Sender s{f, *a, *h};
    std::vector<int> got;
    const auto collect = [&] {
        const auto more = child_followed(child);
        got.insert(got.end(), more.begin(), more.end());
    };
    child.send("follow 0 8 5");  // 8 events every 5 ms
    ASSERT_EQ(child.read_line(), "following");
    s.for_(kBeforeEnd);
    ASSERT_GT(a->stream_stats(peer, 4)->backpressure_events, 0u);  // held to its window before the end

    switch (ending) {
        case Ending::Closed:
        case Ending::ClosedLong:
            a->close_stream(peer, 4);
            std::this_thread::sleep_for(ending == Ending::Closed ? 100ms : 2500ms);
            break;
        case Ending::Crowded:
            ASSERT_TRUE(a->open_stream(peer, 5, StreamConfig{}));
            break;
        case Ending::Idle:
            ASSERT_TRUE(evict_when_idle(*a, peer, collect));
            break;
    }
    ASSERT_FALSE(a->stream_stats(peer, 4));
    const int reopened_at = s.next;
    const auto reopened = a->open_stream(peer, 4, stream);
    ASSERT_TRUE(reopened);
    s.h = *reopened;

    // In step once the host has taken every event sent before the end: from then on only the new
    // stream's packets can wait. The count is read after what was taken, so it holds none of the old.
    const auto settled = [&] {
        return std::count_if(got.begin(), got.end(), [&](int i) { return i < reopened_at; }) == reopened_at;
    };
    std::uint64_t most_settling = 0, most_settled = 0;
    int settled_looks = 0;
    std::optional<int> refilled;  // the events sent in the first kRefill after the reopen
    for (const auto t0 = std::chrono::steady_clock::now(); !refilled || settled_looks < kSettledLooks;) {
        s.for_(kLook);
        collect();
        const bool in_step = settled();
        const std::uint64_t waiting = child_stats(child, a->node_id, 4).first;
        auto& most = in_step ? most_settled : most_settling;
        most = std::max(most, waiting);
        settled_looks += in_step ? 1 : 0;
        const auto elapsed = std::chrono::steady_clock::now() - t0;
        if (!refilled && elapsed >= kRefill) refilled = s.next - reopened_at;
        if (elapsed >= kRefillLimit) break;
    }
    EXPECT_GE(settled_looks, kSettledLooks) << "looks once the host took everything sent before the end";
    EXPECT_LE(most_settling, 2 * kWindowEvents) << "events waiting while the reopened stream settles";
    EXPECT_LE(most_settled, kWindowEvents) << "events waiting once it settled";
    // It flows again, not only a window and probes.
    EXPECT_GT(static_cast<std::uint64_t>(refilled.value_or(0)), 4 * kWindowEvents);

    // The host polls all the time: what waits comes at once (the checks below tell what is missing).
    child.send("follow 0");
    ASSERT_EQ(child.read_line(), "following");
    (void)wait_until(
        [&] {
            collect();
            return got.size() >= static_cast<std::size_t>(s.next);
        },
        30s);
    EXPECT_EQ(child_stats(child, a->node_id, 4).second, 0u) << "events dropped";

    int disorder = 0, before = 0, after = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (i > 0 && got[i] <= got[i - 1]) ++disorder;
        ++(got[i] < reopened_at ? before : after);
    }
    EXPECT_EQ(disorder, 0) << "events out of order or twice";
    EXPECT_EQ(before, reopened_at) << "of the events sent before the end";
    EXPECT_EQ(after, s.next - reopened_at) << "of the events sent after the reopen";
}

INSTANTIATE_TEST_SUITE_P(Endings, SlowReceiverReopen,
                         testing::Values(Reopen{"Closed", Ending::Closed}, Reopen{"ClosedLong", Ending::ClosedLong},
                                         Reopen{"Crowded", Ending::Crowded}, Reopen{"Idle", Ending::Idle},
                                         Reopen{"ClosedReliable", Ending::Closed, true},
                                         Reopen{"ClosedLongReliable", Ending::ClosedLong, true}),
                         [](const testing::TestParamInfo<Reopen>& info) { return std::string(info.param.name); });

// ---- A reopened stream into a host that keeps up ----
// The receiver's end lives on, and its host takes what comes at once. The new end of the stream has
// a window of its own, and grants naming it are its credit coming back however recently the old end
// went: the new stream flows on at once, without waiting for a probe's answer.

struct Resume {
    const char* name;
    Ending ending;  // Closed, Idle or Crowded
    std::chrono::milliseconds gap{0};  // from the close to the reopen
};

void PrintTo(const Resume& r, std::ostream* out) { *out << r.name; }

class ReopenedStream : public testing::TestWithParam<Resume> {};

constexpr auto kBeforeResume = 1s;
constexpr auto kAfterResume = 3s;  // room to see the whole of a wait for a probe's answer (2.5 s)

TEST_P(ReopenedStream, FlowsOnAtOnceAndLosesNothing) {
    const Resume& p = GetParam();
    ChildStream c(sender_config(p.ending));
    ASSERT_TRUE(c.ready());
    auto& [child, f, a, h] = c;
    const std::uint64_t peer = child.node_id();
    Sender s{f, *a, *h};
    child.send("follow 0 64 2");  // 64 events every 2 ms: more than the sender gets out
    ASSERT_EQ(child.read_line(), "following");
    FollowedReader reader(child);
    s.for_(kBeforeResume);

    switch (p.ending) {
        case Ending::Closed:
            a->close_stream(peer, 4);
            std::this_thread::sleep_for(p.gap);
            break;
        case Ending::Idle:
            ASSERT_TRUE(evict_when_idle(*a, peer));
            break;
        case Ending::Crowded:
            ASSERT_TRUE(a->open_stream(peer, 5, StreamConfig{}));
            break;
        case Ending::ClosedLong:
            FAIL() << "not a case of this test";
    }
    ASSERT_FALSE(a->stream_stats(peer, 4));
    const int reopened_at = s.next;
    const auto reopened = a->open_stream(peer, 4, StreamConfig{});
    ASSERT_TRUE(reopened);
    s.h = *reopened;
    // Read from the new stream's own state, which stays this stream's whatever becomes of the id.
    const auto stream = a->peers->get(peer)->session->streams().get(4).value_or(nullptr);
    ASSERT_TRUE(stream);
    const auto books = [&] {
        // Probes are the packets it numbered beyond those with events.
        const auto with_events = static_cast<std::uint64_t>(s.next - reopened_at) / kPerPacket;
        return std::pair{stream->send.books().mark(), stream->tx_seq.load() - with_events};
    };
    // The new stream's first packets go at once, and the grants for what its host took of them bring
    // its credit back: its mark moves before any probe goes. A stream that ignored those grants would
    // probe a loss time-out after its first packet (a second: it has no round trip timed yet) and wait
    // for the answer. The mark is looked at after each packet: a sender with credit sends the next
    // packet, not a probe.
    std::optional<std::uint64_t> first_probes;  // sent on the new stream before its mark first moved
    s.for_(kAfterResume, [&] {
        if (const auto [mark, probes] = books(); !first_probes && mark > 0) first_probes = probes;
    });
    ASSERT_TRUE(first_probes) << "no grant ever moved the reopened stream's mark";
    EXPECT_EQ(*first_probes, 0u) << "probes before the reopened stream's credit first came back";
    // And it goes on flowing on the grants for its data. A probe goes only once the mark stood still
    // for a loss time-out, which a loaded machine that holds the host up causes too; but the grant a
    // probe earns covers no more than was charged before it, a window and the probes at most. So a
    // stream that moved on only after its first grant and its probes' answers (one that stood still,
    // or crawled from probe to probe) has its mark within one window more than its probes, however
    // the machine ran. Into a host that keeps up, its grants bring back hundreds of windows in these
    // 3 s, and a loaded machine's probes are tens.
    const auto [mark, probes] = books();
    std::printf("[ reopened ] %s: %llu windows came back in 3 s, %llu probes; %d events before the end, %d after\n",
                p.name, static_cast<unsigned long long>(mark / kWindow), static_cast<unsigned long long>(probes),
                reopened_at, s.next - reopened_at);
    EXPECT_GT(mark, (probes + 2) * (kWindow + transport::PROBE_BYTES))
        << "credit came back only as far as the first grant and the probes' answers reach: " << probes << " probes";

    // Every event, sent before the end or after the reopen, arrives once and in order.
    expect_each_once_in_order(
        child_followed_until(child, static_cast<std::size_t>(s.next), reader.stop()), s.next);
    EXPECT_EQ(child_stats(child, a->node_id, 4).second, 0u) << "events dropped";
}

INSTANTIATE_TEST_SUITE_P(Endings, ReopenedStream,
                         testing::Values(Resume{"Closed", Ending::Closed, 100ms},
                                         Resume{"ClosedForASecond", Ending::Closed, 1000ms},
                                         Resume{"Idle", Ending::Idle}, Resume{"Crowded", Ending::Crowded}),
                         [](const testing::TestParamInfo<Resume>& info) { return std::string(info.param.name); });

// ---- A receiver whose own end of the stream has no window ----
// The window is the sender's: a receiver whose host opened its end unbounded still takes the sender's
// packets in its window's count and grants what its host took, probes included.
TEST(UnboundedReceiverEnd, GrantsWhatItsHostTakesSoItsSenderFlows) {
    ChildStream c;
    auto& [child, f, a, h] = c;
    ASSERT_TRUE(child.started() && a && f.join_and_start_child(*a, child));
    constexpr std::uint64_t kStream = 12;  // shard 0 of the child's 4
    child.send("open " + std::to_string(a->node_id) + " " + std::to_string(kStream) + " 0 0");
    ASSERT_EQ(child.read_line(), "opened");
    const auto opened = a->open_stream(child.node_id(), kStream, StreamConfig{});
    ASSERT_TRUE(opened);
    child.send("follow 0");
    ASSERT_EQ(child.read_line(), "following");
    FollowedReader reader(child);
    Sender s{f, *a, *opened};

    // Four hundred windows or more go in 2 s to a host that polls all the time (two thousand outside
    // the sanitizer tree): twenty leave a tenfold margin for a loaded machine. A sender whose credit
    // never comes back gets out one.
    const int sent = s.for_(2s);
    std::printf("[ unbounded ] %d events sent in 2 s (%d windows)\n", sent, sent / static_cast<int>(kWindowEvents));
    EXPECT_GT(static_cast<std::uint64_t>(sent), 20 * kWindowEvents) << "events sent";

    expect_each_once_in_order(
        child_followed_until(child, static_cast<std::size_t>(s.next), reader.stop()), s.next);
    EXPECT_EQ(child_stats(child, a->node_id, kStream).second, 0u) << "events dropped";
}

TEST(SlowReceiver, AHostPollingAtATenthOfTheRateHoldsItsSenderToItAndDropsNothing) {
    MeshFixture f;
    auto [a, b] = f.joined_pair();
    ASSERT_TRUE(a && b);
    f.start_all();
    auto h = a->open_stream(b->node_id, 4, StreamConfig{});
    ASSERT_TRUE(h);
    Sender s{f, *a, *h};
    std::vector<StoredEvent> got;
    {
        // 35 events every 10 ms: 3,500 a second, a tenth (or much less) of what the stream moves.
        constexpr std::size_t kPoll = 35;
        ShardPoller slow(*b, 0, kPoll, 10ms);
        s.for_(kQuiet);
        // Held to what the host took: at most a window waits for it (probes carry no events). Seen
        // from the host, a window ahead of what it counted, and of the poll it may be in the midst
        // of: a poll hands its grants over before it returns what it took.
        EXPECT_LE(b->stream_stats(a->node_id, 4)->inbound_pending, kWindowEvents);
        EXPECT_LE(static_cast<std::uint64_t>(s.next - static_cast<int>(slow.taken())), kWindowEvents + kPoll);
        EXPECT_GT(a->stream_stats(b->node_id, 4)->backpressure_events, 0u);  // it met a full window
        got = slow.stop();
    }
    {
        ShardPoller fast(*b, 0);
        ASSERT_TRUE(s.packets(100, kFullSpeed));
        ASSERT_TRUE(wait_until([&] { return got.size() + fast.taken() >= static_cast<std::size_t>(s.next); }));
        for (auto& e : fast.stop()) got.push_back(std::move(e));
    }
    EXPECT_EQ(b->stream_stats(a->node_id, 4)->inbound_dropped, 0u);
    const auto in = indices(got);
    ASSERT_EQ(in.size(), static_cast<std::size_t>(s.next));
    EXPECT_EQ(in.back(), s.next - 1);
}

TEST(SlowReceiver, AnUnboundedStreamStaysUnderTheCapAndCountsEveryEventItDrops) {
    MeshFixture f;
    auto a = f.add();
    auto cfg = kiv::test::small_config();
    cfg.num_shards = 2;
    cfg.inbound_cap_bytes = 2u << 20;  // 1 MiB for each shard's queue
    auto b = f.add(std::move(cfg));
    ASSERT_TRUE(a && b && f.join(*a, *b));
    f.start_all();
    const auto& budget = *b->inbound->budget;
    ASSERT_EQ(budget.share(), 1u << 20);
    auto flood = a->open_stream(b->node_id, 1, StreamConfig{0, 1, false});  // shard 1, no window
    auto other = a->open_stream(b->node_id, 2, StreamConfig{0, 1, false});  // shard 0
    ASSERT_TRUE(flood && other);

    // Nobody polls shard 1: 4 MiB go its way, in bursts the receive loop takes in whole.
    constexpr int kPackets = 560;
    constexpr int kBurst = 16;
    int next = 0;
    for (int p = 0; p < kPackets; p += kBurst) {
        for (int i = 0; i < kBurst; ++i, next += static_cast<int>(kPerPacket))
            ASSERT_TRUE(f.run(a->send_on_stream(*flood, packet(next))));
        ASSERT_TRUE(wait_until([&] { return b->stream_stats(a->node_id, 1)->rx_seq == static_cast<std::uint64_t>(p + kBurst - 1); }));
        ASSERT_LE(budget.held(), budget.cap());
    }
    // The other shard still takes what comes.
    ASSERT_TRUE(f.run(a->send_on_stream(*other, {Bytes::copy_from("still here")})));
    std::vector<StoredEvent> other_got;
    ASSERT_TRUE(wait_until([&] {
        for (auto& e : b->poll_shard_now(0, 10).events) other_got.push_back(std::move(e));
        return !other_got.empty();
    }));
    EXPECT_EQ(other_got.front().raw.to_string(), "still here");

    // Every event sent was either delivered or counted as dropped; what was kept is the oldest.
    const auto stats = b->stream_stats(a->node_id, 1);
    EXPECT_EQ(stats->inbound_pending + stats->inbound_dropped, static_cast<std::uint64_t>(next));
    EXPECT_GT(stats->inbound_dropped, 0u);
    std::vector<StoredEvent> kept;
    for (auto r = b->poll_shard_now(1, 100000); !r.events.empty(); r = b->poll_shard_now(1, 100000)) {
        for (auto& e : r.events) kept.push_back(std::move(e));
    }
    const auto in = indices(kept);
    kept.clear();  // slices kept after a poll count until released
    ASSERT_EQ(in.size(), stats->inbound_pending);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(in[i], static_cast<int>(i));
    EXPECT_EQ(b->stream_stats(a->node_id, 1)->inbound_pending, 0u);
    EXPECT_LE(budget.held(), 512u << 10);  // chunks kept for writing again, nothing else

    // Taken, the room is there again.
    const int again = next;
    ASSERT_TRUE(f.run(a->send_on_stream(*flood, packet(again))));
    std::vector<StoredEvent> later;
    ASSERT_TRUE(wait_until([&] {
        for (auto& e : b->poll_shard_now(1, 100).events) later.push_back(std::move(e));
        return later.size() == kPerPacket;
    }));
    EXPECT_EQ(kiv::test::number_of(later.front().raw.view()), again);
    EXPECT_EQ(b->stream_stats(a->node_id, 1)->inbound_dropped, stats->inbound_dropped);
}

}  // namespace
}  // namespace kiv::mesh
