#pragma once
// The node's side of daemon migration: the slot holding the host's handler, and the migration
// traffic to each peer. Migration packets to one peer leave in order from one queue, with at most
// a window of bytes out before the peer's window grants on the migration stream show them taken
// in, so a snapshot's thousands of chunks never overrun a default receive buffer. The node grants
// what it takes in the same way once the replies a packet set off have left: a node that hands
// chunks on slows their sender to the pace of the next hop. Grants are the stream grants peers
// already read; a peer that never sends them still gets a window at a fixed pace.
//
// The window keeps the books of a stream's window (transport/send_loss): each packet names its
// place on the link's window, a grant names the furthest place taken, and nothing counts as lost on
// a timer, so a receiver held up past the loss timeout (its next hop slow, its grants delayed) never
// gets more than a window and the probes. To that end the receiver counts what it took in the order
// the packets came, whatever order their replies leave in, and grants a probe (a packet without
// events) at once.
//
// What it keeps of its own: when to probe. That rule for streams times the grant round trip, and
// here a grant does not time the path: a receiver grants only every quarter window, and only once
// it has handed the packet's replies on, so its grants wait on the next hop's pace. And a lost
// migration packet is not worth a fast recovery: nothing is retransmitted, so the migration it
// belonged to fails at its progress deadline anyway; the window only has to open again for what
// follows (the failure itself, later migrations). Hence a fixed, generous loss timeout between
// probes; and a peer that never grants gets the next window at a fixed pace (kUngrantedPace).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "event/error.hpp"
#include "mesh/control.hpp"
#include "mesh/migration_handler.hpp"
#include "mesh/node_state.hpp"
#include "mesh/peer.hpp"
#include "mesh/stream.hpp"
#include "mesh/window_grant.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"

namespace kiv::transport {
class KivSocket;
class KivSession;
class EventList;
}  // namespace kiv::transport

namespace kiv::rt {
class LatchedNotify;
}

namespace kiv::mesh {

// Bytes of migration packets (payload plus 80 per packet, as grants count them) out to one peer
// at a time: the stream window, a quarter of what a default 256 KiB receive buffer holds.
inline constexpr std::uint64_t kMigrationWindow = 65536;
// A receiver grants once this much more has been taken in: what it leaves ungranted (less than
// this) still lets a full packet go.
inline constexpr std::uint64_t kMigrationGrantStep = kMigrationWindow / 4;
// A peer that has never granted gets the next window this long after the last one.
inline constexpr std::chrono::milliseconds kUngrantedPace{100};
// A granting peer silent this long while bytes are out is probed (again); the grant a probe earns
// covers everything sent before it. Fixed, not timed from grants (see the top of this file).
inline constexpr std::chrono::milliseconds kMigrationLossTimeout{1000};
// A peer that granted this recently, with bytes still out or queued, counts as taking in the
// migration traffic sent to it: a role waiting on such a transfer has not stalled.
inline constexpr std::chrono::milliseconds kMigrationMovingFor{2000};
// Replies to this node that one inbound message may set off; further ones are dropped (sends to
// other nodes are not).
inline constexpr std::size_t kMaxSelfReplies = 32;
// The stream migration packets travel on: the grants that pace them name it.
inline constexpr std::uint64_t kMigrationStreamId = control_stream_id(kSubprotocolMigration);

class MigrationPort : public std::enable_shared_from_this<MigrationPort> {
public:
    // The node members the port uses; called once by the node's constructor.
    // A drain round that throws is counted in `given_up->loop_rounds`.
    void wire(std::uint64_t node_id, std::shared_ptr<transport::KivSocket> socket, std::shared_ptr<PeerMap> peers,
              std::shared_ptr<AddrSet> partitioned, std::shared_ptr<rt::LatchedNotify> stop,
              std::shared_ptr<GivenUpCounters> given_up);

    void set_handler(std::shared_ptr<MigrationHandler> handler) { handler_.store(std::move(handler)); }

    // The migration events of one packet from `sender` (0: unknown) on its current `session`:
    // each to the handler, or the node's own refusal without one. The packet is granted once
    // the replies it set off have left.
    void on_packet(const transport::EventList& events, std::uint64_t sender,
                   const std::shared_ptr<transport::KivSession>& session, std::uint32_t payload_len,
                   transport::CreditPlace place);
    // A window grant for the migration stream from `sender` on `session`.
    void on_grant(std::uint64_t sender, const transport::KivSession& session, const WindowGrant& grant);

    // One message to the handler as if this node had sent it; none without a handler, else
    // whether the handler took it.
    std::optional<bool> deliver_locally(std::span<const std::uint8_t> message);
    // Queues one message for a peer after those already queued; done once it has left. Fails
    // with Connection "unknown peer" or "send failed: {}"; a partitioned peer gets nothing.
    rt::Task<AdapterResult<>> send(std::uint64_t destination, Bytes message);

    // The handler's failures of migrations that stopped making progress, sent; and forgets
    // the traffic state of peers that are gone. Called by the heartbeat loop.
    void expire();

    // The bytes out to `peer` that its grants do not cover yet (0 with no traffic to it): what the
    // link's window holds back. For tests and diagnostics.
    std::uint64_t in_flight(std::uint64_t peer) const;

    // Wakes every draining task after the node's stop latch has fired, so none stays parked on
    // a link (a parked task would keep the port, and with it the node's socket, alive).
    void stop();

private:
    struct Link;
    struct Outgoing;
    struct PacketGrant;
    // A packet received: its bytes as grants count them, the place its sender named, whether it was
    // a probe.
    struct Taken {
        std::uint64_t bytes = 0;
        transport::CreditPlace place;
        bool probe = false;
    };

    // Whether messages queued or out to `peer` are still being taken in (see kMigrationMovingFor).
    bool moving(std::uint64_t peer, std::uint64_t now_ns) const;
    std::shared_ptr<Link> link(std::uint64_t peer);
    std::shared_ptr<Link> find_link(std::uint64_t peer) const;
    void enqueue(std::uint64_t destination, Outgoing item);
    // Drops what is queued for the daemon's migration to `peer` (it has failed there).
    void forget_queued(std::uint64_t peer, std::uint64_t daemon_origin);
    // The message and the replies it sets off: to this node back into the handler, the rest
    // queued. False when the handler refused the message.
    bool handle(MigrationHandler& handler, std::span<const std::uint8_t> message, std::uint64_t sender,
                const std::shared_ptr<PacketGrant>& grant);
    void route(std::vector<MigrationReply> replies, MigrationHandler& handler, const std::shared_ptr<PacketGrant>& grant);
    // A packet from `sender` whose replies have all left: its place in arrival order, its bytes,
    // whether it was a probe.
    void grant(std::uint64_t sender, const std::shared_ptr<transport::KivSession>& session, std::uint64_t index,
               Taken taken);
    class DrainTenure;
    // A link's drain: sends what is queued, in order and paced, until the queue has stayed empty a
    // moment or the node stops. A throw in it (out of memory building a packet, say) is counted and
    // the drain goes on; however else it ends, its tenure gives the link's `draining` back.
    static rt::Task<void> drain(std::shared_ptr<MigrationPort> self, std::uint64_t destination, std::shared_ptr<Link> link,
                                DrainTenure tenure);
    static rt::Task<bool> drain_until_idle(MigrationPort& self, std::uint64_t destination, const std::shared_ptr<Link>& l,
                                           DrainTenure& tenure);

    SwapSlot<MigrationHandler> handler_;
    std::uint64_t node_id_ = 0;
    std::shared_ptr<transport::KivSocket> socket_;
    std::shared_ptr<PeerMap> peers_;
    std::shared_ptr<AddrSet> partitioned_;
    std::shared_ptr<rt::LatchedNotify> stop_;
    std::shared_ptr<GivenUpCounters> given_up_;
    // Lock order: mu_ (the link table), then one Link's mu (its queue and counters); under them
    // only the peer and partition tables, the peer's session and the link's notifications are
    // touched. Neither is held while the handler runs, and the handler asks moving(), which takes
    // both, holding none of its own locks.
    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Link>> links_;
};

}  // namespace kiv::mesh
