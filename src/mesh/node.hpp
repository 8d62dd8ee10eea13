#pragma once
// A member of the mesh: one UDP socket, one entity identity, one Noise static key pair, and the
// tables every part of the node works through. Front ends hold the node behind a shared
// reference; its loops and short tasks hold only the members they need (each member that a task
// may use is itself shared), so releasing the node's last holder tears it down even while tasks
// still run. Members are declared in the order in which teardown releases them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "event/error.hpp"
#include "event/event.hpp"
#include "identity/capability/announcement.hpp"
#include "identity/capability/index.hpp"
#include "identity/capability/proximity.hpp"
#include "identity/entity.hpp"
#include "identity/subnet.hpp"
#include "identity/token_cache.hpp"
#include "mesh/channel_name.hpp"
#include "mesh/config.hpp"
#include "mesh/dispatch_ctx.hpp"
#include "mesh/held_datagrams.hpp"
#include "mesh/grant_outbox.hpp"
#include "mesh/inbound.hpp"
#include "mesh/migration_handler.hpp"
#include "mesh/migration_port.hpp"
#include "mesh/node_state.hpp"
#include "mesh/peer.hpp"
#include "mesh/publish.hpp"
#include "mesh/routed_peers.hpp"
#include "mesh/stream.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "transport/handshake.hpp"
#include "transport/packet.hpp"
#include "transport/stream_epochs.hpp"

namespace kiv::transport {
class EventList;
class KivSocket;
class KivRouter;
class FailureDetector;
class RoutingTable;
}  // namespace kiv::transport

namespace kiv::mesh {

class ReroutePolicy;
class SubscriberRoster;
class PublishRun;
class ChannelConfigRegistry;
class AuthGuard;
namespace membership {
enum class AckReason : std::uint8_t;
}

// What a membership request asks of the publisher.
enum class MembershipOp : std::uint8_t { Subscribe, Unsubscribe };

class MeshNode {
public:
    // Builds a node: static key pair, node socket on config.bind_addr, router socket on
    // 127.0.0.1:0, routing table, scheduler, proximity graph, rerouting, roster, index, failure
    // detector with its two callbacks, and the empty tables. Must run on the runtime that will
    // drive the node. Fails only with Connection "bind failed: {}" or "router bind failed: {}";
    // nothing of the node remains then and the identity's secret is wiped.
    static rt::Task<AdapterResult<std::shared_ptr<MeshNode>>> create(identity::EntityKeypair identity,
                                                                    MeshNodeConfig config);

    MeshNode(const MeshNode&) = delete;
    MeshNode& operator=(const MeshNode&) = delete;
    // Teardown: sets the shutdown flag, wakes every loop, stops the router, releases the members
    // in declaration order. Does not wait for the loops; they end on the flag by themselves.
    ~MeshNode();

    // Front-end installation, once, before the node is shared.
    void install_channel_configs(std::shared_ptr<ChannelConfigRegistry> registry) { channel_configs = std::move(registry); }
    void install_token_cache(std::shared_ptr<identity::TokenCache> cache) { token_cache = std::move(cache); }

    const identity::EntityId& entity_id() const noexcept { return identity.entity_id(); }
    const StaticKey& static_public_key() const noexcept { return static_keypair.public_key; }
    // The node socket's bound address (with the port the kernel chose for port 0).
    SocketAddr local_addr() const noexcept;

    // Fault injection for tests: datagrams from a partitioned address are dropped and sends to it
    // are skipped, as if the link were cut. Not offered to hosts.
    void partition(const SocketAddr& addr) { partitioned->insert(addr, {}); }
    void heal(const SocketAddr& addr) { partitioned->erase(addr); }
    bool is_partitioned(const SocketAddr& addr) const { return partitioned->contains(addr); }

    // ---- direct handshakes ----
    // Joins a peer as the Noise initiator; the peer's node id on success. Before start the call
    // reads the socket itself; after it, the receive loop hands it the answer.
    rt::Task<AdapterResult<std::uint64_t>> connect(SocketAddr peer_addr, StaticKey peer_static_pubkey,
                                                   std::uint64_t peer_node_id);
    // Answers the first valid handshake message 1 from any address as the responder; the peer's
    // address on success. Messages that do not read (wrong key or ids, garbage) are skipped within
    // the attempt and cost no attempt. Refused once the node has started.
    rt::Task<AdapterResult<SocketAddr>> accept(std::uint64_t peer_node_id);

    // The accept/start interlock. begin_accept raises pending_accepts, then reads `started`;
    // claim_start sets `started`, then reads pending_accepts. Both use sequentially consistent
    // accesses, so of an accept and a start that overlap at most one goes ahead: the accept is
    // refused (false; the count is lowered again) or the start backs out (false; `started` is
    // cleared again and a later start may succeed), or both when each has announced itself before
    // the other looked. end_accept lowers the count.
    bool begin_accept() noexcept;
    void end_accept() noexcept { pending_accepts.fetch_sub(1, std::memory_order_seq_cst); }
    bool claim_start() noexcept;

    // ---- control messages ----
    // Sends `payload` as the one event of one packet on stream `subprotocol_id` of the session
    // to the direct peer at `addr`. A partitioned address succeeds without sending.
    rt::Task<AdapterResult<>> send_subprotocol(SocketAddr addr, std::uint16_t subprotocol_id,
                                               std::span<const std::uint8_t> payload);
    // ---- capabilities ----
    // Signs the next version of the node's announcement of `capabilities` (lifetime 300 s),
    // indexes it in the node's own index, stores it for peers that join later and, at most once
    // per announce_min_interval, sends it to every direct peer (send failures are not reported).
    // Fails only with Connection "announcement too large: {n} bytes (limit 8093)", before anything
    // is indexed, stored or sent.
    rt::Task<AdapterResult<>> announce_capabilities(capability::CapabilitySet capabilities);
    // Sends the node's stored capability announcement, if any, to a peer that has just joined.
    rt::Task<void> push_local_announcement(SocketAddr peer_addr);
    // Passes an inbound announcement (already re-encoded with its raised hop count) on to every
    // direct peer except the sender, the next hop toward the origin and partitioned peers, from
    // one detached task. Does nothing outside a runtime of the library.
    static void forward_capability_announcement(Bytes announcement, std::uint64_t origin, std::uint64_t sender,
                                                std::shared_ptr<transport::RoutingTable> routes,
                                                std::shared_ptr<PeerMap> peers, std::shared_ptr<AddrSet> partitioned,
                                                std::shared_ptr<transport::KivSocket> socket);
    // Node ids whose indexed capabilities match `filter` and whose scope `scope` admits, in the
    // index's query order.
    std::vector<std::uint64_t> find_nodes_by_filter_scoped(const capability::CapabilityFilter& filter,
                                                           const capability::ScopeFilter& scope) const;
    // The best-scoring admitted node; of equal scores any may be returned.
    std::optional<std::uint64_t> find_best_node_scoped(const capability::CapabilityRequirement& requirement,
                                                       const capability::ScopeFilter& scope) const;
    // Whether `candidate` counts as in the node's own subnet (the node itself always does).
    bool same_subnet(std::uint64_t candidate) const;

    // ---- channels ----
    // Asks the publisher (a direct peer) to put this node on the channel's roster or take it off,
    // and waits for the answer at most membership_ack_timeout from the moment the request left.
    // Fails with Connection "no session to publisher {:#x}" (also for a peer reached through a
    // relay), the send's own error, "membership request rejected: {reason}", "membership ack
    // channel closed" or "membership ack timeout ({duration}) for channel {name}". A request that
    // timed out may still have taken effect at the publisher. Only a started node receives answers.
    rt::Task<AdapterResult<>> send_membership_request(std::uint64_t publisher, ChannelName channel, MembershipOp op,
                                                      std::optional<Bytes> token = std::nullopt,
                                                      std::optional<std::string> queue_group = std::nullopt);
    // Answers a membership request from a task of its own; nothing to an absent or partitioned peer.
    static void send_membership_ack(std::uint64_t peer, std::uint64_t request_id, bool accepted,
                                    std::optional<membership::AckReason> reason, const DispatchCtx& ctx);
    // publish_many with one payload.
    rt::Task<AdapterResult<PublishReport>> publish(ChannelId channel, Bytes payload, PublishConfig options);
    // Sends the payloads, as the events of one packet, to every subscriber of the channel that its
    // visibility and the access guard admit. Fails with Connection "channel: publish denied by
    // channel ACL" (the node fails its own channel rules: the publish capability filter, or a
    // required token without a publish token for the node's own entity in its cache), "all {n}
    // peers failed (first: {node}: {error})" (BestEffort only), or "publish: payload too large
    // ({n} bytes framed, limit 8112)" before anything else happens. Per-recipient failures go into
    // the report, subscribers declared failed among them (listed last, sent nothing). Nothing is
    // retransmitted; a routed recipient gets the packet at its next hop.
    rt::Task<AdapterResult<PublishReport>> publish_many(ChannelId channel, std::vector<Bytes> payloads,
                                                        PublishConfig options);
    // publish_many for a host thread, run on that thread: only a full socket makes it wait, and
    // then through `waits_on` (Runtime::run_on_caller).
    AdapterResult<PublishReport> publish_now(rt::Runtime& waits_on, ChannelId channel, std::vector<Bytes> payloads,
                                             PublishConfig options);
    // The same for a host thread that may have to give up a wait on a full socket
    // (Runtime::run_on_caller_interruptible): none once `interrupt` made it give up; what was
    // sent by then stays sent.
    std::optional<AdapterResult<PublishReport>> publish_now(rt::Runtime& waits_on, ChannelId channel,
                                                            std::vector<Bytes> payloads, PublishConfig options,
                                                            const rt::InterruptCheck& interrupt);
    // One publish packet to one recipient on its channel stream, against the stream's send credit.
    // `payloads` must stay alive until the task ends.
    rt::Task<AdapterResult<>> publish_to_peer(std::uint64_t recipient, std::uint64_t stream_id,
                                              std::uint16_t channel_hash, PublishReliability reliability,
                                              std::span<const Bytes> payloads);

    // Installs the host's migration handler (or removes it with null); every packet handled
    // afterwards sees it. Without one the node refuses migrations itself.
    void set_migration_handler(std::shared_ptr<MigrationHandler> handler);
    // For host programs: sends one encoded migration message to a direct or routed peer as the one
    // event of a packet on stream 0x0500, the way handler replies go (after the migration
    // messages already queued for the peer; done once it has left). A partitioned peer succeeds
    // without a send. Fails with Connection "unknown peer", "event too large: {} bytes (limit
    // 8108)" or "send failed: {}".
    rt::Task<AdapterResult<>> send_migration(std::uint64_t dest_node_id, Bytes message);
    // For host programs: hands one encoded migration message to the installed handler as if this
    // node had sent it (so a host can start a migration it also sources, or clear a stalled one
    // with a MigrationFailed); its replies are fed back or sent as for a message from a peer.
    // True when the handler took the message, false when it refused it (its error is dropped, as
    // for peers). Fails with Connection "no migration handler installed".
    rt::Task<AdapterResult<bool>> deliver_migration_locally(Bytes message);

    // ---- streams ----
    // Opens (or looks up) a stream to a connected peer. The first open of an id fixes the stream's
    // window, weight and reliability; every open sets the scheduler weight. Fails with Connection
    // "open_stream: no session for peer {:#x}".
    AdapterResult<StreamHandle> open_stream(std::uint64_t peer_node_id, std::uint64_t stream_id, StreamConfig config);
    // Packs the events into packets of at most 8112 framed bytes and sends them one after another
    // to the peer's own address, each against the stream's send credit. Packets sent before a
    // failure stay sent. An event above 8108 bytes fails the call before anything is sent.
    rt::Task<StreamResult<>> send_on_stream(StreamHandle handle, std::vector<Bytes> events);
    // send_on_stream, retried after Backpressure (only) up to max_retries times; after every
    // Backpressure it waits until credit comes back, at most 5 ms doubling to 200 ms, or until the
    // credit of lost packets is due to be written off if that is sooner. Each attempt sends every
    // event again.
    rt::Task<StreamResult<>> send_with_retry(StreamHandle handle, std::vector<Bytes> events, std::uint64_t max_retries);
    // Sends a batch's events, without credit, on the stream numbered by its shard id of the direct
    // peer at `peer_addr`. Fails with Connection "unknown peer", "send failed: {}" or "event too
    // large: {} bytes (limit 8108)".
    rt::Task<AdapterResult<>> send_to_peer(SocketAddr peer_addr, Batch batch);
    // The stream's counters; none when the peer or the stream is unknown.
    std::optional<StreamStats> stream_stats(std::uint64_t peer_node_id, std::uint64_t stream_id) const;
    // Removes the stream (running totals granted for it are ignored for 2 s). Unknown peers or
    // streams: nothing.
    void close_stream(std::uint64_t peer_node_id, std::uint64_t stream_id);

    // ---- running ----
    // Spawns the receive loop, the heartbeat loop, the router, the capability GC loop and the token
    // sweep loop on the runtime running the caller, and stores their handles. Does nothing on a
    // node already started or shut down, or while an accept is in progress. Throws std::bad_alloc
    // when a loop cannot be started for want of memory: the loops started are stopped again and the
    // node is left unstarted, so that a later start may try again.
    void start();
    // Stops the loops and waits for those whose handles are stored; marks every session inactive.
    // Idempotent; never fails.
    rt::Task<AdapterResult<>> shutdown();
    // Takes up to `limit` events from the shard's inbound queue (destructive; `start_after` is not
    // read: the queue's order is the only cursor). Never fails.
    rt::Task<AdapterResult<ShardPollResult>> poll_shard(std::uint16_t shard_id, std::optional<std::string> start_after,
                                                        std::size_t limit);
    // The same on the calling thread: polling never waits, so hosts need no runtime for it.
    ShardPollResult poll_shard_now(std::uint16_t shard_id, std::size_t limit);

    // ---- the receive path (runs on the receive task; every rejection is silent) ----
    static rt::JoinHandle<void> spawn_receive_loop(rt::Runtime& runtime, DispatchCtx ctx,
                                                   std::shared_ptr<std::atomic<bool>> shutdown,
                                                   std::shared_ptr<rt::LatchedNotify> shutdown_notify);
    // Sorts one datagram (the receive loop counts a throw and goes on). When it was a handshake
    // answer handed to a waiting connect, the latch that fires once that connect has entered the
    // session (or given up): the loop waits for it before the next datagram. Else empty.
    static std::shared_ptr<rt::LatchedNotify> dispatch_packet(const Bytes& datagram, const SocketAddr& source,
                                                              DispatchCtx& ctx);
    // Replay check, decryption, commit and delivery of a packet addressed to this node; true only
    // when the packet authenticated and its counter was committed (the caller then touches the
    // session).
    static bool process_local_packet(const transport::ParsedPacket& packet,
                                     const std::shared_ptr<transport::KivSession>& session, DispatchCtx& ctx);
    // Channel membership messages and capability announcements of one packet from `sender`
    // (0 when the session's peer is unknown).
    static void handle_membership_events(const transport::EventList& events, std::uint64_t sender,
                                         DispatchCtx& ctx);
    static void handle_announcement_events(const transport::EventList& events, std::uint64_t sender,
                                           DispatchCtx& ctx);
    // Answers a handshake that arrived inside a routed packet addressed to this node.
    static void handle_routed_handshake(const transport::ParsedPacket& inner, std::uint32_t source,
                                        const SocketAddr& from, DispatchCtx& ctx);

    // The callbacks handed to the failure detector; each holds only what it touches and never
    // throws: a throw from rerouting is counted in `given_up` (when given) and skips no other step,
    // and no other peer's handling. A failed peer's capability entry is set aside while `detector`
    // (when given) still has it failed, and comes back when the peer recovers, while the detector
    // still has it recovered.
    static std::function<void(std::uint64_t)> make_failure_callback(
        std::shared_ptr<ReroutePolicy> reroute, std::shared_ptr<capability::CapabilityIndex> capability_index,
        std::weak_ptr<transport::FailureDetector> detector = {}, std::shared_ptr<GivenUpCounters> given_up = {});
    static std::function<void(std::uint64_t)> make_recovery_callback(
        std::shared_ptr<ReroutePolicy> reroute, std::shared_ptr<capability::CapabilityIndex> capability_index,
        std::weak_ptr<transport::FailureDetector> detector = {}, std::shared_ptr<GivenUpCounters> given_up = {});

    // Members, in teardown order.
    identity::EntityKeypair identity;
    const MeshNodeConfig config;
    std::shared_ptr<transport::KivSocket> socket;
    std::shared_ptr<PeerMap> peers;
    std::shared_ptr<AddrToPeer> addr_to_peer;
    std::shared_ptr<transport::KivRouter> router;
    std::shared_ptr<transport::FailureDetector> failure_detector;
    std::shared_ptr<InboundMap> inbound;
    std::shared_ptr<GrantOutbox> grants;  // window grants for what hosts polled, on their way out
    std::shared_ptr<MigrationPort> migration;  // the handler slot and the paced migration traffic
    std::shared_ptr<PendingHandshakes> pending_handshakes;
    std::shared_ptr<SocketHandover> handover;
    // Session datagrams a connect or an accept read before start, for the receive loop.
    std::shared_ptr<HeldDatagrams> held;
    std::shared_ptr<capability::ProximityGraph> proximity;
    std::shared_ptr<ReroutePolicy> reroute;
    std::shared_ptr<PeerAddrs> peer_addrs;
    std::shared_ptr<AddrSet> partitioned;
    std::shared_ptr<SubscriberRoster> roster;
    std::shared_ptr<ChannelConfigRegistry> channel_configs;
    std::shared_ptr<PendingMemberships> pending_membership;
    std::shared_ptr<capability::CapabilityIndex> capability_index;
    std::shared_ptr<AnnouncementSeen> announcement_seen;
    std::shared_ptr<LastBroadcast> last_broadcast;
    std::shared_ptr<SwapSlot<const capability::CapabilityAnnouncement>> local_announcement;
    // The version the last announce took. It starts from the wall clock in microseconds when the
    // node is made, so a node restarted with the same identity announces versions above those it
    // gave out before (peers drop a version they have seen and keep the highest they indexed).
    std::shared_ptr<std::atomic<std::uint64_t>> announcement_version;
    // One epoch source for the sessions of every peer: a handle kept from a replaced session
    // never matches a stream of the session that replaced it.
    std::shared_ptr<transport::StreamEpochs> stream_epochs;
    std::shared_ptr<const identity::SubnetPolicy> subnet_policy;
    std::shared_ptr<PeerSubnets> peer_subnets;
    std::shared_ptr<PeerEntities> peer_entities;
    std::shared_ptr<identity::TokenCache> token_cache;
    std::shared_ptr<AuthGuard> auth_guard;
    std::shared_ptr<SubscribeFailures> subscribe_failures;
    std::shared_ptr<RefusalCounters> refusals;
    std::shared_ptr<GivenUpCounters> given_up;
    std::shared_ptr<RoutedPeers> routed_peers;
    std::shared_ptr<TaskList> tasks;
    std::shared_ptr<std::atomic<bool>> shutdown_flag;
    std::shared_ptr<rt::LatchedNotify> shutdown_notify;
    const transport::StaticKeypair static_keypair;
    const std::uint64_t node_id;
    std::atomic<std::uint64_t> pending_accepts{0};
    const identity::SubnetId local_subnet;
    std::atomic<bool> started{false};

private:
    struct Parts;
    // publish_many up to its sends: the checks, the recipients, and the run that sends to them.
    std::expected<PublishRun, AdapterError> start_publish(ChannelId channel, std::vector<Bytes> payloads,
                                                          PublishConfig options) const;
    struct HandshakeResult;

    // send_on_stream over events the caller keeps alive until the task ends.
    rt::Task<StreamResult<>> send_events(const StreamHandle& handle, std::span<const Bytes> events);

    rt::JoinHandle<void> spawn_heartbeat_loop(rt::Runtime& runtime);
    rt::JoinHandle<void> spawn_capability_gc_loop(rt::Runtime& runtime);
    rt::JoinHandle<void> spawn_token_sweep_loop(rt::Runtime& runtime);

    rt::Task<AdapterResult<HandshakeResult>> handshake_initiator(const SocketAddr& peer_addr,
                                                                 const StaticKey& peer_static_pubkey,
                                                                 std::uint64_t peer_node_id);
    rt::Task<AdapterResult<HandshakeResult>> try_handshake_initiator(const SocketAddr& peer_addr,
                                                                     const StaticKey& peer_static_pubkey,
                                                                     std::uint64_t peer_node_id);
    rt::Task<AdapterResult<HandshakeResult>> handshake_responder(std::uint64_t peer_node_id);
    rt::Task<AdapterResult<HandshakeResult>> try_handshake_responder(std::uint64_t peer_node_id);
    // Enters a finished handshake's session in the node's tables.
    rt::Task<void> register_peer(transport::SessionKeys keys, const SocketAddr& addr, std::uint64_t peer_node_id);
    // A datagram a handshake read before start that is not its answer: kept for the receive loop
    // when it is a packet of one of the node's sessions, else dropped.
    void keep_for_start(const Bytes& datagram, const transport::ParsedPacket& packet);

    MeshNode(identity::EntityKeypair id, MeshNodeConfig cfg, transport::StaticKeypair keys, Parts parts);
};

}  // namespace kiv::mesh
