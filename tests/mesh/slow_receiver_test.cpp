// A receiver that does not keep up: its host never polls, is stopped, or polls slowly. Stream credit
// follows what the host takes, so a windowed sender is held to about a window (plus a probe now and
// then) and meets backpressure; an unbounded stream stops at the node's cap and counts what it
// drops; and the stream is back at full speed once the host polls again.
#include <gtest/gtest.h>

#include <charconv>
#include <sstream>
#include <string>

#include "mesh/node.hpp"
#include "support/child_node.hpp"
#include "support/mesh_fixture.hpp"
#include "support/process_memory.hpp"
#include "support/shard_poller.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using test::MeshFixture;
using test::ShardPoller;
using test::wait_until;

constexpr std::size_t kEvent = 1024;
constexpr std::size_t kPerPacket = kMaxFramedPayload / (kEvent + 4);
constexpr std::uint64_t kPacketBytes = kPerPacket * (kEvent + 4) + kPacketOverhead;
constexpr std::uint64_t kWindow = DEFAULT_STREAM_WINDOW_BYTES;
// Write-offs into a receiver that takes nothing, over 2 s: the first, then probes 50, 100, 200,
// 400 and 800 ms apart (fewer when the round trip is long). Two more for slack.
constexpr std::uint64_t kProbesIn2s = 8;
constexpr auto kQuiet = 2s;  // how long a host does not poll
constexpr auto kFullSpeed = 10s;  // 100 packets take milliseconds; probes alone would take minutes

// A packet of numbered 1 KiB events, from `first` on.
std::vector<Bytes> packet(int first) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < kPerPacket; ++i) {
        std::string e = std::to_string(first + static_cast<int>(i)) + ".";
        e.resize(kEvent, '.');
        out.push_back(Bytes::copy_from(e));
    }
    return out;
}

int index_of(std::string_view raw) {
    int n = -1;
    std::from_chars(raw.data(), raw.data() + raw.size(), n);
    return n;
}

// Sends packets of numbered events on the stream, each with send_with_retry as a host sends on a
// windowed stream, counting the events that went out and the sends that met a full window.
struct Sender {
    MeshFixture& f;
    MeshNode& a;
    StreamHandle h;
    int next = 0;
    int backpressured = 0;

    // Sends for `d`; the events that went out meanwhile.
    int for_(std::chrono::nanoseconds d) {
        const int from = next;
        for (const auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
            if (!send_once(2)) ++backpressured;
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
    for (const auto& e : events) out.push_back(index_of(e.raw.view()));
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1], out[i]) << "at " << i;
    return out;
}

// The child's answer to "stats <peer> <stream>": events waiting for a poll and events dropped.
std::pair<std::uint64_t, std::uint64_t> child_stats(test::ChildNode& child, std::uint64_t peer, std::uint64_t stream) {
    child.send("stats " + std::to_string(peer) + " " + std::to_string(stream));
    std::istringstream in(child.read_line().value_or(""));
    std::string word;
    std::uint64_t pending = 0, dropped = 0;
    in >> word >> pending >> dropped;
    return {pending, dropped};
}

// What the child's following host took since it was last asked.
std::vector<int> child_followed(test::ChildNode& child) {
    child.send("followed");
    auto head = child.read_line();
    std::vector<int> out;
    if (!head || !head->starts_with("polled ")) return out;
    const int n = std::stoi(head->substr(7));
    for (int i = 0; i < n; ++i) {
        std::istringstream line(child.read_line().value_or(""));
        std::string word, id, raw;
        line >> word >> id >> raw;
        out.push_back(index_of(raw));
    }
    return out;
}

TEST(SlowReceiver, AHostThatDoesNotPollHoldsItsSenderToAWindowAndProbesUntilItPollsAgain) {
    test::ChildNode child(KIV_MESH_CHILD);
    ASSERT_TRUE(child.started());
    MeshFixture f;
    auto a = f.add();
    ASSERT_TRUE(a);
    ASSERT_TRUE(f.join_and_start_child(*a, child));
    auto h = a->open_stream(child.node_id(), 4, StreamConfig{});  // shard 0 of the child's 4
    ASSERT_TRUE(h);
    Sender s{f, *a, *h};
    const auto sent_bytes = [&] { return a->stream_stats(child.node_id(), 4)->tx_seq * kPacketBytes; };

    // 1. The child's host never polls: the sender gets one window, one more by the first write-off,
    //    then probes; it meets a full window; the child holds what came, all of it waiting.
    const std::uint64_t resident_before = test::resident_bytes(child.pid());
    EXPECT_GT(s.for_(kQuiet), 0);
    EXPECT_GT(s.backpressured, 0);
    EXPECT_LE(sent_bytes(), 2 * kWindow + kProbesIn2s * kPacketBytes);
    EXPECT_TRUE(wait_until([&] { return child_stats(child, a->node_id, 4) == std::pair<std::uint64_t, std::uint64_t>(s.next, 0); }))
        << "waiting " << child_stats(child, a->node_id, 4).first << " of " << s.next;
    child.send("inbound");
    std::istringstream held(child.read_line().value_or(""));
    std::string word;
    std::uint64_t held_bytes = UINT64_MAX;
    held >> word >> held_bytes;
    EXPECT_LE(held_bytes, 1u << 20);
    if (test::kResidentMemoryMeaningful) {
        EXPECT_LT(test::resident_bytes(child.pid()), resident_before + (16u << 20));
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
    const std::uint64_t bytes_before = sent_bytes();
    child.pause();
    s.for_(kQuiet);
    child.resume();
    EXPECT_GT(s.backpressured, refused_before);
    EXPECT_LE(sent_bytes() - bytes_before, 2 * kWindow + kProbesIn2s * kPacketBytes);
    const int after_pause = s.next;
    ASSERT_TRUE(s.packets(100, kFullSpeed));
    got.clear();
    ASSERT_TRUE(wait_until([&] {
        for (int i : child_followed(child)) got.push_back(i);
        return !got.empty() && got.back() == s.next - 1;
    }));
    // Lost, if anything: no more than the window the first write-off let go into the stopped node,
    // and nothing sent after it carried on.
    std::vector<bool> seen(static_cast<std::size_t>(s.next - before_pause), false);
    for (int i : got) {
        ASSERT_GE(i, before_pause);
        seen[static_cast<std::size_t>(i - before_pause)] = true;
    }
    int missing = 0;
    for (int i = before_pause; i < s.next; ++i) {
        if (seen[static_cast<std::size_t>(i - before_pause)]) continue;
        ++missing;
        EXPECT_LT(i, after_pause) << "event " << i << " sent after the child carried on is missing";
    }
    EXPECT_LE(static_cast<std::uint64_t>(missing), kWindow / (kEvent + 4));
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
        ShardPoller slow(*b, 0, 35, 10ms);
        s.for_(kQuiet);
        // Held to what the host took: one window ahead of it, one more at most after a write-off
        // that took a late poll for a stall, and the probes.
        EXPECT_LE(static_cast<std::uint64_t>(s.next - static_cast<int>(slow.taken())),
                  (2 * kWindow + kProbesIn2s * kPacketBytes) / (kEvent + 4));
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
    auto cfg = test::small_config();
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
    EXPECT_EQ(index_of(later.front().raw.view()), again);
    EXPECT_EQ(b->stream_stats(a->node_id, 1)->inbound_dropped, stats->inbound_dropped);
}

}  // namespace
}  // namespace kiv::mesh
