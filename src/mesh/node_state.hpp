#pragma once
// Small records the mesh node keeps in its tables besides peers and sessions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "identity/entity.hpp"
#include "identity/subnet.hpp"
#include "mesh/peer.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "util/bytes.hpp"
#include "util/keyed_id_hash.hpp"
#include "util/sharded_map.hpp"

namespace kiv::mesh {

// The answer to a membership request: accepted, and the refusal reason's wire code if any.
struct MembershipReply {
    bool accepted = false;
    std::optional<std::uint8_t> reason;
};

// A membership request waiting for its acknowledgement.
struct PendingMembership {
    std::uint64_t publisher = 0;
    rt::OneShotSender<MembershipReply> reply;
};

// Refused subscribe requests of one peer.
struct SubscribeFailureRecord {
    std::optional<std::chrono::steady_clock::time_point> window_start;
    std::optional<std::chrono::steady_clock::time_point> blocked_until;
    std::uint16_t failures = 0;
};

// The node's loop handles, stored after start and awaited by shutdown.
struct TaskList {
    rt::AsyncMutex mu;
    std::vector<rt::JoinHandle<void>> handles;
};

// When the node last broadcast its announcement (monotonic), absent at first.
struct LastBroadcast {
    mutable std::shared_mutex mu;
    std::optional<std::chrono::steady_clock::time_point> at;
};

// What the node refused to do for traffic that could come from an attacker, by reason. The receive
// path answers nothing and tells the host nothing; these relaxed counters are for diagnostics.
struct RefusalCounters {
    std::atomic<std::uint64_t> routed_ttl_capped{0};       // forwarded, but with the relay's ttl cap
    std::atomic<std::uint64_t> routed_ttl_expired{0};      // not forwarded: no hops left
    std::atomic<std::uint64_t> routed_back_to_sender{0};   // not forwarded: the next hop sent it here
    std::atomic<std::uint64_t> routed_handshakes_limited{0};  // not answered: over a handshake rate
    std::atomic<std::uint64_t> routed_peers_refused{0};    // not registered: routed peers at their cap
    std::atomic<std::uint64_t> announcements_not_forwarded{0};  // indexed, not passed on: over its origin's rate
};

// Work the node gave up because it threw (out of memory, say), so that one peer's handling, one
// datagram or one maintenance step stops nothing else: each is counted here and its loop goes on.
// Relaxed counters, for diagnostics.
struct GivenUpCounters {
    std::atomic<std::uint64_t> failures{0};    // a failed peer's rerouting (its other steps ran)
    std::atomic<std::uint64_t> recoveries{0};  // a recovered peer's rerouting (its other steps ran)
    std::atomic<std::uint64_t> datagrams{0};   // one datagram's dispatch on the receive loop
    std::atomic<std::uint64_t> tick_steps{0};  // one step of a heartbeat, collection or sweep tick
    // A round of one of the node's long-lived loops (receive, heartbeat, collection, sweep, grant
    // flusher, a migration link's drain) that threw outside those: the loop went on after a pause.
    std::atomic<std::uint64_t> loop_rounds{0};
};

// Counts a loop round given up, for rt::keep_going. A plain pointer (the loop holds the counters):
// GCC 12 may destroy a temporary with a destructor twice when it stands in a co_await expression.
struct CountLoopRound {
    GivenUpCounters* counters;
    void operator()() const noexcept { counters->loop_rounds.fetch_add(1, std::memory_order_relaxed); }
};

// Runs `work`; a throw is counted in `counter` and goes no further.
template <class Work>
void give_up_if_thrown(std::atomic<std::uint64_t>& counter, Work&& work) noexcept {
    try {
        work();
    } catch (...) {
        counter.fetch_add(1, std::memory_order_relaxed);
    }
}

// A swappable, optional, shared value, read and replaced from many threads. Not
// std::atomic<std::shared_ptr>: this standard library's load gives its lock back with a relaxed
// store, so a load and the next store are not ordered (ThreadSanitizer reports the race).
template <class T>
class SwapSlot {
public:
    std::shared_ptr<T> load() const {
        std::lock_guard lk(mu_);
        return value_;
    }
    void store(std::shared_ptr<T> value) {
        {
            std::lock_guard lk(mu_);
            value_.swap(value);
        }
        // The old value is released here, outside the lock.
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<T> value_;
};

// Keyed: announcements name their origin and version.
struct NodeVersionHash {
    using is_avalanching = void;
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const noexcept {
        return static_cast<std::size_t>(keyed::words(k.first, k.second));
    }
};
// (node id, version) -> monotonic nanoseconds of acceptance.
using AnnouncementSeen = ShardedMap<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t, NodeVersionHash>;

using PeerSubnets = ShardedMap<std::uint64_t, identity::SubnetId>;
using PeerEntities = ShardedMap<std::uint64_t, identity::EntityId>;
// Fires its latch once, when it goes: on every exit of the code that holds it, a cancelled one
// included.
class FiresOnExit {
public:
    FiresOnExit() = default;
    explicit FiresOnExit(std::shared_ptr<rt::LatchedNotify> latch) noexcept : latch_(std::move(latch)) {}
    FiresOnExit(FiresOnExit&& o) noexcept : latch_(std::move(o.latch_)) {}
    FiresOnExit& operator=(FiresOnExit&& o) noexcept {
        if (this != &o) {
            fire();
            latch_ = std::move(o.latch_);
        }
        return *this;
    }
    ~FiresOnExit() { fire(); }
    void fire() noexcept {
        if (latch_) latch_->fire();
        latch_.reset();
    }

private:
    std::shared_ptr<rt::LatchedNotify> latch_;
};

// A started node's connect waiting for message 2 from one address. The receive loop hands the
// answer over and then reads nothing more until `settled` fires: the connect has entered the
// session in the node's tables, or has given up on this answer. What the peer sends right behind
// its answer (a first request, its announcement) then finds the session in place.
struct HandshakeSlot {
    rt::OneShotSender<Bytes> answer;
    std::shared_ptr<rt::LatchedNotify> settled;
};
// Initiator handshakes waiting for message 2, by the address it must come from.
using PendingHandshakes = ShardedMap<SocketAddr, HandshakeSlot, SocketAddrHash>;

// The socket's passage from the connects of a node not yet started, which read it themselves, to
// the receive loop. A start fires `started`; a connect reading then stops (its answer comes through
// its slot in PendingHandshakes like a started node's), and the receive loop reads nothing until
// `readers` is back at 0. So two tasks never read the socket at once, and what the connects kept
// for start comes before anything the receive loop reads.
struct SocketHandover {
    std::atomic<int> readers{0};
    rt::LatchedNotify started;
    rt::Notify none_left;
};
using PendingMemberships = ShardedMap<std::uint64_t, PendingMembership>;
using SubscribeFailures = ShardedMap<std::uint64_t, SubscribeFailureRecord>;

}  // namespace kiv::mesh
