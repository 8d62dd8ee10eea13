#pragma once
// Point-to-point adapter pairs on loopback for the tests: configurations, a connected
// initiator and responder (optionally through the fault relay), and polling helpers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapter/kiv/kiv_adapter.hpp"
#include "runtime/runtime.hpp"
#include "support/fault_relay.hpp"
#include "transport/support/loopback.hpp"

namespace kiv::transport::test {

using namespace std::chrono_literals;


inline Secret<32> psk_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> k;
    k.fill(fill);
    return Secret<32>(std::span<const std::uint8_t, 32>(k));
}

// The responder must be bound where the initiator already expects it.
inline SocketAddr free_addr(bool v6) { return testing::free_udp_addr(v6); }

inline KivAdapterConfig base_config() {
    KivAdapterConfig c;
    c.bind_addr = *SocketAddr::parse(testing::loopback_any());
    c.peer_addr = *SocketAddr::parse("127.0.0.1:9");
    c.psk = psk_of(4);
    c.peer_static_pubkey = std::array<std::uint8_t, 32>{};
    c.socket_recv_buffer = 4 << 20;
    c.socket_send_buffer = 4 << 20;
    return c;
}

inline Batch batch_of(std::uint16_t shard, std::vector<std::string> events) {
    Batch b;
    b.shard_id = shard;
    for (auto& e : events) b.events.push_back(InternalEvent{Bytes::copy_from(e), 0, shard});
    return b;
}

struct Connected {
    std::shared_ptr<rt::Runtime> rt;
    std::unique_ptr<KivAdapter> initiator, responder;
    std::unique_ptr<kiv::test::FaultRelay> relay;

    Connected() = default;
    Connected(Connected&&) = default;
    ~Connected() {
        for (auto* a : {initiator.get(), responder.get()}) {
            if (a) (void)rt->block_on(a->shutdown());
        }
    }

    // Polls the shard until `want` events came or `deadline` passed; polls at least once, so a
    // deadline of 0 takes what is queued now.
    std::vector<StoredEvent> drain(KivAdapter& a, std::uint16_t shard, std::size_t want,
                                   std::chrono::seconds deadline = 10s) {
        std::vector<StoredEvent> got;
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            auto r = rt->block_on(a.poll_shard(shard, std::nullopt, 10000));
            if (r) {
                for (auto& e : r->events) got.push_back(std::move(e));
            }
            if (got.size() >= want || std::chrono::steady_clock::now() >= end) return got;
            if (!r || r->events.empty()) std::this_thread::sleep_for(2ms);
        }
    }

    // Polls the shard until an event `mark` came (or a 30 s bound passed, a safety net): every
    // event polled, in order; the mark is last unless something came behind it in the same poll.
    std::vector<StoredEvent> drain_through(KivAdapter& a, std::uint16_t shard, std::string_view mark) {
        std::vector<StoredEvent> got;
        const auto end = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            auto r = rt->block_on(a.poll_shard(shard, std::nullopt, 10000));
            bool seen = false;
            if (r) {
                for (auto& e : r->events) {
                    seen = seen || e.raw.view() == mark;
                    got.push_back(std::move(e));
                }
            }
            if (seen || std::chrono::steady_clock::now() >= end) return got;
            if (!r || r->events.empty()) std::this_thread::sleep_for(2ms);
        }
    }
};

struct PairOptions {
    bool v6 = false;
    KivReliability reliability = KivReliability::None;
    std::uint16_t num_shards = 1;
    bool relay = false;
    std::uint64_t seed = 1;
    std::chrono::nanoseconds heartbeat = 50ms;
    std::chrono::nanoseconds session_timeout = 20s;
};

inline Connected connect(const PairOptions& o) {
    Connected c;
    c.rt = *rt::Runtime::create("kiv-test", 3);
    const auto kp = StaticKeypair::generate();
    KivAdapterConfig r = base_config();
    r.role = KivRole::Responder;
    r.static_keypair = kp;
    r.peer_static_pubkey.reset();
    r.bind_addr = free_addr(o.v6);
    KivAdapterConfig i = base_config();
    i.bind_addr = *SocketAddr::parse(testing::loopback_any(o.v6));
    i.peer_addr = r.bind_addr;
    i.peer_static_pubkey = kp.public_key;
    for (auto* cfg : {&r, &i}) {
        cfg->reliability = o.reliability;
        cfg->num_shards = o.num_shards;
        cfg->heartbeat_interval = o.heartbeat;
        cfg->session_timeout = o.session_timeout;
    }
    if (o.relay) {
        c.relay = std::make_unique<kiv::test::FaultRelay>(r.bind_addr, o.seed);
        c.relay->pass_handshakes(true);  // sessions form whatever the faults
        i.peer_addr = c.relay->front();
    }
    c.responder = *KivAdapter::create(std::move(r));
    c.initiator = *KivAdapter::create(std::move(i));
    auto waiting = c.rt->spawn(c.responder->init());
    // The first handshake message must not arrive before the responder has bound its socket.
    const auto bound_by = std::chrono::steady_clock::now() + 10s;
    while (!c.responder->socket() && std::chrono::steady_clock::now() < bound_by) std::this_thread::sleep_for(1ms);
    auto ri = c.rt->block_on(c.initiator->init());
    EXPECT_TRUE(ri) << (ri ? "" : ri.error().display());
    auto rr = c.rt->block_on(waiting.join());
    EXPECT_TRUE(rr && *rr) << "responder init";
    return c;
}

// Polls `cond` until it holds or 10 s have passed.
template <class F>
bool eventually(F cond) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return cond();
}

// Whether a heartbeat (or anything else of the peer's) lands in `session` within `wait`.
inline bool heard(KivSession& session, std::chrono::milliseconds wait) {
    session.touch_at(1);
    const auto end = std::chrono::steady_clock::now() + wait;
    while (session.last_activity_ns() == 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return session.last_activity_ns() != 1;
}

inline std::vector<std::string> numbered(std::size_t n, std::size_t from = 0) {
    std::vector<std::string> out;
    for (std::size_t k = from; k < from + n; ++k) out.push_back("{\"n\":" + std::to_string(k) + "}");
    return out;
}


}  // namespace kiv::transport::test
