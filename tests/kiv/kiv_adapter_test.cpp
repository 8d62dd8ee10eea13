#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "adapter/kiv/handshake_limiter.hpp"
#include "adapter/kiv/kiv_adapter.hpp"
#include "support/failing_alloc.hpp"
#include "transport/reliability.hpp"
#include "transport/stream_state.hpp"
#include "transport/builder.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

using namespace kiv;
using namespace kiv::transport;
using namespace std::chrono_literals;

using namespace kiv::transport::test;


TEST(KivAdapterConfig, RulesInOrder) {
    struct Case {
        const char* name;
        std::function<void(KivAdapterConfig&)> change;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"defaults", [](auto&) {}, nullptr},
        {"responder without keypair wins over num_shards",
         [](auto& c) {
             c.role = KivRole::Responder;
             c.num_shards = 0;
         },
         "invalid config: responder requires static_keypair"},
        {"initiator without peer key", [](auto& c) { c.peer_static_pubkey.reset(); },
         "invalid config: initiator requires peer_static_pubkey"},
        {"no shards", [](auto& c) { c.num_shards = 0; }, "invalid config: num_shards must be > 0"},
        {"pool 0", [](auto& c) { c.packet_pool_size = 0; }, "invalid config: packet_pool_size must be > 0"},
        {"pool 16384", [](auto& c) { c.packet_pool_size = 16384; }, nullptr},
        {"pool 16385", [](auto& c) { c.packet_pool_size = 16385; },
         "invalid config: packet_pool_size 16385 exceeds upper bound 16384"},
        {"retries 1025", [](auto& c) { c.handshake_retries = 1025; },
         "invalid config: handshake_retries 1025 exceeds upper bound 1024"},
        {"heartbeat 0", [](auto& c) { c.heartbeat_interval = 0ms; }, "invalid config: heartbeat_interval must be > 0"},
        {"heartbeat 9ms", [](auto& c) { c.heartbeat_interval = 9ms; },
         "invalid config: heartbeat_interval 9ms is below the 10ms minimum"},
        {"heartbeat 500us", [](auto& c) { c.heartbeat_interval = 500us; },
         "invalid config: heartbeat_interval 500µs is below the 10ms minimum"},
        {"heartbeat 10ms", [](auto& c) { c.heartbeat_interval = 10ms; }, nullptr},
        {"timeout 0", [](auto& c) { c.session_timeout = 0ms; }, "invalid config: session_timeout must be > 0"},
        {"timeout equal to heartbeat", [](auto& c) { c.session_timeout = c.heartbeat_interval; },
         "invalid config: session_timeout must be > heartbeat_interval"},
    };
    for (const auto& c : cases) {
        KivAdapterConfig cfg = base_config();
        c.change(cfg);
        auto a = KivAdapter::create(std::move(cfg));
        if (c.error == nullptr) {
            EXPECT_TRUE(a) << c.name;
        } else {
            ASSERT_FALSE(a) << c.name;
            EXPECT_EQ(a.error().kind(), AdapterError::Kind::Fatal) << c.name;
            EXPECT_EQ(a.error().message(), c.error) << c.name;
        }
    }
}

TEST(KivAdapterConfig, DurationTexts) {
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {9ms, "9ms"}, {9500us, "9.5ms"}, {500us, "500µs"}, {1ns, "1ns"}, {1500ms, "1.5s"}, {2s, "2s"},
        {1001ns, "1.001µs"}, {0ns, "0ns"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text);
}

TEST(KivAdapter, EventIds) {
    EXPECT_EQ(KivAdapter::parse_id("7:2"), (std::pair<std::uint64_t, std::uint64_t>{7, 2}));
    EXPECT_EQ(KivAdapter::parse_id("+7:+2"), (std::pair<std::uint64_t, std::uint64_t>{7, 2}));
    for (const char* bad : {"7", ":2", "7:", "+:1", "a:1", "1:2:3", "-1:2", "18446744073709551616:0"}) {
        EXPECT_FALSE(KivAdapter::parse_id(bad)) << bad;
    }
    EXPECT_TRUE(KivAdapter::id_after("10:0", "9:5"));
    EXPECT_TRUE(KivAdapter::id_after("7:2", "7:1"));
    EXPECT_FALSE(KivAdapter::id_after("7:1", "7:1"));
    EXPECT_TRUE(KivAdapter::id_after("b", "a:1")) << "bytewise when one does not parse";
    EXPECT_TRUE(KivAdapter::id_after("ab", "a"));
}

TEST(HandshakeRateLimiter, FivePerSourcePerSecondAndBoundedMemory) {
    const auto t0 = HandshakeRateLimiter::Clock::now();
    HandshakeRateLimiter l(t0);
    const auto a = *SocketAddr::parse("127.0.0.1:1000"), b = *SocketAddr::parse("127.0.0.1:1001");
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(l.allow_at(a, t0 + std::chrono::milliseconds(k)));
    EXPECT_FALSE(l.allow_at(a, t0 + 10ms));
    EXPECT_TRUE(l.allow_at(b, t0 + 10ms)) << "per source";
    EXPECT_TRUE(l.allow_at(a, t0 + 1001ms)) << "a new window";

    HandshakeRateLimiter big(t0);
    for (std::uint32_t k = 0; k < HandshakeRateLimiter::MAX_ENTRIES; ++k) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<std::uint16_t>(k));
        sa.sin6_addr.s6_addr[0] = 0xfd;
        std::memcpy(&sa.sin6_addr.s6_addr[12], &k, 4);
        ASSERT_TRUE(big.allow_at(*SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa), t0));
    }
    EXPECT_FALSE(big.allow_at(a, t0)) << "full: a new source is refused";
    EXPECT_EQ(big.size(), HandshakeRateLimiter::MAX_ENTRIES);
    EXPECT_TRUE(big.allow_at(a, t0 + 2s)) << "after the sweep there is room again";
}

TEST(KivAdapter, BeforeInit) {
    auto rt = *rt::Runtime::create("kiv-test", 1);
    auto a = *KivAdapter::create(base_config());
    EXPECT_EQ(a->name(), "kiv");
    auto r = rt->block_on(a->on_batch(batch_of(0, {"{}"})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "connection error: not connected");
    EXPECT_FALSE(rt->block_on(a->is_healthy()));
    auto p = rt->block_on(a->poll_shard(0, std::nullopt, 10));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->events.empty());
    EXPECT_FALSE(p->next_id);
}

TEST(KivAdapter, ExchangeOverIpv4AndIpv6) {
    for (bool v6 : {false, true}) {
        auto c = connect({.v6 = v6});
        ASSERT_TRUE(c.initiator->initialized() && c.responder->initialized());
        EXPECT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(0, numbered(3)))));
        auto got = c.drain(*c.responder, 0, 3);
        ASSERT_EQ(got.size(), 3u) << (v6 ? "::1" : "127.0.0.1");
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(got[k].raw.view(), numbered(3)[k]);
            EXPECT_EQ(got[k].id, "0:" + std::to_string(k));
            EXPECT_EQ(got[k].insertion_ts, 0u);
        }
        // And back the other way.
        EXPECT_TRUE(c.rt->block_on(c.responder->on_batch(batch_of(0, {"{\"back\":1}"}))));
        EXPECT_EQ(c.drain(*c.initiator, 0, 1).size(), 1u);
        EXPECT_TRUE(c.rt->block_on(c.initiator->is_healthy()));
        EXPECT_TRUE(c.rt->block_on(c.initiator->init())) << "a second init does nothing";
    }
}

TEST(KivAdapter, PackingShardFoldingAndPolling) {
    auto c = connect({.num_shards = 4});
    // 3000 events of 10 bytes: five packets of 579 and one of 105, sequences 0..5, on stream 6.
    std::vector<std::string> ten(3000, "0123456789");
    ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(6, ten))));
    auto got = c.drain(*c.responder, 2, 3000);
    ASSERT_EQ(got.size(), 3000u) << "stream 6 folds into shard 2 of 4";
    std::map<std::uint64_t, std::size_t> per_packet;
    for (const auto& e : got) {
        ++per_packet[e.insertion_ts];
        EXPECT_EQ(e.shard_id, 2);
    }
    EXPECT_EQ(per_packet, (std::map<std::uint64_t, std::size_t>{{0, 579}, {1, 579}, {2, 579}, {3, 579}, {4, 579},
                                                                 {5, 105}}));

    // Empty events: 2028 fit one packet, the 2029th starts the next.
    ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(1, std::vector<std::string>(2029, "")))));
    auto empties = c.drain(*c.responder, 1, 2029);
    ASSERT_EQ(empties.size(), 2029u);
    EXPECT_EQ(empties[2027].id, "0:2027");
    EXPECT_EQ(empties[2028].id, "1:0");

    // Limit 1 of two: one event, its id as next_id, more to come; the start position is not a filter.
    // The marker on stream 7 (also shard 3) goes behind both events, and an event on stream 8
    // (shard 0) last: once the responder has made stream 8, every datagram before it has been
    // handled whole, so both packets of shard 3 are queued.
    ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(3, {"{\"a\":1}", "{\"b\":2}"}))));
    ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(7, {"{\"marker\":1}"}))));
    ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(8, {"{}"}))));
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!c.responder->session()->streams().contains(8) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(c.responder->session()->streams().contains(8));
    auto one = c.rt->block_on(c.responder->poll_shard(3, std::string("99:0"), 1));
    ASSERT_TRUE(one);
    ASSERT_EQ(one->events.size(), 1u);
    EXPECT_EQ(one->events[0].raw.view(), "{\"a\":1}");
    EXPECT_EQ(one->next_id, "0:0");
    EXPECT_TRUE(one->has_more);
    // Given back, it comes first again; then the rest of the packet the limit cut, then the next.
    // A poll for nothing takes nothing but still says what waits.
    c.responder->give_back(3, std::move(one->events));
    auto none = c.rt->block_on(c.responder->poll_shard(3, std::nullopt, 0));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->events.empty());
    EXPECT_FALSE(none->next_id);
    EXPECT_TRUE(none->has_more);
    auto rest = c.rt->block_on(c.responder->poll_shard(3, std::nullopt, 10));
    ASSERT_TRUE(rest);
    std::vector<std::string> texts;
    for (const auto& e : rest->events) texts.push_back(e.raw.to_string());
    EXPECT_EQ(texts, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"marker\":1}"}));
    EXPECT_EQ(rest->next_id, "0:0") << "the marker's own stream starts at 0";
    EXPECT_FALSE(rest->has_more);

    // An event that cannot fit a packet is left out alone: its neighbours share one packet, and a
    // batch of nothing else sends nothing.
    EXPECT_EQ(c.initiator->max_event_size(), 8108u);
    ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(9, {std::string(8109, 'x')}))));
    EXPECT_FALSE(c.initiator->session()->streams().contains(9));
    ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(5, {"{}", std::string(8109, 'x'), "[]"}))));
    ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(5, {std::string(8108, 'x')})))) << "8108 still fits";
    auto near = c.drain(*c.responder, 1, 3);
    ASSERT_EQ(near.size(), 3u);
    EXPECT_EQ(near[0].raw.view(), "{}");
    EXPECT_EQ(near[1].raw.view(), "[]");
    EXPECT_EQ(near[1].id, "0:1");
    EXPECT_EQ(near[2].raw.size(), 8108u);
    EXPECT_EQ(c.responder->drops().length.load(), 0u) << "no undeliverable datagram";
}

TEST(KivAdapter, DuplicatesAndReorderDeliverEveryEventOnce) {
    auto c = connect({.reliability = KivReliability::Full, .relay = true, .seed = 7});
    c.relay->set_faults({.drop = 0, .duplicate = 0.3, .reorder = 0.3});
    std::multiset<std::string> sent, received;
    for (int b = 0; b < 40; ++b) {
        auto evs = numbered(5, static_cast<std::size_t>(b) * 5);
        sent.insert(evs.begin(), evs.end());
        ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(0, evs))));
        std::this_thread::sleep_for(1ms);  // paced: the kernel buffers are not the subject here
    }
    for (auto& e : c.drain(*c.responder, 0, sent.size())) received.insert(e.raw.to_string());
    // Copies may still be on their way. With the faults off, a first mark lets out a datagram the
    // relay holds back (it follows the next one), and everything lands ahead of a second mark.
    c.relay->set_faults({});
    for (const char* mark : {"{\"mark\":1}", "{\"mark\":2}"}) {
        ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(0, {mark}))));
    }
    for (auto& e : c.drain_through(*c.responder, 0, "{\"mark\":2}")) received.insert(e.raw.to_string());
    ASSERT_EQ(received.count("{\"mark\":2}"), 1u);
    EXPECT_EQ(received.count("{\"mark\":1}"), 1u);
    received.erase("{\"mark\":1}");
    received.erase("{\"mark\":2}");
    EXPECT_EQ(received, sent);
    EXPECT_GT(c.responder->drops().replay.load(), 0u) << "duplicates were refused";
}

// A reliable stream here resends nothing (no acknowledgements yet): what it promises is that what
// gets through comes once and in order, and that every sequence it never got is stepped over and
// counted (skipped, or still missing in its window) rather than stalling the stream.
TEST(KivAdapter, ReliableStreamKeepsDeliveringAfterLossAndBlackout) {
    auto c = connect({.reliability = KivReliability::Full, .relay = true, .seed = 3});
    constexpr std::uint64_t kNumbered = 200;
    // One packet per batch, so event k travels as sequence k. Losses leave gaps the reliable stream
    // must step over.
    c.relay->set_faults({.drop = 0.2});
    for (std::uint64_t b = 0; b < kNumbered; ++b) {
        ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(0, numbered(1, b)))));
        std::this_thread::sleep_for(1ms);
    }
    c.relay->set_faults({});
    // A blackout longer than the replay window: heartbeats and data both resume afterwards. Each
    // event waits for the relay to have read a datagram, so no socket buffer overflows on the way:
    // the relay's losses are the only ones.
    c.relay->blackout(1500);
    std::uint64_t lost_sent = 0;
    while (c.relay->blackout_left() > 0) {
        const std::uint64_t read = c.relay->counters(kiv::test::FaultRelay::AtoB).received;
        ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(0, {"{\"lost\":true}"}))));
        ++lost_sent;
        const auto bound = std::chrono::steady_clock::now() + 30s;
        while (c.relay->counters(kiv::test::FaultRelay::AtoB).received == read) {
            ASSERT_LT(std::chrono::steady_clock::now(), bound) << "the relay stopped reading";
            std::this_thread::sleep_for(50us);
        }
    }
    const std::uint64_t after_seq = kNumbered + lost_sent;
    ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(0, {"{\"after\":1}"}))));
    // Whatever got through of the blackout arrives ahead of "after", however late: the path keeps
    // order. Nothing may come between "after" and an end mark sent behind it.
    std::vector<StoredEvent> got = c.drain_through(*c.responder, 0, "{\"after\":1}");
    ASSERT_TRUE(!got.empty() && got.back().raw.view() == "{\"after\":1}")
        << got.size() << " events in 30 s, \"after\" not last among them";
    ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(0, {"{\"end\":1}"}))));
    for (auto& e : c.drain_through(*c.responder, 0, "{\"end\":1}")) got.push_back(std::move(e));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2].raw.view(), "{\"after\":1}") << "something came after it";
    EXPECT_EQ(got[got.size() - 2].insertion_ts, after_seq);
    EXPECT_EQ(got.back().raw.view(), "{\"end\":1}");

    // Before "after": numbered events, then what got through of the blackout, each once, in the
    // order sent, with its own sequence. The blackout dropped the first datagrams after it began, so
    // what got through of its events is their tail.
    std::uint64_t numbered_got = 0, lost_got = 0;
    std::optional<std::uint64_t> prev, first_lost;
    for (std::size_t i = 0; i + 2 < got.size(); ++i) {
        const StoredEvent& e = got[i];
        const std::uint64_t seq = e.insertion_ts;
        EXPECT_TRUE(!prev || seq > *prev) << "sequence " << seq << " after " << *prev;
        prev = seq;
        if (seq < kNumbered) {
            EXPECT_EQ(e.raw.view(), numbered(1, seq)[0]) << "sequence " << seq;
            ++numbered_got;
        } else {
            EXPECT_EQ(e.raw.view(), "{\"lost\":true}") << "sequence " << seq;
            EXPECT_LT(seq, after_seq);
            if (lost_got++ == 0) first_lost = seq;
        }
    }
    if (first_lost) {
        EXPECT_EQ(*first_lost, after_seq - lost_got) << "not the blackout's tail";
    }
    EXPECT_LT(lost_got, lost_sent) << "the blackout dropped none of its events";
    // The counts: of the sequences up to the end mark, the stream delivered exactly those it
    // accepted (below its window all but those it skipped, in its window those it marked), and what
    // it lacks, the relay dropped (its count also holds the heartbeats it dropped).
    const auto [next_expected, skipped, window] =
        c.responder->session()->get_or_create_stream(0, [](StreamState& st) {
            return st.with_mode([](ReliabilityMode& m) {
                const auto& r = dynamic_cast<const ReliableStream&>(m);
                return std::tuple{r.next_expected(), r.skipped(), r.received()};
            });
        });
    const std::uint64_t delivered = numbered_got + lost_got + 2;  // with "after" and the end mark
    const std::uint64_t sequences = after_seq + 2;
    EXPECT_EQ(delivered, next_expected - skipped + static_cast<std::uint64_t>(std::popcount(window)))
        << numbered_got << " numbered and " << lost_got << " of " << lost_sent
        << " blackout events delivered; the stream expects " << next_expected << " next and skipped " << skipped;
    EXPECT_GE(c.relay->counters(kiv::test::FaultRelay::AtoB).dropped, sequences - delivered);
    EXPECT_EQ(c.responder->drops().reliability.load(), 0u);
    c.responder->session()->touch_at(1);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (c.responder->session()->last_activity_ns() == 1 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(c.responder->session()->last_activity_ns(), 1u) << "heartbeats still verify";
}

TEST(KivAdapter, HealthTurnsFalseOnSilenceAndStaysFalse) {
    auto c = connect({.heartbeat = 10ms, .session_timeout = 300ms});
    EXPECT_TRUE(c.rt->block_on(c.responder->is_healthy()));
    // The initiator goes silent: no heartbeats, no batches.
    ASSERT_TRUE(c.rt->block_on(c.initiator->shutdown()));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (c.rt->block_on(c.responder->is_healthy()) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(c.rt->block_on(c.responder->is_healthy()));
    // Traffic resumes (the initiator still holds its session): health stays false.
    ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(0, {"{}"}))));
    EXPECT_EQ(c.drain(*c.responder, 0, 1).size(), 1u);
    EXPECT_FALSE(c.rt->block_on(c.responder->is_healthy()));
}

TEST(KivAdapter, GarbageBeforeTheReplyDoesNotEndTheHandshake) {
    auto rt = *rt::Runtime::create("kiv-test", 2);
    const auto kp = StaticKeypair::generate();
    KivAdapterConfig r = base_config();
    r.role = KivRole::Responder;
    r.static_keypair = kp;
    r.bind_addr = free_addr(false);
    r.handshake_retries = 1;
    auto responder = *KivAdapter::create(std::move(r));
    auto waiting = rt->spawn(responder->init());
    const auto bound_by = std::chrono::steady_clock::now() + 10s;
    while (!responder->socket() && std::chrono::steady_clock::now() < bound_by) std::this_thread::sleep_for(1ms);
    // Three stray handshake packets from one source, then the real initiator.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    PacketBuilder wrap{Key{}};
    std::vector<std::uint8_t> junk(48, 0xAB);
    Bytes stray = wrap.build_handshake(junk);
    for (int k = 0; k < 3; ++k) {
        ::sendto(fd, stray.data(), stray.size(), 0, responder->config().bind_addr.data(),
                 responder->config().bind_addr.size());
    }
    ::close(fd);
    KivAdapterConfig i = base_config();
    i.peer_addr = responder->config().bind_addr;
    i.peer_static_pubkey = kp.public_key;
    auto initiator = *KivAdapter::create(std::move(i));
    EXPECT_TRUE(rt->block_on(initiator->init()));
    auto rr = rt->block_on(waiting.join());
    EXPECT_TRUE(rr && *rr);
    (void)rt->block_on(initiator->shutdown());
    (void)rt->block_on(responder->shutdown());
}

TEST(KivAdapter, HandshakeAttemptsFollowTheRetryCount) {
    auto rt = *rt::Runtime::create("kiv-test", 2);
    for (std::size_t retries : {0u, 3u}) {
        // A peer that reads and never answers.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto any = *SocketAddr::parse(kiv::transport::testing::loopback_any());
        ASSERT_EQ(::bind(fd, any.data(), any.size()), 0);
        KivAdapterConfig i = base_config();
        i.peer_addr = kiv::transport::testing::local_addr_of(fd);
        i.peer_static_pubkey = StaticKeypair::generate().public_key;
        i.handshake_timeout = 30ms;
        i.handshake_retries = retries;
        auto a = *KivAdapter::create(std::move(i));
        auto r = rt->block_on(a->init());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "connection error: handshake timeout");
        EXPECT_FALSE(a->initialized());
        std::size_t seen = 0;
        std::uint8_t buf[256];
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            EXPECT_NE(buf[hdr::FLAGS] & FLAG_HANDSHAKE, 0);
            ++seen;
        }
        EXPECT_EQ(seen, retries == 0 ? 1u : retries) << "retries " << retries;
        ::close(fd);
    }
}

TEST(KivAdapter, ReceiverRefusalsAreCounted) {
    auto c = connect({.reliability = KivReliability::Full, .heartbeat = 10s});
    auto& drops = c.responder->drops();
    auto wait_for = [](const std::atomic<std::uint64_t>& counter, std::uint64_t value) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (counter.load() < value && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        return counter.load() >= value;
    };
    const SocketAddr to = c.responder->config().bind_addr;
    auto send_raw = [&](const Bytes& d) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::sendto(fd, d.data(), d.size(), 0, to.data(), to.size());
        ::close(fd);
    };

    // A genuine heartbeat, but from another address than the peer's.
    const std::uint64_t hb_before = drops.heartbeat.load();
    send_raw(c.initiator->session()->build_heartbeat());
    EXPECT_TRUE(wait_for(drops.heartbeat, hb_before + 1));

    // Not a packet; a packet of another session.
    send_raw(Bytes::copy_from(std::string_view("hello")));
    EXPECT_TRUE(wait_for(drops.parse, 1));
    SessionKeys other;
    other.session_id = c.initiator->session()->session_id() + 1;
    auto stranger = KivSession::create(std::move(other), to, 1, false);
    std::vector<Bytes> one = {Bytes::copy_from(std::string_view("{}"))};
    send_raw(stranger->pool().get().build(0, 0, one, 0));
    EXPECT_TRUE(wait_for(drops.session, 1));

    // Two different packets with one sequence on a reliable stream: the second is refused, its
    // events dropped, yet it still counts as a sign of life.
    auto s = c.initiator->session();
    auto sock = c.initiator->socket();
    Bytes first = s->pool().get().build(9, 0, one, FLAG_RELIABLE);
    ASSERT_TRUE(c.rt->block_on(sock->send_to(first.span(), s->peer_addr())));
    EXPECT_EQ(c.drain(*c.responder, 0, 1).size(), 1u);
    c.responder->session()->touch_at(1);
    Bytes again = s->pool().get().build(9, 0, one, FLAG_RELIABLE);
    ASSERT_TRUE(c.rt->block_on(sock->send_to(again.span(), s->peer_addr())));
    EXPECT_TRUE(wait_for(drops.reliability, 1));
    EXPECT_GT(c.responder->session()->last_activity_ns(), 1u);
    EXPECT_TRUE(c.drain(*c.responder, 0, 1, 0s).empty());
}

TEST(KivAdapter, ReleasedWithoutShutdownStopsSending) {
    auto c = connect({.heartbeat = 10ms});
    auto rs = c.responder->session();
    ASSERT_TRUE(heard(*rs, 2s)) << "heartbeats arrive while the initiator lives";
    // Besides the adapter, only its tasks hold its socket: once this is its last holder, nothing of
    // the released adapter can send any more.
    const std::shared_ptr<KivSocket> sock = c.initiator->socket();
    ASSERT_TRUE(sock);
    c.initiator.reset();  // as a bus that fails after init releases its adapter
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (sock.use_count() > 1 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sock.use_count(), 1) << "the released adapter's tasks still run";
    // A heartbeat sent before that may still be on its way, ahead of a datagram sent now on the same
    // socket; that one the responder refuses without counting it as a sign of life.
    const std::uint64_t refused = c.responder->drops().parse.load();
    const Bytes junk = Bytes::copy_from(std::string_view("not a packet"));
    ASSERT_TRUE(c.rt->block_on(sock->send_to(junk.span(), c.responder->config().bind_addr)));
    while (c.responder->drops().parse.load() == refused && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(c.responder->drops().parse.load(), refused);
    EXPECT_FALSE(heard(*rs, 1s)) << "no heartbeat after release";
}

TEST(KivAdapter, NothingIsQueuedAfterShutdown) {
    auto c = connect({});
    ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(0, {"{\"before\":1}"}))));
    ASSERT_EQ(c.drain(*c.responder, 0, 1).size(), 1u);
    ASSERT_TRUE(c.rt->block_on(c.responder->shutdown()));
    ASSERT_TRUE(c.rt->block_on(c.initiator->on_batch(batch_of(0, {"{\"after\":1}"}))));
    std::this_thread::sleep_for(50ms);  // delivery takes well under a millisecond
    auto p = c.rt->block_on(c.responder->poll_shard(0, std::nullopt, 10));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->events.empty());
}

namespace {

std::uint64_t rounds_given_up(const KivAdapter& a) { return a.loops().rounds_given_up.load(); }

// The size of a heartbeat's one allocation, its buffer: each size is failed in turn around a
// heartbeat built here, on a session of the test's own, before any runtime runs.
std::size_t heartbeat_size() {
    SessionKeys keys;
    auto s = KivSession::create(std::move(keys), *SocketAddr::parse("127.0.0.1:9"), 1, false);
    (void)s->build_heartbeat();  // this thread's builder is made
    for (std::size_t n = 1; n <= 1024; ++n) {
        kiv::test::fail_sized(n, n);
        try {
            (void)s->build_heartbeat();
        } catch (const std::bad_alloc&) {
            return n;
        }
    }
    kiv::test::fail_sized(0, 0);
    return 0;
}

}  // namespace

// A heartbeat that cannot be made (out of memory) is given up and counted, and the next ones still
// go out: the peer would otherwise take us for dead. Either end's heartbeat may take the failure.
TEST(KivAdapter, HeartbeatsGoOnAfterOneFails) {
    const std::size_t size = heartbeat_size();
    ASSERT_NE(size, 0u) << "no size failed a heartbeat";
    auto c = connect({.heartbeat = 10ms});
    auto is = c.initiator->session();
    auto rs = c.responder->session();
    ASSERT_TRUE(heard(*is, 10s) && heard(*rs, 10s));
    const std::uint64_t failed = kiv::test::allocations_failed();
    kiv::test::fail_sized(size, size);
    ASSERT_TRUE(eventually([] { return !kiv::test::sized_failure_armed(); })) << "no heartbeat was built";
    EXPECT_EQ(kiv::test::allocations_failed(), failed + 1);
    EXPECT_TRUE(eventually([&] { return rounds_given_up(*c.initiator) + rounds_given_up(*c.responder) == 1; }))
        << "the failure was not a heartbeat's: " << rounds_given_up(*c.initiator) << " + "
        << rounds_given_up(*c.responder) << " rounds given up";
    EXPECT_TRUE(heard(*rs, 10s)) << "the initiator's heartbeats stopped";
    EXPECT_TRUE(heard(*is, 10s)) << "the responder's heartbeats stopped";
}
