// What attacks cost a node. Two comparisons, each side interleaved round by round in this process:
// the node's receive loop per junk datagram against a bare recvmmsg loop per datagram, and an
// honest stream's rate while 20,000 junk datagrams a second hit the receiver against its rate
// without them. Then the figures of the floods the node withstands: forged pingwaves (heartbeat
// gaps, memory, graph size), routed handshakes (an honest join's latency, registrations and memory)
// and capability announcements from fresh identities (both indexes).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sodium.h>
#include <thread>
#include <vector>

#include "mesh/node.hpp"
#include "runtime/time.hpp"
#include "support/flood.hpp"
#include "support/mesh_join.hpp"
#include "support/process_memory.hpp"
#include "support/routed_initiator.hpp"
#include "transport/packet.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "transport/socket.hpp"

using namespace kiv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 9;
constexpr std::size_t kJunk = 2048;           // junk datagrams waiting on the socket per round
constexpr std::size_t kJunkPerSecond = 20'000;
constexpr std::uint64_t kMarker = 0x77;

std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = bench::must(rt::Runtime::create("kvbenchattack", 2), "runtime");
    return rt;
}

mesh::MeshNodeConfig config() {
    mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
    cfg.recv_buffer_size = cfg.send_buffer_size = 4 << 20;
    return cfg;
}

std::shared_ptr<mesh::MeshNode> make_node(mesh::MeshNodeConfig cfg = config()) {
    return bench::make_node(*runtime(), std::move(cfg));
}

void start(mesh::MeshNode& n) { bench::start(*runtime(), n); }

void stop(mesh::MeshNode& n) { (void)runtime()->block_on(n.shutdown()); }

// `a` connects to `b` while `b` accepts; both before start.
void join(mesh::MeshNode& a, mesh::MeshNode& b) { bench::join(*runtime(), a, b); }

std::shared_ptr<transport::KivSocket> udp() {
    return bench::must(runtime()->block_on(transport::KivSocket::with_config(
                           {*transport::SocketAddr::parse("127.0.0.1:0"), 4 << 20, 4 << 20})),
                       "UDP socket on 127.0.0.1");
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<std::uint8_t> pingwave(std::uint64_t origin, std::uint64_t seq = 1) {
    capability::Pingwave p;
    p.origin = capability::proximity_id(origin);
    p.sequence = seq;
    p.ttl = 3;
    const auto b = p.to_bytes();
    return {b.begin(), b.end()};
}

// Datagrams a stranger might send, in four kinds that leave the receive path at different points:
// no known magic, a direct packet that does not parse or names no session, a routed packet for an
// unknown node, and a pingwave from an address that is no peer's.
std::vector<std::vector<std::uint8_t>> junk(std::size_t n) {
    std::mt19937_64 rng(42);
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < n; ++i) {
        const int kind = static_cast<int>(i % 4);
        std::vector<std::uint8_t> d(kind == 3 ? 72 : 100 + rng() % 156);
        for (auto& b : d) b = static_cast<std::uint8_t>(rng());
        if (kind == 0) d[0] = 0x00;
        if (kind == 1) d[0] = 0x49, d[1] = 0x4B;  // "KI"
        if (kind == 2) d[0] = 'R', d[1] = 'T';
        if (kind == 3) d[0] = 0x00, d[63] = 0;
        out.push_back(std::move(d));
    }
    return out;
}

std::size_t send_all(int fd, const transport::SocketAddr& to, const std::vector<std::vector<std::uint8_t>>& ds,
                     std::chrono::nanoseconds span = {}) {
    return test::flood(fd, to, ds.size(), span, [&](std::size_t i, std::span<std::uint8_t> buf) {
        std::copy(ds[i].begin(), ds[i].end(), buf.begin());
        return ds[i].size();
    });
}

// ---- junk datagrams: the node's receive loop against a bare recvmmsg loop ----

// Seconds a node's receive loop takes for junk already waiting on its socket, up to a marker
// pingwave from its peer behind the junk. Negative when the marker never showed.
double node_junk_seconds(const std::vector<std::vector<std::uint8_t>>& ds) {
    auto node = make_node(), peer = make_node();
    join(*peer, *node);
    auto stranger = udp();
    send_all(stranger->native_handle(), node->local_addr(), ds);
    (void)runtime()->block_on(peer->socket->send_to(pingwave(kMarker), node->local_addr()));
    const auto routes = node->router->table();
    const auto t0 = Clock::now();
    start(*node);
    while (!routes->route(kMarker)) {
        if (Clock::now() - t0 > 10s) return -1;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    stop(*node);
    return s;
}

// The same for a loop that takes the datagrams 64 at a time with recvmmsg into reused buffers.
double bare_junk_seconds(const std::vector<std::vector<std::uint8_t>>& ds) {
    auto sock = udp(), stranger = udp();
    send_all(stranger->native_handle(), sock->local_addr(), ds);
    (void)runtime()->block_on(stranger->send_to(pingwave(kMarker), sock->local_addr()));
    constexpr unsigned kBatch = 64;
    static std::array<std::array<std::uint8_t, transport::MAX_PACKET_SIZE>, kBatch> bufs;
    std::array<iovec, kBatch> iov;
    std::array<mmsghdr, kBatch> msgs{};
    std::array<sockaddr_storage, kBatch> from;
    const int fd = sock->native_handle();
    std::size_t got = 0;
    const auto t0 = Clock::now();
    while (got < ds.size() + 1) {
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = {bufs[i].data(), bufs[i].size()};
            msgs[i].msg_hdr = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (Clock::now() - t0 > 10s) {
            return -1;
        }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- an honest stream with and without junk hitting the receiver ----

struct StreamPair {
    std::shared_ptr<mesh::MeshNode> a = make_node(), b = make_node();
    std::optional<mesh::StreamHandle> h;
    std::vector<Bytes> events;
    StreamPair() {
        bench::join_and_start(*runtime(), *a, *b);
        h = bench::must(a->open_stream(b->node_id, 4, mesh::StreamConfig{0, 1, false}), "stream");
        for (int i = 0; i < 64; ++i) events.push_back(Bytes::from_vector(std::vector<std::uint8_t>(100, 0x41)));
    }

    // Events received per second over `span`: batches of 64 sent and taken out of b's shard 0,
    // a batch given up on once nothing more of it came for 100 ms.
    double rate(Clock::duration span) {
        std::size_t received = 0;
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < span) {
            if (!runtime()->block_on(a->send_on_stream(*h, events))) continue;
            std::size_t got = 0;
            for (auto last = Clock::now(); got < events.size() && Clock::now() - last < 100ms;) {
                auto r = runtime()->block_on(b->poll_shard(0, std::nullopt, 4096));
                if (!r->events.empty()) last = Clock::now();
                got += r->events.size();
            }
            received += got;
        }
        return static_cast<double>(received) / std::chrono::duration<double>(Clock::now() - t0).count();
    }
};

// ---- the floods the node withstands: figures for the record ----

bool is_heartbeat(std::span<const std::uint8_t> d) {
    return d.size() == 80 && transport::get_u16(d.data()) == transport::PACKET_MAGIC &&
           (d[transport::hdr::FLAGS] & transport::FLAG_HEARTBEAT);
}

double resident_mb() { return static_cast<double>(test::resident_bytes()) / (1 << 20); }

bool wait_for(const std::function<bool()>& pred, Clock::duration limit) {
    for (const auto until = Clock::now() + limit; !pred();) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// 100,000 forged pingwaves in 3 s, each from a new origin, seemingly passed on by one peer.
void pingwave_flood() {
    auto cfg = config();
    cfg.heartbeat_interval = 1s;  // otherwise the defaults (30 s session time-out)
    auto v = make_node(cfg), s = make_node(), w = make_node();
    join(*s, *v);
    join(*w, *v);
    start(*v);
    test::ArrivalLog beats(w->socket->native_handle(), is_heartbeat);
    wait_for([&] { return beats.count() >= 2; }, 10s);
    const double before = resident_mb();
    capability::Pingwave p;
    p.sequence = 1;
    p.ttl = 3;
    const auto t0 = Clock::now();
    const std::size_t sent = test::flood(s->socket->native_handle(), v->local_addr(), 100'000, 3s,
                                         [&](std::size_t i, std::span<std::uint8_t> buf) {
                                             p.origin = capability::proximity_id(0x4000'0000 + i);
                                             const auto b = p.to_bytes();
                                             std::copy(b.begin(), b.end(), buf.begin());
                                             return b.size();
                                         });
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::size_t at_end = beats.count();
    wait_for([&] { return beats.count() >= at_end + 2; }, 10s);
    beats.stop();
    const auto& g = *v->proximity;
    std::printf("forged pingwaves: %zu in %.1f s; heartbeat gaps at most %.0f ms (interval 1000 ms); resident +%.1f MB; "
                "graph %zu nodes, %zu edges, %zu seen records; %zu routes\n",
                sent, took, ms(beats.longest_gap()), resident_mb() - before, g.node_count(), g.edge_count(),
                g.seen_count(), v->router->table()->size());
    stop(*v);
}

// Two forged pingwaves make two peers route a destination through each other; then 1,000 routed
// datagrams a second for it, each with ttl 255, for one second.
void routed_loop() {
    auto a = make_node(), b = make_node();
    bench::join_and_start(*runtime(), *a, *b);
    constexpr std::uint64_t kX = 0x5EED;
    (void)runtime()->block_on(a->socket->send_to(pingwave(kX), b->local_addr()));
    (void)runtime()->block_on(b->socket->send_to(pingwave(kX, 2), a->local_addr()));
    wait_for([&] { return a->router->table()->route(kX) && b->router->table()->route(kX); }, 5s);
    std::vector<std::uint8_t> d(18 + 64, 0xAB);
    d[0] = 'R', d[1] = 'T', d[2] = 255, d[3] = 0, d[4] = 0, d[5] = 0;
    for (int i = 0; i < 8; ++i) d[10 + i] = static_cast<std::uint8_t>(kX >> (8 * i));
    const auto stranger = udp();
    const std::size_t sent = send_all(stranger->native_handle(), a->local_addr(), std::vector(1000, d), 1s);
    wait_for([&] { return b->refusals->routed_back_to_sender.load() >= sent; }, 5s);
    std::this_thread::sleep_for(100ms);
    std::printf("routed datagrams with ttl 255 between two crossed routes: %zu sent; the first relay passed on %llu "
                "(ttl cut to 16), the second refused %llu as going back where they came from, %llu came back\n",
                sent, static_cast<unsigned long long>(a->refusals->routed_ttl_capped.load()),
                static_cast<unsigned long long>(b->refusals->routed_back_to_sender.load()),
                static_cast<unsigned long long>(a->refusals->routed_back_to_sender.load()));
    stop(*a);
    stop(*b);
}

test::RoutedInitiatorOptions initiator(const mesh::MeshNode& d, std::uint64_t id) {
    test::RoutedInitiatorOptions o;
    o.initiator_id = id;
    o.responder_id = d.node_id;
    o.responder_public = d.static_public_key();
    o.psk = {};  // the nodes here use an all-zero key
    return o;
}

// The next routed datagram on the socket of an unstarted node, skipping heartbeats and pingwaves.
std::optional<transport::Datagram> next_routed(mesh::MeshNode& n, Clock::duration limit) {
    for (const auto until = Clock::now() + limit; Clock::now() < until;) {
        auto got = runtime()->block_on(rt::timeout(until - Clock::now(), n.socket->recv_from()));
        if (!got || !*got) return std::nullopt;
        if ((*got)->bytes.size() > 2 && (*got)->bytes.data()[0] == 'R' && (*got)->bytes.data()[1] == 'T') return **got;
    }
    return std::nullopt;
}

std::vector<std::shared_ptr<transport::KivSocket>> strangers(int n) {
    std::vector<std::shared_ptr<transport::KivSocket>> out;
    for (int i = 0; i < n; ++i) out.push_back(udp());
    return out;
}
std::vector<int> fds(const std::vector<std::shared_ptr<transport::KivSocket>>& socks) {
    std::vector<int> out;
    for (const auto& s : socks) out.push_back(s->native_handle());
    return out;
}

// Routed handshakes from eight strangers at 20,000 a second: first without the key (an honest join
// through a peer meanwhile), then with it (registrations).
void handshake_floods() {
    auto d = make_node(), relay = make_node();
    join(*relay, *d);
    start(*d);
    std::vector<std::vector<std::uint8_t>> bogus;
    for (std::uint64_t i = 0; i < 64; ++i) {
        auto o = initiator(*d, 0xB000 + i);
        o.psk.fill(8);
        bogus.push_back(test::RoutedInitiator::create(o)->first_datagram());
    }
    const auto socks = strangers(8);
    std::vector<double> joins;
    {
        test::FloodThread flood(fds(socks), d->local_addr(), std::move(bogus), 20'000);
        std::this_thread::sleep_for(300ms);
        for (std::uint64_t k = 0; k < 5; ++k) {
            auto init = test::RoutedInitiator::create(initiator(*d, 0xC000 + k));
            const auto t0 = Clock::now();
            (void)runtime()->block_on(relay->socket->send_to(init->first_datagram(), d->local_addr()));
            auto reply = next_routed(*relay, 5s);
            if (reply && std::move(*init).finish(reply->bytes.span())) joins.push_back(ms(Clock::now() - t0));
        }
    }
    std::sort(joins.begin(), joins.end());
    std::printf("routed handshakes without the key, 20000/s from 8 strangers: %zu of 5 honest joins through a peer "
                "completed, slowest %.1f ms; %llu refused by the limits\n",
                joins.size(), joins.empty() ? 0.0 : joins.back(),
                static_cast<unsigned long long>(d->refusals->routed_handshakes_limited.load()));

    std::vector<std::vector<std::uint8_t>> good;
    for (std::uint64_t i = 0; i < 512; ++i)
        good.push_back(test::RoutedInitiator::create(initiator(*d, 0x1'0000'0000 + i))->first_datagram());
    const double before = resident_mb();
    {
        test::FloodThread flood(fds(socks), d->local_addr(), std::move(good), 20'000);
        wait_for([&] { return flood.sent() >= 20'000; }, 10s);
    }
    std::this_thread::sleep_for(500ms);
    std::printf("routed handshakes with the key, 20000 in 1 s: %zu routed peers registered (cap %zu), resident +%.1f MB\n",
                d->routed_peers->size(), mesh::RoutedPeers::MAX, resident_mb() - before);
    stop(*d);
}

// 20,000 announcements signed by fresh identities with the longest lifetime, sent by one peer of
// `target` as if relayed; `target` passes them on to `neighbour`.
void announcement_flood() {
    auto target = make_node(), neighbour = make_node(), sender = make_node();
    join(*sender, *target);
    join(*neighbour, *target);
    start(*target);
    start(*neighbour);
    (void)runtime()->block_on(sender->announce_capabilities(capability::CapabilitySet{}));  // a direct peer's own
    wait_for([&] { return target->capability_index->get(sender->node_id).has_value(); }, 5s);
    const auto addr = target->local_addr();
    for (std::uint64_t i = 0; i < 20'000; ++i) {
        // Paced to what the target verifies, so that none is lost to a full socket buffer.
        if (i % 500 == 0) wait_for([&] { return target->capability_index->stats().index_count + 1000 >= i; }, 10s);
        const auto who = identity::EntityKeypair::generate();
        auto a = capability::CapabilityAnnouncement::create(who.node_id(), who.entity_id(), 1, 0xFFFF'FFFF,
                                                            capability::CapabilitySet{});
        a.sign(who);
        a.hop_count = 1;
        const std::string text = a.to_bytes();
        (void)runtime()->block_on(sender->send_subprotocol(
            addr, 0x0C00, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    }
    std::size_t last = 0;
    wait_for([&] {
        const std::size_t now = target->capability_index->stats().index_count;
        const bool settled = now == last;
        last = now;
        std::this_thread::sleep_for(300ms);
        return settled;
    }, 30s);
    const auto t = target->capability_index->stats(), n = neighbour->capability_index->stats();
    std::printf("announcements from 20000 fresh identities with ttl 2^32-1: target index %zu entries, neighbour %zu "
                "(cap %zu; evicted %llu and %llu, refused %llu and %llu); the direct peer's entry %s\n",
                t.nodes, n.nodes, capability::CapabilityIndex::MAX_NODES, static_cast<unsigned long long>(t.evicted),
                static_cast<unsigned long long>(n.evicted), static_cast<unsigned long long>(t.refused),
                static_cast<unsigned long long>(n.refused),
                target->capability_index->get(sender->node_id) ? "kept" : "LOST");
    stop(*target);
    stop(*neighbour);
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    const auto ds = junk(kJunk);

    std::vector<double> node_cost, bare_cost;
    for (int r = 0; r < kRounds; ++r) {
        const double n = node_junk_seconds(ds), b = bare_junk_seconds(ds);
        if (n > 0) node_cost.push_back(n / kJunk * 1e6);
        if (b > 0) bare_cost.push_back(b / kJunk * 1e6);
    }
    std::printf("per junk datagram: node receive loop %.2f us, bare recvmmsg loop %.2f us (medians of %d rounds)\n",
                median(node_cost), median(bare_cost), kRounds);

    StreamPair sp;
    const auto junk_sender = udp();
    std::vector<double> quiet, flooded;
    auto flooded_round = [&] {
        test::FloodThread flood({junk_sender->native_handle()}, sp.b->local_addr(), junk(4096), kJunkPerSecond);
        flooded.push_back(sp.rate(1s));
    };
    for (int r = 0; r < kRounds && sp.h; ++r) {
        // Which side goes first alternates, so a trend in the machine's load falls on both alike.
        if (r % 2) flooded_round();
        quiet.push_back(sp.rate(1s));
        if (r % 2 == 0) flooded_round();
    }
    std::printf("honest stream of 100-byte events: %.0f/s alone, %.0f/s with %zu junk datagrams/s at the receiver\n",
                median(quiet), median(flooded), kJunkPerSecond);

    handshake_floods();  // first: memory the later floods free would hide its growth
    pingwave_flood();
    routed_loop();
    announcement_flood();

    // Baseline: a loop that takes the same junk off a socket with recvmmsg, 64 per call, into reused
    // buffers and looks at none of it: the least any receive loop can pay per datagram.
    std::printf("RATIO junk_datagram_vs_recvmmsg %.3f\n", median(node_cost) > 0 ? median(bare_cost) / median(node_cost) : 0.0);
    // Baseline: the same stream between the same nodes in the rounds between, without the junk.
    std::printf("RATIO honest_stream_under_flood %.3f\n", median(quiet) > 0 ? median(flooded) / median(quiet) : 0.0);
    std::fflush(stdout);
    std::_Exit(0);
}
