// Streams between two started nodes: what arrives where, how events are packed, credit and
// backpressure, handles that outlive their stream, and the raw send of a batch.
#include <gtest/gtest.h>

#include <chrono>

#include "mesh/node.hpp"
#include "mesh/window_grant.hpp"
#include "support/mesh_fixture.hpp"
#include "support/shard_poller.hpp"
#include "transport/router.hpp"
#include "transport/session.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::MeshFixture;
using kiv::test::wait_until;

// Each event is one byte value repeated, so comparing whole events also catches a cut or mixed-up
// payload.
Bytes filled(std::size_t n, std::uint8_t v = 0x5A) { return Bytes::from_vector(std::vector<std::uint8_t>(n, v)); }

// Event i is filled with byte i, which makes the order of arrival visible in the contents (for
// sizes above zero).
std::vector<Bytes> many(std::size_t count, std::size_t size) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(filled(size, static_cast<std::uint8_t>(i)));
    return out;
}

// The set-up shared by the tests below. a and b are declared after f, so these pointers are
// released before the fixture is torn down. The config argument applies to a alone; b gets the
// fixture's default.
struct Pair {
    MeshFixture f;
    std::shared_ptr<MeshNode> a, b;  // a sends to b; both started
    // Not started, a pair can still shake hands again (a responder answers only before start).
    explicit Pair(MeshNodeConfig ca = kiv::test::small_config(), bool started = true) {
        a = f.add(std::move(ca));
        b = f.add();
        // A constructor cannot use the ASSERT macros, so a failed set-up throws: the test fails
        // here and does not go on with null nodes.
        if (!a || !b || !f.join(*a, *b)) throw std::runtime_error("pair set-up failed");
        if (started) start();
    }
    void start() {
        f.start(*a);
        f.start(*b);
    }
    // Looked up anew on each call: after a second handshake this gives the session that replaced
    // the first. b must already be a known peer of a.
    std::shared_ptr<transport::KivSession> session_ab() const { return a->peers->get(b->node_id)->session; }
    StreamHandle open(std::uint64_t stream, StreamConfig cfg) {
        auto h = a->open_stream(b->node_id, stream, cfg);
        EXPECT_TRUE(h) << h.error().display();
        return *h;
    }
    // One attempt, run to its end before this returns; backpressure comes back as an error and is
    // not retried.
    StreamResult<> send(const StreamHandle& h, std::vector<Bytes> events) {
        return f.run(a->send_on_stream(h, std::move(events)));
    }
    // Throws when a has no such stream. Tests that expect it to be missing call stream_stats
    // themselves.
    StreamStats stats(std::uint64_t stream) const { return a->stream_stats(b->node_id, stream).value(); }
    // Drains b's shard until `n` events have come (or the deadline passed).
    std::vector<StoredEvent> poll(std::uint16_t shard, std::size_t n) {
        std::vector<StoredEvent> got;
        wait_until([&] {
            auto r = f.run(b->poll_shard(shard, std::nullopt, 10000));
            for (auto& e : r->events) got.push_back(std::move(e));
            return got.size() >= n;
        });
        // A missed deadline is not reported here: the caller gets a short list and has to check
        // its size before indexing. The list can also be longer than n, since one poll takes up to
        // 10000 events.
        return got;
    }
};

// Window 0 switches credit off, so sends are not held back. The other two fields are the scheduler
// weight and the reliable flag.
constexpr StreamConfig kUnbounded{0, 1, false};

TEST(Streams, EventsArriveInTheirShardWithSequenceIds) {
    Pair p;
    const auto h = p.open(6, kUnbounded);
    // Starting at 42 tells the two halves of an id apart: the sequence number of the packet, then
    // the event's index within it. Both events fit one packet, so the ids are 42:0 and 42:1.
    p.session_ab()->read_stream(6, [](const transport::StreamState& s) { s.tx_seq.store(42); });
    ASSERT_TRUE(p.send(h, {Bytes::copy_from("first"), Bytes::copy_from("second")}));
    const auto got = p.poll(2, 2);  // 6 mod 4 shards
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, "42:0");
    EXPECT_EQ(got[1].id, "42:1");
    EXPECT_EQ(got[0].raw.to_string(), "first");
    EXPECT_EQ(got[1].raw.to_string(), "second");
    for (const auto& e : got) {
        EXPECT_EQ(e.insertion_ts, 42u);
        EXPECT_EQ(e.shard_id, 2);
    }
    // tx_seq is the next number to be used, rx_seq the one last received, hence 43 here against 42
    // at b.
    EXPECT_EQ(p.stats(6).tx_seq, 43u);
    auto at_b = p.b->stream_stats(p.a->node_id, 6);
    ASSERT_TRUE(at_b);
    EXPECT_EQ(at_b->rx_seq, 42u);
    EXPECT_EQ(at_b->inbound_pending, 0u);  // delivered to the shard queue, not the stream's own
}

// A packet holds 8112 bytes of framed events and each event costs 4 bytes of framing. So 2028
// empty events fill it (2028 * 4 = 8112), as does one of 8108, or 4000 + 4104 with 8 bytes of
// framing. In the last case 8104 bytes are taken and 14 more do not fit; the two small events then
// share the second packet.
TEST(Streams, PackingIntoPackets) {
    Pair p;
    struct Case {
        const char* name;
        std::vector<Bytes> events;
        std::uint64_t packets;
    };
    const Case cases[] = {
        {"no events", {}, 0},
        {"2028 empty events fill one packet", many(2028, 0), 1},
        {"2029 empty events take two", many(2029, 0), 2},
        {"largest events go one per packet", many(3, 8108), 3},
        {"two events framing to exactly 8112 share one", {filled(4000), filled(4104)}, 1},
        {"one byte more splits them", {filled(4000), filled(4105)}, 2},
        {"small events after a large one", {filled(8100), filled(10), filled(10)}, 2},
    };
    std::uint64_t stream = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto h = p.open(stream, kUnbounded);
        const std::uint64_t before = p.session_ab()->last_activity_ns();
        ASSERT_TRUE(p.send(h, c.events));
        // A new stream starts at sequence 0 and each packet takes one number, so tx_seq is the
        // count of packets sent.
        EXPECT_EQ(p.stats(stream).tx_seq, c.packets);
        EXPECT_GE(p.session_ab()->last_activity_ns(), before);
        const auto shard = static_cast<std::uint16_t>(stream % 4);
        const auto got = p.poll(shard, c.events.size());
        ASSERT_EQ(got.size(), c.events.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].raw, c.events[i]);
        stream += 4;  // the same shard each time: nothing of a previous case is left in it
    }
}

// The limit is one packet's 8112 bytes less 4 of framing. The size check has to cover the whole
// list before the first packet leaves, or a refused call would already have delivered part of its
// events.
TEST(Streams, OversizeEventsAreRefusedBeforeAnythingIsSent) {
    Pair p;
    ASSERT_TRUE(p.b->open_stream(p.a->node_id, 1, kUnbounded));  // no grants move the credit meanwhile
    const auto h = p.open(1, StreamConfig{});
    struct Case {
        std::vector<Bytes> events;
        const char* error;  // null: sent
    };
    // In the last case the first event would fit by itself; the unchanged tx_seq below shows that
    // it was not sent ahead of the refusal.
    const Case cases[] = {
        {{filled(8108)}, nullptr},
        {{filled(8109)}, "event too large: 8109 bytes (limit 8108)"},
        {{filled(10), filled(70000)}, "event too large: 70000 bytes (limit 8108)"},
    };
    for (const auto& c : cases) {
        // Read anew for each case, because the first one does send a packet and takes credit for
        // it.
        const auto before = p.stats(1);
        auto r = p.send(h, c.events);
        if (!c.error) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), StreamError::Kind::Transport);
        EXPECT_EQ(r.error().message(), c.error);
        const auto after = p.stats(1);
        EXPECT_EQ(after.tx_seq, before.tx_seq);
        EXPECT_EQ(after.tx_credit_remaining, before.tx_credit_remaining);
        // Retrying cannot make an event smaller: the size error comes back as it is, not as
        // backpressure.
        auto retried = p.f.run(p.a->send_with_retry(h, c.events, 3));
        ASSERT_FALSE(retried);
        EXPECT_EQ(retried.error().message(), c.error);
    }

    // The raw send has the same limit, but reports it as an AdapterError. It makes its stream on
    // first use, so the check must come before that.
    Batch batch;
    batch.shard_id = 9;
    batch.events.push_back(InternalEvent{filled(8109), 0, 9});
    auto r = p.f.run(p.a->send_to_peer(p.b->local_addr(), batch));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AdapterError::connection("event too large: 8109 bytes (limit 8108)"));
    EXPECT_FALSE(p.a->stream_stats(p.b->node_id, 9));  // no stream was made for it
}

TEST(Streams, AFullWindowBackpressuresUntilAGrantReturnsCredit) {
    Pair p;
    // The receiver's stream has no window, so it sends no grants of its own: credit comes back only
    // through the grant sent below.
    ASSERT_TRUE(p.b->open_stream(p.a->node_id, 7, kUnbounded));
    // A packet costs its payload and 80 bytes more: 8108 + 4 + 80 = 8192. Eight of them use up the
    // 65536 exactly, and the ninth finds no credit.
    const auto h = p.open(7, StreamConfig{65536, 1, false});
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(p.send(h, {filled(8108)})) << i;  // 8192 bytes of credit each
    auto r = p.send(h, {filled(8108)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StreamError::Kind::Backpressure);
    // The refused send took no sequence number: tx_seq stays at 8, so a later retry leaves no gap
    // for the receiver.
    auto s = p.stats(7);
    EXPECT_EQ(s.tx_seq, 8u);
    EXPECT_EQ(s.tx_credit_remaining, 0u);
    EXPECT_EQ(s.backpressure_events, 1u);

    auto session_ba = p.b->peers->get(p.a->node_id)->session;
    // The lambda captures nothing. Its inputs are parameters, which the coroutine keeps in its own
    // frame, whereas captures would stay behind in the closure object. The grant names stream 7
    // and a total of 8192 bytes; as it is the first one, the total is also the amount returned.
    p.f.run([](MeshNode& b, std::shared_ptr<transport::KivSession> s, SocketAddr to) -> rt::Task<void> {
        send_window_grant(b.socket, *b.partitioned, s, to, {7, 8192});
        co_return;
    }(*p.b, session_ba, p.a->local_addr()));
    // The grant travels over the socket and is handled on a's side in its own time, so the credit
    // is read only after it has been counted.
    ASSERT_TRUE(wait_until([&] { return p.stats(7).credit_grants_received == 1; }));
    EXPECT_EQ(p.stats(7).tx_credit_remaining, 8192u);
    EXPECT_TRUE(wait_until([&] { return p.b->stream_stats(p.a->node_id, 7)->credit_grants_sent == 1; }));
    EXPECT_TRUE(p.send(h, {filled(8108)}));
}

TEST(Streams, GrantsFromTheReceiverKeepAWindowedStreamFlowing) {
    Pair p;
    // A packet costs 4000 + 4 + 80 = 4084 bytes, so four fit the window and the fifth must wait
    // for a grant.
    const auto h = p.open(3, StreamConfig{16384, 1, false});
    // Far more than the window: everything b's host takes is granted back (a grant carries the
    // running total, so one may cover several packets), so retries get through.
    kiv::test::ShardPoller host(*p.b, 3);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(p.f.run(p.a->send_with_retry(h, {filled(4000)}, 1000))) << i;
    EXPECT_TRUE(wait_until([&] { return host.taken() == 40; }));
    EXPECT_TRUE(wait_until([&] { return p.stats(3).tx_credit_remaining == 16384u; }));
    // Reads b's counter on every call, since grants may still be leaving while the test waits for
    // both sides to agree.
    const auto sent = [&] { return p.b->stream_stats(p.a->node_id, 3)->credit_grants_sent; };
    EXPECT_TRUE(wait_until([&] { return p.stats(3).credit_grants_received == sent(); }));
    // The 40 packets cost 163360 bytes and one grant can return no more than the 16384 of a
    // window, which makes ten grants the least. The upper bound is one grant for each packet
    // taken.
    EXPECT_GE(sent(), 10u);  // at least one per window
    EXPECT_LE(sent(), 40u);
}

// The 40 packets come to 327680 bytes, five times the default window, and nobody polls b
// meanwhile. A credit of 0 therefore has to be read together with the window: with tx_window 0 it
// means that credit is not counted, not that it has run out.
TEST(Streams, AnUnboundedWindowNeverBackpressures) {
    Pair p;
    const auto h = p.open(5, kUnbounded);
    ASSERT_TRUE(p.send(h, many(40, 8108)));
    const auto s = p.stats(5);
    EXPECT_EQ(s.tx_seq, 40u);
    EXPECT_EQ(s.tx_credit_remaining, 0u);
    EXPECT_EQ(s.tx_window, 0u);
    EXPECT_EQ(s.backpressure_events, 0u);
}

// A packet can never fit this window, so each attempt is refused. There is one attempt more than
// there are retries, and a sleep follows the last one too: no retries sleep 5 ms, two retries 5 +
// 10 + 20 = 35 ms. Only the lower bound is checked, as a loaded machine may take longer.
TEST(Streams, RetryingSleepsAfterEveryBackpressure) {
    Pair p;
    ASSERT_TRUE(p.b->open_stream(p.a->node_id, 11, kUnbounded));  // no grants come back
    const auto h = p.open(11, StreamConfig{50, 1, false});  // smaller than any packet (80 bytes at least)
    struct Case {
        std::uint64_t retries;
        std::chrono::milliseconds at_least;  // the sleeps: 5, 10, 20, ...
    };
    for (const Case c : {Case{0, 5ms}, Case{2, 35ms}}) {
        const auto before = p.stats(11).backpressure_events;
        const auto t0 = std::chrono::steady_clock::now();
        auto r = p.f.run(p.a->send_with_retry(h, {filled(1)}, c.retries));
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), StreamError::Kind::Backpressure);
        EXPECT_EQ(p.stats(11).backpressure_events - before, c.retries + 1);
        EXPECT_GE(took, c.at_least);
    }
}

// A handle is tied to one life of its stream by the epoch. Opening the same id again gives a new
// epoch, so an old handle does not come back to life with it.
TEST(Streams, HandlesOfAClosedOrEvictedStreamStayDisconnected) {
    auto cfg = kiv::test::small_config();
    cfg.max_streams_per_session = 2;
    Pair p(std::move(cfg));
    const auto old = p.open(1, kUnbounded);
    p.a->close_stream(p.b->node_id, 1);
    p.a->close_stream(p.b->node_id, 1);  // twice: nothing more happens
    EXPECT_EQ(p.send(old, {filled(1)}), std::unexpected(StreamError::not_connected()));
    const auto fresh = p.open(1, kUnbounded);
    EXPECT_NE(fresh.epoch, old.epoch);
    EXPECT_EQ(p.send(old, {filled(1)}), std::unexpected(StreamError::not_connected()));
    EXPECT_TRUE(p.send(fresh, {filled(1)}));

    // A third stream pushes the least recently active one (stream 2, untouched since its open) out.
    const auto two = p.open(2, kUnbounded);
    // Without this send stream 1 would be the least recently active, its last use being older than
    // the opening of stream 2, and the third open would push out the wrong one.
    ASSERT_TRUE(p.send(fresh, {filled(1)}));
    p.open(3, kUnbounded);
    EXPECT_FALSE(p.a->stream_stats(p.b->node_id, 2));
    EXPECT_EQ(p.session_ab()->stream_count(), 2u);
    EXPECT_EQ(p.send(two, {filled(1)}), std::unexpected(StreamError::not_connected()));
    // Streams 1 and 3 hold both places, so this open pushes one out in turn; neither is used again
    // below.
    const auto reopened = p.open(2, kUnbounded);
    EXPECT_EQ(p.send(two, {filled(1)}), std::unexpected(StreamError::not_connected()));
    EXPECT_TRUE(p.send(reopened, {filled(1)}));
}

// Stream 5 is the first one opened in either session, so an epoch counted from the start of each
// session would be the same twice and the old handle would pass for the new one. Epochs must
// differ across sessions as well.
TEST(Streams, AHandleFromAReplacedSessionNeverReachesTheNewSessionsStream) {
    Pair p(kiv::test::small_config(), false);
    const auto old = p.open(5, kUnbounded);
    ASSERT_TRUE(p.f.join(*p.a, *p.b));  // a second handshake replaces the session on both sides
    const auto fresh = p.open(5, kUnbounded);  // the same id, opened first thing in the new session
    EXPECT_NE(fresh.epoch, old.epoch);
    p.start();

    EXPECT_EQ(p.send(old, {Bytes::copy_from("stale")}), std::unexpected(StreamError::not_connected()));
    EXPECT_EQ(p.stats(5).tx_seq, 0u) << "the stale handle took a sequence number of the new stream";
    ASSERT_TRUE(p.send(fresh, {Bytes::copy_from("fresh")}));
    const auto got = p.poll(1, 1);  // 5 mod 4 shards
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].raw.to_string(), "fresh");
    // Sequence 0 again shows that the stale send before it used up nothing of the new stream.
    EXPECT_EQ(got[0].id, "0:0");
    EXPECT_EQ(p.send(old, {Bytes::copy_from("stale")}), std::unexpected(StreamError::not_connected()));
}

// A second open of a live stream keeps its epoch and its window of 1000, although it asks for 0.
// The weight does change, and the returned handle carries the config just asked for.
TEST(Streams, TheFirstOpenFixesTheStreamTheLatestSetsTheSchedulerWeight) {
    Pair p;
    const auto first = p.open(21, StreamConfig{1000, 3, false});
    EXPECT_EQ(p.a->router->scheduler()->weight_of(21), 3u);
    const auto second = p.open(21, StreamConfig{0, 9, true});
    EXPECT_EQ(second.epoch, first.epoch);
    EXPECT_TRUE(second.config.reliable);
    EXPECT_EQ(p.a->router->scheduler()->weight_of(21), 9u);
    const auto s = p.stats(21);
    EXPECT_EQ(s.tx_window, 1000u);
    EXPECT_EQ(s.tx_credit_remaining, 1000u);
    p.open(21, StreamConfig{0, 0, false});
    EXPECT_EQ(p.a->router->scheduler()->weight_of(21), 1u);  // 0 counts as 1
}

TEST(Streams, UnknownPeersAndStreams) {
    Pair p;
    auto r = p.a->open_stream(0xABCDEF, 1, StreamConfig{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AdapterError::connection("open_stream: no session for peer 0xabcdef"));
    EXPECT_FALSE(p.a->stream_stats(0xABCDEF, 1));
    EXPECT_FALSE(p.a->stream_stats(p.b->node_id, 12345));
    p.a->close_stream(0xABCDEF, 1);  // nothing to close: no effect, no failure
    // Handles built by hand: the first names a peer without a session, the second a known peer
    // without that stream. Both give the same error as a closed stream.
    EXPECT_EQ(p.send(StreamHandle{0xABCDEF, 1, 1, {}}, {filled(1)}), std::unexpected(StreamError::not_connected()));
    EXPECT_EQ(p.send(StreamHandle{p.b->node_id, 999, 1, {}}, {filled(1)}),
              std::unexpected(StreamError::not_connected()));
    Batch batch;
    batch.events.push_back(InternalEvent{filled(1), 0, 0});
    EXPECT_EQ(p.f.run(p.a->send_to_peer(*SocketAddr::parse("127.0.0.1:9"), batch)),
              std::unexpected(AdapterError::connection("unknown peer")));
}

// The partition is checked before a sequence number or credit is taken. If it came later, the
// numbers would have a gap after healing, and credit would be spent on packets that b never saw
// and so never grants back.
TEST(Streams, APartitionedPeerGetsNothingAndTheSendSucceeds) {
    Pair p;
    const auto h = p.open(8, StreamConfig{});
    p.a->partition(p.b->local_addr());
    ASSERT_TRUE(p.send(h, {filled(10)}));
    Batch batch;
    batch.shard_id = 8;
    batch.events.push_back(InternalEvent{filled(1), 0, 8});
    ASSERT_TRUE(p.f.run(p.a->send_to_peer(p.b->local_addr(), batch)));
    const auto s = p.stats(8);
    EXPECT_EQ(s.tx_seq, 0u);
    EXPECT_EQ(s.tx_credit_remaining, 65536u);
}

TEST(Streams, RawBatchSendsUseTheShardAsStream) {
    Pair p;
    Batch batch;
    batch.shard_id = 3;
    batch.first_sequence = 77;  // not sent
    // Events of the largest size go one to a packet, so three events give the sequence numbers 0
    // to 2.
    for (int i = 0; i < 3; ++i) batch.events.push_back(InternalEvent{filled(8108, static_cast<std::uint8_t>(i)), 0, 3});
    ASSERT_TRUE(p.f.run(p.a->send_to_peer(p.b->local_addr(), batch)));
    const auto got = p.poll(3, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, "0:0");
    EXPECT_EQ(got[2].id, "2:0");
    EXPECT_EQ(got[1].raw, batch.events[1].raw);
    // Three packets within the window would have left 65536 - 3 * 8192 = 40960; the full credit
    // shows that raw sends go past the window.
    const auto s = p.stats(3);  // made on first use: the default window, no credit taken
    EXPECT_EQ(s.tx_seq, 3u);
    EXPECT_EQ(s.tx_window, 65536u);
    EXPECT_EQ(s.tx_credit_remaining, 65536u);
}

}  // namespace
}  // namespace kiv::mesh
