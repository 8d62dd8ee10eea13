// The node's periodic liveness and maintenance task.
#include "mesh/heartbeat_loop.hpp"

#include <new>
#include <utility>
#include <vector>

#include "identity/capability/index.hpp"
#include "mesh/node.hpp"
#include "mesh/subscriber_roster.hpp"
#include "runtime/keep_going.hpp"
#include "transport/failure_detector.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;

std::uint64_t mono_ns_of(std::chrono::steady_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// Step 4: one heartbeat and the shared pingwave bytes to each non-partitioned peer, one send at
// a time, from a snapshot taken before the first send.
rt::Task<void> send_heartbeats(const HeartbeatLoop& loop, std::span<const std::uint8_t> wave) {
    std::vector<std::pair<SocketAddr, std::shared_ptr<transport::KivSession>>> targets;
    loop.peers->for_each([&](std::uint64_t, const PeerEntry& e) {
        if (e.session && !loop.partitioned->contains(e.addr)) targets.emplace_back(e.addr, e.session);
    });
    for (auto& [addr, session] : targets) {
        const Bytes beat = session->build_heartbeat();
        (void)co_await loop.socket->send_to(beat.span(), addr);  // a lost heartbeat is the detector's business
        (void)co_await loop.socket->send_to(wave, addr);
    }
}

// Step 6, with what pingwaves leave behind besides nodes: duplicate records and edges age out
// with the same limit, and an aged node goes with its edges, so the reroute search never walks
// stale edges. Each costs only what it removes (the graph keeps its entries in age order).
void age_proximity(const HeartbeatLoop& loop, TickClock now) {
    const std::uint64_t mono = mono_ns_of(now.mono);
    if (mono < loop.route_age_ns) return;  // the machine started less than one limit ago
    (void)loop.proximity->remove_nodes_seen_before(mono - loop.route_age_ns);
    const auto limit = std::chrono::nanoseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(loop.route_age_ns, static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()))));
    (void)loop.proximity->prune_seen(limit);
    loop.proximity->prune_edges(limit);
}

// A probe for a send window nobody uses, whose bytes in flight have not come back (see
// transport/send_loss): so that lost bytes are known lost before a sender needs the window again.
struct IdleProbe {
    std::shared_ptr<transport::KivSession> session;
    std::shared_ptr<transport::StreamState> stream;
    std::uint64_t stream_id;
    SocketAddr to;
    std::uint64_t at;  // where it was charged
};

void idle_probes_due(const std::shared_ptr<transport::KivSession>& session, SocketAddr to, std::uint64_t now,
                     std::vector<IdleProbe>& out) {
    session->streams().for_each([&](std::uint64_t id, const std::shared_ptr<transport::StreamState>& s) {
        const auto at = s->send.reserve_idle_probe(now);
        if (!at) return;
        try {
            out.push_back(IdleProbe{session, s, id, to, *at});
        } catch (const std::bad_alloc&) {
            s->send.refund(*at, transport::PROBE_BYTES);
        }
    });
}

// Sent without waiting; one the socket does not take now is given back (the next tick tries again).
void send_idle_probes(const HeartbeatLoop& loop, std::vector<IdleProbe>& probes) {
    for (IdleProbe& p : probes) {
        bool sent = false;
        try {
            const std::uint64_t seq = p.stream->tx_seq.fetch_add(1, std::memory_order_relaxed);
            const Bytes packet = p.session->pool().get().build(p.stream_id, seq, {},
                                                               p.stream->reliable ? transport::FLAG_RELIABLE : 0,
                                                               p.stream->send.place(p.at, transport::PROBE_BYTES));
            sent = loop.socket->try_send_to(packet.span(), p.to).has_value();
        } catch (const std::bad_alloc&) {
        }
        if (!sent) p.stream->send.refund(p.at, transport::PROBE_BYTES);
    }
}

}  // namespace

HeartbeatLoop::HeartbeatLoop(const MeshNode& node)
    : interval(node.config.heartbeat_interval.count() > 0 ? node.config.heartbeat_interval : Duration(1s)),
      route_age_ns(saturating_nanos(node.config.session_timeout, 3)),
      long_failure_ns(saturating_nanos(node.config.session_timeout, 30)),
      stream_idle_timeout(node.config.stream_idle_timeout),
      max_streams_per_session(node.config.max_streams_per_session),
      proximity(node.proximity),
      peers(node.peers),
      partitioned(node.partitioned),
      socket(node.socket),
      routes(node.router->table()),
      failure_detector(node.failure_detector),
      addr_to_peer(node.addr_to_peer),
      peer_addrs(node.peer_addrs),
      roster(node.roster),
      peer_subnets(node.peer_subnets),
      peer_entities(node.peer_entities),
      capability_index(node.capability_index),
      routed_peers(node.routed_peers),
      migration(node.migration),
      given_up(node.given_up) {}

void forget_long_failed(const HeartbeatLoop& loop, TickClock now) {
    if (now.unix_ns == 0) return;  // a wall clock before the epoch judges nobody
    for (const std::uint64_t id : loop.failure_detector->failed_nodes()) {
        const auto entry = loop.peers->get(id);
        if (!entry || !entry->session) continue;
        const std::uint64_t last = entry->session->last_activity_ns();
        const std::uint64_t idle = now.unix_ns > last ? now.unix_ns - last : 0;
        if (idle <= loop.long_failure_ns) continue;
        // From the decision on, nothing allocates: a peer half forgotten would no longer be listed
        // for a later tick to finish, and its memberships, subnet and entity would stay for good.
        // Only the entry looked at goes: a registration that replaced it meanwhile stays.
        if (!loop.peers->erase_key_if(id, [&](const PeerEntry& e) { return e.session == entry->session; })) continue;
        loop.addr_to_peer->erase_key_if(entry->addr, [&](std::uint64_t owner) { return owner == id; });
        loop.peer_addrs->erase_key_if(id, [&](const SocketAddr& a) { return a == entry->addr; });
        // Before the detector forgets it: a recovery handled late still finds the peer failed.
        loop.capability_index->drop_set_aside(id);
        loop.failure_detector->remove(id);
        // Memberships end only here, when the peer is forgotten: a shorter failure keeps them.
        loop.roster->forget_peer(id);
        loop.peer_subnets->erase(id);
        loop.peer_entities->erase(id);
    }
}

TickClock TickClock::now() { return TickClock{std::chrono::steady_clock::now(), clock::unix_ns()}; }

rt::Task<void> heartbeat_tick(const HeartbeatLoop& loop, TickClock now) {
    // A step that throws is given up and counted; the others still run, and so does the loop.
    const auto step = [&](auto&& work) noexcept { give_up_if_thrown(loop.given_up->tick_steps, work); };
    try {
        const auto wave = loop.proximity->next_pingwave().to_bytes();
        co_await send_heartbeats(loop, wave);
    } catch (...) {
        loop.given_up->tick_steps.fetch_add(1, std::memory_order_relaxed);
    }

    step([&] { loop.routes->remove_older_than_at(loop.route_age_ns, now.mono); });
    step([&] { age_proximity(loop, now); });

    // The probes already charged go (or are given back) even when trimming throws part-way.
    std::vector<IdleProbe> probes;
    step([&] {
        const auto idle_ns = saturating_nanos(loop.stream_idle_timeout);
        const auto max_streams = static_cast<std::size_t>(loop.max_streams_per_session);
        loop.peers->for_each([&](std::uint64_t, const PeerEntry& e) {
            if (!e.session) return;
            e.session->evict_idle_streams_at(idle_ns, max_streams, now.unix_ns, mono_ns_of(now.mono));
            if (!loop.partitioned->contains(e.addr)) idle_probes_due(e.session, e.addr, mono_ns_of(now.mono), probes);
        });
    });
    step([&] { send_idle_probes(loop, probes); });

    step([&] { loop.failure_detector->check_all_at(now.mono); });  // callbacks run after its locks are released
    step([&] { forget_long_failed(loop, now); });
    // Routed peers have no detector entry: their own silence is what counts.
    step([&] {
        (void)loop.routed_peers->sweep(
            RoutedPeers::Tables{*loop.peers, *loop.peer_addrs, *loop.addr_to_peer, *loop.routes}, loop.long_failure_ns,
            now.unix_ns);
    });
    step([&] { loop.migration->expire(); });
}

namespace {

rt::Task<bool> heartbeat_round(const HeartbeatLoop& loop, const std::atomic<bool>& flag, rt::LatchedNotify& notify,
                               const Tick& tick) {
    if (flag.load(std::memory_order_seq_cst)) co_return false;
    // A fresh timer after every tick: the period is the interval plus the tick's own time.
    const bool stopped = co_await notify.wait_for(loop.interval);
    if (stopped) co_return false;
    if (flag.load(std::memory_order_seq_cst)) co_return false;
    co_await tick(loop, TickClock::now());
    co_return true;
}

}  // namespace

rt::Task<void> run_heartbeat_loop(HeartbeatLoop loop, std::shared_ptr<std::atomic<bool>> flag,
                                  std::shared_ptr<rt::LatchedNotify> notify, Tick tick) {
    co_await rt::keep_going([&] { return heartbeat_round(loop, *flag, *notify, tick); },
                            CountLoopRound{loop.given_up.get()});
}

rt::JoinHandle<void> MeshNode::spawn_heartbeat_loop(rt::Runtime& runtime) {
    return runtime.try_spawn(run_heartbeat_loop(HeartbeatLoop(*this), shutdown_flag, shutdown_notify));
}

}  // namespace kiv::mesh
