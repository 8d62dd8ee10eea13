/*
 * Drives sessions in memory, without sockets: packets and heartbeats built by one end are parsed
 * and handed straight to the other end's cipher or verifier. The remaining tests work on a lone
 * session with fixed keys and cover stream opening and epochs, send credit, eviction and the
 * record of recently closed streams. Credit is taken through a guard that gives its bytes back
 * when dropped, unless it was disarmed first, so the lifetime of a guard matters in each credit
 * test. Time is passed in as nanoseconds rather than waited for, which lets the tests hit a limit
 * exactly and one nanosecond to either side.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "support.hpp"
#include "transport/handshake.hpp"
#include "transport/session.hpp"
#include "util/clock.hpp"

using namespace kiv;
using namespace kiv::transport;
using namespace kiv::transport::testing;

namespace {

// Nanoseconds in one second, the unit of the activity stamps and of the close times below.
constexpr std::uint64_t SEC = 1'000'000'000ull;
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
using Kind = TxCreditOutcome::Kind;

// Both ends of one real handshake, as sessions.
struct SessionPair {
    std::shared_ptr<KivSession> a, b;  // initiator, responder
};

// Runs the handshake by passing the two messages by hand, so both sessions hold matching keys and
// the same session id. Each session is given the other end's address: the initiator gets port
// 5001, the responder 5000.
SessionPair connected_pair(bool default_reliable = false) {
    auto server = StaticKeypair::generate();
    const Key psk = key_of(5);
    auto i = NoiseHandshake::initiator_with_prologue(psk.span(), server.public_key, {});
    auto r = NoiseHandshake::responder_with_prologue(server, psk.span(), {});
    EXPECT_TRUE(i && r);
    // The order is fixed: the responder must read the first message before it can write the reply,
    // and the initiator has its keys only after reading that reply.
    EXPECT_TRUE(r->read_message(*i->write_message()));
    EXPECT_TRUE(i->read_message(*r->write_message()));
    // Taking the keys consumes the handshake, hence the move; neither handshake object may be used
    // after this.
    auto ki = *std::move(*i).into_session_keys();
    auto kr = *std::move(*r).into_session_keys();
    return {KivSession::create(std::move(ki), loopback(5001), 4, default_reliable),
            KivSession::create(std::move(kr), loopback(5000), 4, default_reliable)};
}

// A session with no peer, for tests that look only at local bookkeeping. Passing the same epoch
// source to several sessions makes them draw from one sequence; with none given, epochs start at
// 1.
std::shared_ptr<KivSession> lone_session(std::uint64_t session_id = 77, std::shared_ptr<StreamEpochs> epochs = {}) {
    SessionKeys k;
    k.tx_key = key_of(1);
    k.rx_key = key_of(2);
    k.session_id = session_id;
    return KivSession::create(std::move(k), loopback(), 1, false, std::move(epochs));
}

// The parse result is dereferenced unchecked, so pass only datagrams with a well-formed header;
// authentication comes later, in the verifier.
ParsedPacket parsed(const Bytes& datagram) { return *ParsedPacket::parse(datagram, loopback()); }

// Reads the credit inside the callback and copies it out. If the stream is not there, the
// expectation fails and 0 is returned.
std::uint32_t credit_of(const KivSession& s, std::uint64_t id) {
    std::uint32_t c = 0;
    EXPECT_TRUE(s.read_stream(id, [&](const StreamState& st) { c = st.send.credit(); }));
    return c;
}

// Overwrites the stamp directly, so it can also be moved backwards to make a stream look idle. A
// failed ASSERT leaves only this helper, not the test that called it.
void set_activity(KivSession& s, std::uint64_t id, std::uint64_t ns) {
    ASSERT_TRUE(s.read_stream(id, [&](const StreamState& st) { st.last_activity_ns.store(ns); }));
}

}  // namespace

TEST(StreamState, CreationValues) {
    StreamState st(true, 0, 1000, 7);
    EXPECT_EQ(st.fairness_weight, 1) << "a weight of 0 is stored as 1";
    EXPECT_TRUE(st.reliable);
    EXPECT_EQ(st.epoch, 7u);
    EXPECT_EQ(st.tx_window, 1000u);
    EXPECT_EQ(st.send.credit(), 1000u);
    EXPECT_EQ(st.rx_window, 1000u);
    EXPECT_EQ(st.rx_limit.load(), 1000u);
    EXPECT_EQ(st.rx_consumed.load(), 0u);
    // The counters are unsigned, so one sum of 0 stands for each of them being 0.
    EXPECT_EQ(st.tx_seq.load() + st.rx_seq.load() + st.send.books().charged() + st.send.books().mark(), 0u);
    EXPECT_TRUE(st.active.load());
    EXPECT_GT(st.last_activity_ns.load(), 0u);
    EXPECT_TRUE(st.with_mode([](ReliabilityMode& m) { return m.needs_ack(); }));
    EXPECT_FALSE(StreamState(false, 3, 0, 0).with_mode([](ReliabilityMode& m) { return m.needs_ack(); }));

    // The second call brings an older sequence at a later time: the sequence stays at 5 while the
    // stamp still moves from 100 to 200. A late, reordered packet is a sign of life all the same.
    st.update_rx_seq_at(5, 100);
    st.update_rx_seq_at(3, 200);
    EXPECT_EQ(st.rx_seq.load(), 5u) << "rx_seq never goes down";
    EXPECT_EQ(st.last_activity_ns.load(), 200u);

    EXPECT_EQ(st.inbound_pending(), 0u);
    st.push_inbound(text("x"));
    EXPECT_EQ(st.inbound_pending(), 1u);
    Bytes out;
    EXPECT_TRUE(st.pop_inbound(out));
    EXPECT_EQ(out.view(), "x");
}

TEST(KivSession, ExchangePacketsAndHeartbeats) {
    SessionPair p = connected_pair();
    ASSERT_EQ(p.a->session_id(), p.b->session_id());

    // The first packet of a new session carries counter 0 and stream sequence 0.
    p.a->get_or_create_stream(3, [](StreamState&) {});
    // The epoch check is off (false), so the 0 passed as epoch is not compared. The 100 bytes come
    // out of the stream's credit here, before the packet is built.
    auto grant = KivSession::try_acquire_tx_credit_inner(p.a, 3, false, 0, 100);
    ASSERT_TRUE(grant.granted());
    EXPECT_EQ(grant.sequence, 0u);
    std::vector<Bytes> evs = {text("hello"), text("world")};
    Bytes pkt = p.a->pool().get().build(3, grant.sequence, evs, 0);
    // From here the packet counts as sent. Without the disarm, the guard would refund the 100
    // bytes at the end of the test.
    grant.guard->disarm();
    EXPECT_EQ(parsed(pkt).header.packet_counter(), 0u);
    auto got = receive(p.b->rx_cipher(), pkt);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, evs);

    Bytes hb = p.a->build_heartbeat();
    ASSERT_EQ(hb.size(), 80u);
    ParsedPacket hp = parsed(hb);
    EXPECT_EQ(hp.header.flags(), FLAG_HEARTBEAT);
    EXPECT_EQ(hp.header.packet_counter(), 1u) << "heartbeats share the send counter";
    EXPECT_EQ(hp.header.session_id(), p.a->session_id());
    EXPECT_EQ(hp.header.nonce_prefix(), nonce_prefix_of(p.a->session_id()));
    // Outside the two magic bytes, the version, the flags and the range from the nonce prefix up
    // to the stream id, a heartbeat's header must be zero. A new header field that heartbeats fill
    // in has to be added to this condition.
    for (std::size_t i = 0; i < HEADER_SIZE; ++i) {
        if (i != hdr::MAGIC && i != hdr::MAGIC + 1 && i != hdr::VERSION && i != hdr::FLAGS &&
            !(i >= hdr::NONCE_PREFIX && i < hdr::STREAM_ID)) {
            EXPECT_EQ(hb[i], 0) << "header byte " << i;
        }
    }

    // Sets the stamp to a tiny known value, so that any touch by the verifier shows as a larger
    // one.
    p.b->touch_at(1);
    EXPECT_TRUE(p.b->verify_and_touch_heartbeat(hp));
    EXPECT_GT(p.b->last_activity_ns(), 1u);
    // Back to 1 before the replay. The stamp must still be 1 in the loop further down, which shows
    // that neither the replay nor the bad heartbeats touched the session.
    p.b->touch_at(1);
    EXPECT_FALSE(p.b->verify_and_touch_heartbeat(hp)) << "replayed";

    // The other direction works too.
    EXPECT_TRUE(p.a->verify_and_touch_heartbeat(parsed(p.b->build_heartbeat())));

    // Wrong length, or another session's key: refused, and the session untouched.
    Bytes long_hb = [&] {
        // One byte is added to a genuine heartbeat, making 81 instead of 80. It uses up counter 2
        // of the sender, after the packet (0) and the first heartbeat (1).
        auto v = p.a->build_heartbeat().to_vector();
        v.push_back(0);
        return Bytes::from_vector(std::move(v));
    }();
    // The same session id gives a header that looks right, so the refusal has to come from the
    // key.
    auto other = lone_session(p.a->session_id());
    other->send_counter()->store(1000);  // a fresh counter, so only the key can fail it
    Bytes foreign = other->build_heartbeat();
    for (const Bytes& bad : {long_hb, foreign}) {
        EXPECT_FALSE(p.b->verify_and_touch_heartbeat(parsed(bad)));
        EXPECT_EQ(p.b->last_activity_ns(), 1u);
    }
    // A refused heartbeat moved no window: the genuine one behind it still counts.
    EXPECT_TRUE(p.b->verify_and_touch_heartbeat(parsed(p.a->build_heartbeat())));
}

// The receiver sees counter 0 and then 5001, since 1 to 5000 are lost. A jump that large must be
// accepted, or a session would stay dead after a long outage. The data packet that follows carries
// 5002 and goes through the same receive cipher.
TEST(KivSession, SurvivesALongBurstOfLostDatagrams) {
    SessionPair p = connected_pair();
    ASSERT_TRUE(p.b->verify_and_touch_heartbeat(parsed(p.a->build_heartbeat())));
    for (int i = 0; i < 5000; ++i) (void)p.a->build_heartbeat();  // all lost on the way
    EXPECT_TRUE(p.b->verify_and_touch_heartbeat(parsed(p.a->build_heartbeat())));
    std::vector<Bytes> evs = {text("after the burst")};
    EXPECT_TRUE(receive(p.b->rx_cipher(), p.a->pool().get().build(1, 0, evs, 0)));
}

TEST(KivSession, StreamsAndEpochs) {
    auto s = lone_session();
    // This only looks at the next epoch without taking it: the open on the next line still gets 1.
    EXPECT_EQ(s->next_stream_epoch(), 1u);
    EXPECT_EQ(s->open_stream_full(10, true, 5, 4096), 1u);
    EXPECT_EQ(s->open_stream_full(11, false, 1, 0), 2u);
    // First open wins: settings and epoch stay.
    EXPECT_EQ(s->open_stream_full(10, false, 9, 1), 1u);
    s->read_stream(10, [](const StreamState& st) {
        EXPECT_TRUE(st.reliable);
        EXPECT_EQ(st.fairness_weight, 5);
        EXPECT_EQ(st.tx_window, 4096u);
    });
    EXPECT_EQ(s->next_stream_epoch(), 3u) << "a repeated open takes no epoch";

    // Made implicitly: session default reliability, weight 1, window 65536, epoch 0.
    s->get_or_create_stream(12, [](StreamState& st) {
        EXPECT_FALSE(st.reliable);
        EXPECT_EQ(st.fairness_weight, 1);
        EXPECT_EQ(st.tx_window, 65536u);
        EXPECT_EQ(st.epoch, 0u);
    });
    // Opening a stream that was made implicitly returns its existing epoch 0 and leaves it as it
    // is, by the same rule that the first creation wins.
    EXPECT_EQ(s->open_stream_full(12, true, 1, 1), 0u);
    EXPECT_EQ(s->stream_count(), 3u);

    EXPECT_TRUE(s->close_stream(12));
    // A second close finds nothing to remove and says so, while the record of the first close
    // stays.
    EXPECT_FALSE(s->close_stream(12));
    EXPECT_EQ(s->stream_count(), 2u);
    EXPECT_TRUE(s->recently_closed().contains(12));
    // Unlike the epoch query, this call takes the number it returns, starting from 0.
    EXPECT_EQ(s->next_grant_seq(), 0u);
    EXPECT_EQ(s->next_grant_seq(), 1u);
}

// Stream 1 gets epoch 1 in the first session and 2 in the second. An epoch remembered from the old
// session therefore cannot match the stream of the same id in its replacement. The first session
// then continues with 3, not 2.
TEST(KivSession, SessionsSharingAnEpochSourceNeverRepeatAnEpoch) {
    auto epochs = std::make_shared<StreamEpochs>();
    auto first = lone_session(77, epochs);
    EXPECT_EQ(first->open_stream_full(1, false, 1, 0), 1u);
    auto second = lone_session(78, epochs);  // a replacement for the first
    EXPECT_EQ(second->next_stream_epoch(), 2u);
    EXPECT_EQ(second->open_stream_full(1, false, 1, 0), 2u);
    EXPECT_EQ(first->open_stream_full(2, false, 1, 0), 3u);
}

TEST(KivSession, CreditReservations) {
    auto s = lone_session();
    const std::uint64_t e = s->open_stream_full(1, false, 1, 1000);
    auto reserve = [&](std::uint32_t bytes, bool check_epoch = true, std::uint64_t epoch = 1, std::uint64_t id = 1) {
        return KivSession::try_acquire_tx_credit_inner(s, id, check_epoch, epoch, bytes);
    };
    // Disarming keeps the 900 bytes taken for the rest of the test, which sets the credit of 100
    // that the rows start from.
    auto backlog = reserve(900);  // leaves 100
    ASSERT_TRUE(backlog.granted());
    backlog.guard->disarm();

    struct Row {
        const char* name;
        std::uint32_t bytes;
        bool check_epoch;
        std::uint64_t epoch, stream;
        Kind kind;
        std::uint32_t credit_after;
    };
    // The rows run in order on the same stream, each starting from the credit the one before left.
    // A reservation is all or nothing: 101 against 100 takes nothing, and 100 against 100 is
    // granted and leaves 0.
    const Row rows[] = {
        {"one byte too many", 101, true, e, 1, Kind::Backpressure, 100},
        {"unknown stream", 1, false, 0, 99, Kind::Gone, 100},
        {"other epoch", 1, true, e + 1, 1, Kind::Gone, 100},
        {"other epoch, unchecked", 0, false, e + 1, 1, Kind::Granted, 100},
        {"exactly the credit", 100, true, e, 1, Kind::Granted, 0},
        {"nothing left", 1, true, e, 1, Kind::Backpressure, 0},
    };
    // Keeps the granted guards alive across the rows. If they were dropped at the end of each
    // pass, the 100 bytes would return and the last row would be granted.
    std::vector<TxSlotGuard> held;
    for (const Row& r : rows) {
        auto out = reserve(r.bytes, r.check_epoch, r.epoch, r.stream);
        EXPECT_EQ(out.kind, r.kind) << r.name;
        EXPECT_EQ(credit_of(*s, 1), r.credit_after) << r.name;
        if (out.guard) held.push_back(std::move(*out.guard));
    }
    // Only the two refusals for lack of credit count as backpressure, not the two for a missing
    // stream or epoch. The bytes charged are 900 + 0 + 100 = 1000, and the three grants, the one
    // of zero bytes included, each took a sequence number.
    s->read_stream(1, [](const StreamState& st) {
        EXPECT_EQ(st.backpressure_events.load(), 2u);
        EXPECT_EQ(st.send.books().charged(), 1000u);
        EXPECT_EQ(st.tx_seq.load(), 3u);
    });
    held.clear();  // both dropped armed: 0 + 100 bytes back
    EXPECT_EQ(credit_of(*s, 1), 100u);

    // An unwindowed stream takes no credit but still numbers its packets.
    s->open_stream_full(2, false, 1, 0);
    // Each guard is dropped armed at the end of its pass, yet the sequence goes 0, 1, 2: a refund
    // returns credit but never a sequence number. The stream was the second one opened, so its
    // epoch is 2.
    for (std::uint64_t want = 0; want < 3; ++want) {
        auto g = reserve(1 << 20, true, 2, 2);
        ASSERT_TRUE(g.granted());
        EXPECT_EQ(g.sequence, want);
    }
    EXPECT_EQ(credit_of(*s, 2), 0u);
}

TEST(KivSession, GuardsRefundOnlyTheirOwnStream) {
    auto s = lone_session();
    s->open_stream_full(1, false, 1, 1000);
    auto take = [&](std::uint32_t n) {
        auto out = KivSession::try_acquire_tx_credit_inner(s, 1, false, 0, n);
        EXPECT_TRUE(out.granted());
        return std::move(*out.guard);
    };
    { auto g = take(300); }
    EXPECT_EQ(credit_of(*s, 1), 1000u) << "dropped armed: refunded";
    {
        auto g = take(300);
        g.disarm();
        // The disarmed state travels with the move; otherwise the new guard would refund bytes
        // that were already sent.
        auto moved = std::move(g);
        EXPECT_FALSE(moved.armed());
    }
    EXPECT_EQ(credit_of(*s, 1), 700u) << "disarmed: sent, not refunded";

    // Reopened under another epoch, the old reservation no longer touches the stream.
    auto stale = take(200);
    ASSERT_TRUE(s->close_stream(1));
    EXPECT_EQ(s->open_stream_full(1, false, 1, 1000), 2u);
    { auto drop = std::move(stale); }
    EXPECT_EQ(credit_of(*s, 1), 1000u);

    // The same for a stream made implicitly (epoch 0 both times): the reservation belongs
    // to the stream it was taken from, not to whatever now has its id.
    s->get_or_create_stream(5, [](StreamState&) {});
    // The epoch check is on, but both streams have epoch 0, so comparing id and epoch would not
    // tell them apart. Dropping the guard must leave the second stream at its full default window.
    auto implicit = KivSession::try_acquire_tx_credit_inner(s, 5, true, 0, 500);
    ASSERT_TRUE(implicit.granted());
    ASSERT_TRUE(s->close_stream(5));
    s->get_or_create_stream(5, [](StreamState&) {});
    implicit.guard.reset();
    EXPECT_EQ(credit_of(*s, 5), StreamState::DEFAULT_WINDOW);

    // A refund of the latest charge takes it back: the credit comes back, and the next packet
    // charged takes its place.
    auto g = take(10);
    { auto drop = std::move(g); }
    s->read_stream(1, [](const StreamState& st) {
        EXPECT_EQ(st.send.books().charged(), 0u);
        EXPECT_EQ(st.send.credit(), 1000u);
    });
}

// Reservations from many threads at once: some packets go out (their credit stays taken), some
// reservations are held to the end, the rest are dropped armed (a failed send: the credit comes
// back). What counts as in flight is exactly the bytes of the packets out and the slots still held.
TEST(KivSession, ConcurrentReservationsLoseNoUpdate) {
    auto s = lone_session();
    constexpr std::uint32_t window = 1'000'000;
    s->open_stream_full(1, false, 1, window);
    std::vector<std::thread> threads;
    std::vector<std::vector<TxSlotGuard>> held(8);
    // Each thread writes only its own slot in these arrays and in the held list, so they need no
    // lock. The sums are read after all threads have been joined.
    std::array<std::uint64_t, 8> sent{}, kept{};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                // Sizes run from 1 to 13 bytes. Even if nothing were refunded, 8 * 5000 * 13 =
                // 520,000 bytes stay below the window of 1,000,000.
                const std::uint32_t n = 1 + static_cast<std::uint32_t>((t * 7 + i) % 13);
                auto out = KivSession::try_acquire_tx_credit_inner(s, 1, true, 1, n);
                if (!out.granted()) continue;
                // Of five successive passes in a thread, one sends, one keeps its guard and three
                // let the guard drop armed at the end of the pass.
                if ((i + t) % 5 == 0) {
                    out.guard->disarm();
                    sent[t] += n;
                } else if ((i + t) % 5 == 1) {
                    kept[t] += n;
                    held[t].push_back(std::move(*out.guard));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    std::uint64_t all_sent = 0, all_kept = 0;
    for (int t = 0; t < 8; ++t) all_sent += sent[t], all_kept += kept[t];
    const auto in_flight = [&] {
        std::uint64_t n = 0;
        EXPECT_TRUE(s->read_stream(1, [&](const StreamState& st) {
            n = st.send.books().in_flight();
            // With no grants from the receiver, credit is simply the window less what is in
            // flight, so a lost update on either side breaks this sum.
            EXPECT_EQ(st.send.credit() + n, window);
            EXPECT_EQ(st.send.books().mark(), 0u) << "nothing was granted";
            // An attempt ends either with a sequence number or as a backpressure event, so
            // together they make 40,000.
            EXPECT_EQ(st.tx_seq.load() + st.backpressure_events.load(), 8u * 5000u);
        }));
        return n;
    };
    EXPECT_EQ(in_flight(), all_sent + all_kept) << "the packets out and the slots held";
    held.clear();  // the held reservations fail at last
    EXPECT_EQ(in_flight(), all_sent) << "the packets out";
}

TEST(KivSession, EvictionByIdleTime) {
    auto s = lone_session();
    // Two separate times go into the eviction: `now` is compared with the activity stamps, and the
    // last argument is recorded as the close time. The limit of 100 is out of reach for three
    // streams, so only the idle rule acts.
    const std::uint64_t now = 1000 * SEC, T = 10 * SEC;
    for (std::uint64_t id : {1, 2, 3}) s->get_or_create_stream(id, [](StreamState&) {});
    set_activity(*s, 1, now - T);      // idle exactly T: stays
    set_activity(*s, 2, now - T - 1);  // idle T + 1 ns: goes
    // The idle time must stop at 0 here. A plain unsigned subtraction would wrap to a huge number
    // and evict a stream that was just used.
    set_activity(*s, 3, now + SEC);    // dated ahead: idle 0
    s->evict_idle_streams_at(T, 100, now, 50 * SEC);
    EXPECT_EQ(s->streams().keys().size(), 2u);
    EXPECT_FALSE(s->streams().contains(2));
    EXPECT_EQ(s->recently_closed().get(2), 50 * SEC);
}

TEST(KivSession, StreamUsedBetweenScanAndRemovalIsKept) {
    auto s = lone_session();
    const std::uint64_t now = 1000 * SEC, T = SEC;
    for (std::uint64_t id : {1, 2}) {
        s->get_or_create_stream(id, [](StreamState&) {});
        // A stamp of 0 makes both streams idle for 1000 s against a limit of 1 s, so the scan
        // lists both.
        set_activity(*s, id, 0);
    }
    // Stream 1 sends after the idle scan has listed it.
    s->evict_idle_streams_at(T, 100, now, 0, [&] {
        auto g = KivSession::try_acquire_tx_credit_inner(s, 1, false, 0, 10);
        ASSERT_TRUE(g.granted());
        g.guard->disarm();
        set_activity(*s, 1, now);
    });
    EXPECT_TRUE(s->streams().contains(1));
    EXPECT_FALSE(s->streams().contains(2));
    EXPECT_FALSE(s->recently_closed().contains(1));
}

TEST(KivSession, EvictionByLimit) {
    auto s = lone_session();
    const std::uint64_t now = 1000 * SEC;
    for (std::uint64_t id : {1, 2, 3}) s->get_or_create_stream(id, [](StreamState&) {});
    set_activity(*s, 1, now - 5);
    set_activity(*s, 2, now - 9);  // the oldest
    set_activity(*s, 3, now - 1);
    // No idle time can exceed the largest value, which turns the idle rule off and leaves the
    // limit alone. Three streams against a limit of 2 means one goes, the one idle for 9 ns.
    s->evict_idle_streams_at(std::numeric_limits<std::uint64_t>::max(), 2, now, 0);
    EXPECT_EQ(s->stream_count(), 2u);
    EXPECT_FALSE(s->streams().contains(2));
    s->evict_idle_streams_at(std::numeric_limits<std::uint64_t>::max(), 0, now, 0);
    EXPECT_EQ(s->stream_count(), 0u);
    EXPECT_EQ(s->recently_closed().size(), 3u);
}

// The open path's trim against the plain rule it must keep: while over the limit, remove the
// stream with the oldest last activity. Streams come (both ways of making one), go (closed),
// get used (stamps moved forward, as a send moves them) and are trimmed, in a seeded mix.
TEST(KivSession, TrimRemovesTheLeastRecentlyActiveLikeAScan) {
    auto s = lone_session();
    // The fixed seed makes the mix the same on each run, so a failing step can be reproduced.
    std::mt19937_64 rng(45);
    std::map<std::uint64_t, std::uint64_t> model;  // live stream -> last activity
    std::uint64_t clock_ns = clock::unix_ns() + 1000 * SEC;  // later than any stamp taken at creation
    const auto touch = [&](std::uint64_t id) {
        // The clock moves by at least 1 ns per use, so no two streams share a stamp and the oldest
        // one is unambiguous.
        clock_ns += 1 + rng() % 1000;
        set_activity(*s, id, clock_ns);
        model[id] = clock_ns;
    };
    std::uint64_t next_id = 1;
    for (int step = 0; step < 4000; ++step) {
        // Needs a model that is not empty, as it divides by its size; the callers check first.
        const auto pick = [&] { return std::next(model.begin(), static_cast<long>(rng() % model.size()))->first; };
        switch (rng() % 8) {
            case 0:
            case 1:
            case 2: {  // a new stream, made by an open or by arriving data
                const std::uint64_t id = next_id++;
                if (id % 2 == 0) {
                    s->open_stream_full(id, false, 1, 0);
                } else {
                    s->get_or_create_stream(id, [](StreamState&) {});
                }
                // Must follow the creation: it replaces the real creation time with the model's
                // clock and enters the stream in the model.
                touch(id);
                break;
            }
            case 3:
            case 4:
                if (!model.empty()) touch(pick());
                break;
            case 5:
                if (!model.empty()) {
                    const std::uint64_t id = pick();
                    ASSERT_TRUE(s->close_stream_at(id, 0));
                    model.erase(id);
                }
                break;
            default: {
                // Keeps none, a quarter, half or three quarters of the streams, rounded down: with
                // 10 streams the limit is 0, 2, 5 or 7.
                const std::size_t limit = model.size() * (rng() % 4) / 4;
                s->trim_streams_to(limit, 1);
                while (model.size() > limit) {
                    auto oldest = std::min_element(model.begin(), model.end(),
                                                   [](const auto& a, const auto& b) { return a.second < b.second; });
                    // Ids are never reused, so a record for this id can only come from the trim
                    // just made, not from an earlier close.
                    ASSERT_TRUE(s->recently_closed().contains(oldest->first)) << "step " << step;
                    model.erase(oldest);
                }
            }
        }
        ASSERT_EQ(s->stream_count(), model.size()) << "step " << step;
    }
    auto kept = s->streams().keys();
    std::sort(kept.begin(), kept.end());
    std::vector<std::uint64_t> expected;
    for (const auto& [id, at] : model) expected.push_back(id);
    EXPECT_EQ(kept, expected);
}

TEST(KivSession, RecentlyClosedLastsTwoSeconds) {
    auto s = lone_session();
    const std::uint64_t t = 100 * SEC;
    for (std::uint64_t id : {1, 2, 3}) {
        s->get_or_create_stream(id, [](StreamState&) {});
        s->close_stream_at(id, t);
    }
    s->recently_closed().insert(4, t + 10 * SEC);  // dated ahead of the clock below

    // At 1.5 s the close still blocks a grant, and asking does not remove the record.
    EXPECT_TRUE(s->grant_blocked_by_recent_close_at(1, t + SEC + SEC / 2));
    EXPECT_TRUE(s->recently_closed().contains(1));
    EXPECT_FALSE(s->grant_blocked_by_recent_close_at(9, t)) << "never closed";

    s->evict_idle_streams_at(SEC, 100, 0, t + 2 * SEC - 1);
    EXPECT_EQ(s->recently_closed().size(), 4u) << "younger than 2 s";

    // 2.5 s later a grant removes the record and goes on.
    EXPECT_FALSE(s->grant_blocked_by_recent_close_at(1, t + 2 * SEC + SEC / 2));
    EXPECT_FALSE(s->recently_closed().contains(1));

    // Exactly 2 s is old enough, where one nanosecond less was not. Streams 2 and 3 go here, as 1
    // was already removed by the grant.
    s->evict_idle_streams_at(SEC, 100, 0, t + 2 * SEC);
    EXPECT_EQ(s->recently_closed().keys(), std::vector<std::uint64_t>{4}) << "2 s old is purged; ahead is kept";
    // The record is dated 7 s after the time asked about. Its age counts as 0 instead of wrapping,
    // so it still blocks.
    EXPECT_TRUE(s->grant_blocked_by_recent_close_at(4, t + 3 * SEC));
}
