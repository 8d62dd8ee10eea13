// Capability announcements between real nodes on loopback: announce and its broadcast gate, the
// push to a joining peer, the size limit, inbound announcements and what they teach the node,
// and discovery restricted by scope.
#include <gtest/gtest.h>

#include <chrono>
#include <shared_mutex>
#include <thread>

#include "mesh/capability_inbound.hpp"
#include "mesh/control.hpp"
#include "mesh/node.hpp"
#include "support/child_node.hpp"
#include "support/mesh_fixture.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using capability::CapabilityAnnouncement;
using capability::CapabilityFilter;
using capability::CapabilityRequirement;
using capability::CapabilitySet;
using capability::ScopeFilter;
using kiv::test::MeshFixture;
using kiv::test::small_config;
using kiv::test::wait_until;

constexpr std::uint64_t kAnnounceStream = 0x0C00;

CapabilitySet tagged(std::vector<std::string> tags) {
    CapabilitySet s;
    s.tags = std::move(tags);
    return s;
}

CapabilityFilter with_tag(const std::string& tag) {
    CapabilityFilter f;
    f.require_tags = {tag};
    return f;
}

// How many announcement packets `from` has built for its session to `peer` (broadcasts, pushes
// and forwards all take the next sequence number of the session's announcement stream).
std::uint64_t sent_to(const MeshNode& from, std::uint64_t peer) {
    auto entry = from.peers->get(peer);
    if (!entry || !entry->session) return 0;
    std::uint64_t n = 0;
    entry->session->read_stream(kAnnounceStream, [&](const transport::StreamState& s) { n = s.tx_seq.load(); });
    return n;
}

bool contains(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// ---- announce ----

TEST(Announce, VersionsSelfIndexAndTheBroadcastGate) {
    MeshFixture f;
    auto cfg = small_config();
    // Long enough that no stall of a loaded machine runs it out between the first two announces;
    // the test moves the gate's clock rather than waiting it out.
    cfg.announce_min_interval = 1h;
    const std::uint64_t made_after_us = clock::unix_us();
    auto a = f.add(std::move(cfg));
    auto b = f.add();
    auto c = f.add();
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(f.join(*a, *b));
    ASSERT_TRUE(f.join(*a, *c));
    // Versions count up from the wall clock (microseconds) at the node's making, so that a node
    // made again later with the same identity announces above every version it gave out before.
    const std::uint64_t base = a->announcement_version->load();
    EXPECT_GE(base, made_after_us);
    EXPECT_LE(base, clock::unix_us());

    // When the gate last let a broadcast out.
    auto gate_at = [&] {
        std::shared_lock lock(a->last_broadcast->mu);
        return a->last_broadcast->at;
    };

    ASSERT_TRUE(f.run(a->announce_capabilities(tagged({"gpu-box"}))));
    const auto broadcast_at = gate_at();
    ASSERT_TRUE(broadcast_at);
    const auto stored = a->local_announcement->load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->version, base + 1);
    EXPECT_EQ(stored->ttl_secs, 300u);
    EXPECT_EQ(stored->hop_count, 0);
    EXPECT_FALSE(stored->reflex_addr);
    EXPECT_TRUE(stored->verify());
    EXPECT_EQ(a->find_nodes_by_filter_scoped(with_tag("gpu-box"), ScopeFilter::any()),
              std::vector<std::uint64_t>{a->node_id});
    EXPECT_EQ(sent_to(*a, b->node_id), 1u);
    EXPECT_EQ(sent_to(*a, c->node_id), 1u);

    // Within the interval: the version, the index and the stored copy move; nothing is sent, and
    // the interval still runs from the broadcast (moving the gate's clock below would not show it).
    ASSERT_TRUE(f.run(a->announce_capabilities(tagged({"second"}))));
    EXPECT_EQ(gate_at(), broadcast_at);
    EXPECT_EQ(a->local_announcement->load()->version, base + 2);
    EXPECT_EQ(a->capability_index->get_entry(a->node_id)->version, base + 2);
    EXPECT_TRUE(a->find_nodes_by_filter_scoped(with_tag("gpu-box"), ScopeFilter::any()).empty());
    EXPECT_EQ(sent_to(*a, b->node_id), 1u);
    EXPECT_EQ(sent_to(*a, c->node_id), 1u);

    // After the interval every peer gets the next one; a partitioned peer gets nothing. The last
    // broadcast is dated one interval earlier, as if the interval had passed since.
    a->partition(c->local_addr());
    {
        std::unique_lock lock(a->last_broadcast->mu);
        ASSERT_TRUE(a->last_broadcast->at);
        *a->last_broadcast->at -= a->config.announce_min_interval;
    }
    ASSERT_TRUE(f.run(a->announce_capabilities(tagged({"third"}))));
    EXPECT_EQ(a->local_announcement->load()->version, base + 3);
    EXPECT_EQ(sent_to(*a, b->node_id), 2u);
    EXPECT_EQ(sent_to(*a, c->node_id), 1u);
}

TEST(Announce, PushOnJoinSendsTheStoredAnnouncementOnly) {
    MeshFixture f;
    auto quiet = f.add();
    auto loud = f.add();
    auto peer = f.add();
    ASSERT_TRUE(quiet && loud && peer);
    ASSERT_TRUE(f.join(*quiet, *peer));
    EXPECT_EQ(sent_to(*quiet, peer->node_id), 0u);  // never announced: nothing to push

    ASSERT_TRUE(f.run(loud->announce_capabilities(tagged({"x"}))));
    ASSERT_TRUE(f.join(*peer, *loud));
    EXPECT_EQ(sent_to(*loud, peer->node_id), 1u);  // pushed at the end of its accept
}

TEST(Announce, RefusesAnAnnouncementThatCouldNotBeForwarded) {
    MeshFixture f;
    auto a = f.add();
    ASSERT_TRUE(a);
    const std::uint64_t base = a->announcement_version->load();
    // The encoded size grows one byte per tag byte; the signature is always 128 digits (and the
    // versions base + 1 and base + 2 have as many digits as each other).
    auto encoded = [&](std::size_t tag_len) {
        auto ann = CapabilityAnnouncement::create(a->node_id, a->entity_id(), base + 1, 300,
                                                  tagged({std::string(tag_len, 'a')}));
        ann.sign(a->identity);
        return ann.to_bytes().size();
    };
    const std::size_t at_limit = kMaxAnnouncementBytes - encoded(0);
    ASSERT_EQ(encoded(at_limit), 8093u);

    ASSERT_TRUE(f.run(a->announce_capabilities(tagged({std::string(at_limit, 'a')}))));
    EXPECT_EQ(a->local_announcement->load()->to_bytes().size(), 8093u);

    auto refused = f.run(a->announce_capabilities(tagged({std::string(at_limit + 1, 'b')})));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AdapterError::Kind::Connection);
    EXPECT_EQ(refused.error().message(), "announcement too large: 8094 bytes (limit 8093)");
    // Nothing of it was kept and its version was given back.
    EXPECT_EQ(a->announcement_version->load(), base + 1);
    EXPECT_EQ(a->local_announcement->load()->version, base + 1);
    EXPECT_EQ(a->capability_index->get_entry(a->node_id)->version, base + 1);
    EXPECT_TRUE(a->find_nodes_by_filter_scoped(with_tag(std::string(at_limit + 1, 'b')), ScopeFilter::any()).empty());

    ASSERT_TRUE(f.run(a->announce_capabilities(tagged({}))));
    EXPECT_EQ(a->local_announcement->load()->version, base + 2);
}

// ---- inbound ----

// A started receiving node with two direct peers, `relay` and `other`, and a node `far` that is
// not connected (its announcements reach the receiver only through the relay). Announcements are
// crafted here and sent to the receiver over the peers' real sessions.
struct Inbound {
    MeshFixture f;
    std::shared_ptr<MeshNode> node, relay, other;
    identity::EntityKeypair far = identity::EntityKeypair::generate();
    bool ready = false;

    explicit Inbound(MeshNodeConfig cfg = small_config()) {
        // Only the receiver runs its loops; the long timeout keeps the quiet peers from being
        // declared failed (which would clear what they taught the receiver).
        cfg.session_timeout = 60s;
        auto quiet = [] {
            auto c = small_config();
            c.session_timeout = 60s;
            return c;
        };
        node = f.add(std::move(cfg));
        relay = f.add(quiet());
        other = f.add(quiet());
        if (!node || !relay || !other || !f.join(*relay, *node) || !f.join(*other, *node)) return;
        f.start(*node);
        ready = true;
    }

    static CapabilityAnnouncement make(const identity::EntityKeypair& who, std::uint64_t version, std::uint8_t hop,
                                       bool sign = true, CapabilitySet set = tagged({"t"})) {
        auto a = CapabilityAnnouncement::create(who.node_id(), who.entity_id(), version, 300, std::move(set));
        if (sign) a.sign(who);
        a.hop_count = hop;
        return a;
    }

    std::size_t queued() const {
        std::size_t n = 0;
        node->inbound->for_each([&](std::uint16_t, const std::shared_ptr<InboundQueue>& q) { n += q->size_approx(); });
        return n;
    }

    // Sends the text as one announcement packet from `from` (the relay by default), then a
    // stream-data packet behind it, and waits until that one is queued: the receive task handles
    // one packet at a time in arrival order, so the announcement has been handled by then.
    void deliver(const std::string& text, MeshNode* from = nullptr) {
        if (!from) from = relay.get();
        const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        ASSERT_TRUE(f.run(from->send_subprotocol(node->local_addr(), 0x0C00, bytes)));
        const std::size_t before = queued();
        const std::uint8_t fence[] = {1};
        ASSERT_TRUE(f.run(from->send_subprotocol(node->local_addr(), 0x0001, fence)));
        ASSERT_TRUE(wait_until([&] { return queued() > before; }));
    }
    void deliver(const CapabilityAnnouncement& a, MeshNode* from = nullptr) { deliver(a.to_bytes(), from); }

    bool seen(std::uint64_t id, std::uint64_t version) const { return node->announcement_seen->contains({id, version}); }
    std::optional<std::uint64_t> indexed_version(std::uint64_t id) const {
        auto e = node->capability_index->get_entry(id);
        return e ? std::optional(e->version) : std::nullopt;
    }
    // Waits for the forward task to reach `other`; false when nothing came.
    bool forwarded_to_other(std::uint64_t before) const {
        return wait_until([&] { return sent_to(*node, other->node_id) > before; });
    }
};

TEST(InboundAnnouncement, DirectSignedAnnouncementBindsIndexesAndIsForwarded) {
    auto policy = std::make_shared<identity::SubnetPolicy>(
        identity::SubnetPolicy().add_rule(identity::SubnetRule("zone:", 0).try_map("eu", 3)));
    auto cfg = small_config();
    cfg.subnet_policy = policy;
    cfg.subnet = identity::SubnetId(0x0300'0000);
    Inbound in(std::move(cfg));
    ASSERT_TRUE(in.ready);

    in.deliver(Inbound::make(in.relay->identity, 1, 0, true, tagged({"zone:eu"})));
    EXPECT_TRUE(in.seen(in.relay->node_id, 1));
    EXPECT_EQ(in.indexed_version(in.relay->node_id), 1u);
    EXPECT_EQ(in.node->peer_entities->get(in.relay->node_id), in.relay->entity_id());
    EXPECT_EQ(in.node->peer_subnets->get(in.relay->node_id), identity::SubnetId(0x0300'0000));
    EXPECT_TRUE(in.forwarded_to_other(0));
    EXPECT_EQ(sent_to(*in.node, in.relay->node_id), 0u);  // never back to the sender
    // The same-subnet answer now comes from the learned subnet.
    EXPECT_TRUE(in.node->same_subnet(in.relay->node_id));
    EXPECT_EQ(in.node->find_nodes_by_filter_scoped(with_tag("zone:eu"), ScopeFilter::same_subnet()),
              std::vector<std::uint64_t>{in.relay->node_id});
}

TEST(InboundAnnouncement, ThePeersOwnCopyBindsItsEntityAfterAForwardedCopyOvertookIt) {
    auto policy = std::make_shared<identity::SubnetPolicy>(
        identity::SubnetPolicy().add_rule(identity::SubnetRule("zone:", 0).try_map("eu", 3)));
    auto cfg = small_config();
    cfg.subnet_policy = policy;
    Inbound in(std::move(cfg));
    ASSERT_TRUE(in.ready);
    const auto& other = in.other->identity;

    in.deliver(Inbound::make(other, 1, 1, true, tagged({"zone:eu"})));  // through the relay first
    EXPECT_EQ(in.indexed_version(in.other->node_id), 1u);
    EXPECT_FALSE(in.node->peer_entities->contains(in.other->node_id));
    in.deliver(Inbound::make(other, 1, 0, true, tagged({"zone:eu"})), in.other.get());
    EXPECT_EQ(in.node->peer_entities->get(in.other->node_id), in.other->entity_id());
    EXPECT_EQ(in.node->peer_subnets->get(in.other->node_id), identity::SubnetId(0x0300'0000));
    EXPECT_EQ(in.indexed_version(in.other->node_id), 1u);
    // Once bound, a repeat of the version is dropped as before, whatever it says.
    in.deliver(Inbound::make(other, 1, 0, true, tagged({"changed"})), in.other.get());
    EXPECT_EQ(in.node->capability_index->get(in.other->node_id)->tags, std::vector<std::string>{"zone:eu"});
    EXPECT_EQ(in.node->peer_subnets->get(in.other->node_id), identity::SubnetId(0x0300'0000));
}

TEST(InboundAnnouncement, RelayedAnnouncementTeachesARouteAndBindsNothing) {
    Inbound in;
    ASSERT_TRUE(in.ready);
    const std::uint64_t far_id = in.far.node_id();

    in.deliver(Inbound::make(in.far, 1, 2));
    EXPECT_EQ(in.indexed_version(far_id), 1u);
    const auto route = in.node->router->table()->route(far_id);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->next_hop, in.relay->local_addr());
    EXPECT_EQ(route->metric, 4);
    EXPECT_FALSE(in.node->peer_entities->contains(far_id));
    EXPECT_FALSE(in.node->peer_entities->contains(in.relay->node_id));
    EXPECT_FALSE(in.node->peer_subnets->contains(in.relay->node_id));
    EXPECT_TRUE(in.forwarded_to_other(0));

    // The hop limit: 14 is still passed on, 15 is only indexed.
    in.deliver(Inbound::make(in.far, 2, 14));
    EXPECT_TRUE(in.forwarded_to_other(1));
    EXPECT_EQ(in.node->router->table()->route(far_id)->metric, 4);  // the shorter route stays
    in.deliver(Inbound::make(in.far, 3, 15));
    EXPECT_EQ(in.indexed_version(far_id), 3u);
    std::this_thread::sleep_for(100ms);  // a forward would have been spawned by now
    EXPECT_EQ(sent_to(*in.node, in.other->node_id), 2u);
}

TEST(InboundAnnouncement, AClaimedLifetimeIsCutAndForwardsAreLimitedPerOrigin) {
    Inbound in;
    ASSERT_TRUE(in.ready);
    const std::uint64_t far_id = in.far.node_id();
    auto forever = CapabilityAnnouncement::create(far_id, in.far.entity_id(), 1, 0xFFFF'FFFF, tagged({"t"}));
    forever.sign(in.far);
    forever.hop_count = 1;
    in.deliver(forever);
    ASSERT_TRUE(in.indexed_version(far_id));
    EXPECT_LE(in.node->capability_index->get_entry(far_id)->ttl, std::chrono::seconds(kMaxReceivedAnnouncementTtlSecs));
    EXPECT_TRUE(in.forwarded_to_other(0));

    // Ten versions of one origin in a row: all indexed, only the origin's share of a window passed
    // on. A round that a loaded machine stretched over most of a window proves nothing; it is made
    // again with a new origin (each has a share of its own), once its forwards are out.
    constexpr std::uint64_t kShare = ReceiveLimits::ANNOUNCEMENT_FORWARDS_PER_ORIGIN;
    const auto& refused = in.node->refusals->announcements_not_forwarded;
    for (int round = 0;; ++round) {
        ASSERT_LT(round, 5) << "no round of ten announcements fitted in one forwarding window";
        const auto origin = identity::EntityKeypair::generate();
        const std::uint64_t refused_before = refused.load();
        const std::uint64_t sent_before = sent_to(*in.node, in.other->node_id);
        const auto began = std::chrono::steady_clock::now();
        for (std::uint64_t v = 1; v <= 10; ++v) in.deliver(Inbound::make(origin, v, 1));
        if (std::chrono::steady_clock::now() - began < ReceiveLimits::ANNOUNCEMENT_FORWARD_WINDOW - 1s) {
            EXPECT_EQ(in.indexed_version(origin.node_id()), 10u);
            EXPECT_EQ(refused.load() - refused_before, 10u - kShare);
            EXPECT_TRUE(wait_until([&] { return sent_to(*in.node, in.other->node_id) == sent_before + kShare; }));
            break;
        }
        const std::uint64_t passed_on = 10 - (refused.load() - refused_before);
        ASSERT_TRUE(wait_until([&] { return sent_to(*in.node, in.other->node_id) == sent_before + passed_on; }));
    }
    // Another origin has a share of its own.
    const std::uint64_t before = sent_to(*in.node, in.other->node_id);
    in.deliver(Inbound::make(identity::EntityKeypair::generate(), 1, 1));
    EXPECT_TRUE(in.forwarded_to_other(before));
}

TEST(InboundAnnouncement, TrimmingTheSeenRecordsKeepsTheLatest) {
    AnnouncementSeen seen;
    for (std::uint64_t i = 1; i <= 10; ++i) seen.insert({i, 1}, 1000 + i);  // accepted at 1001..1010
    trim_announcements_seen(seen, 4);
    EXPECT_EQ(seen.size(), 4u);
    for (std::uint64_t i = 7; i <= 10; ++i) EXPECT_TRUE(seen.contains({i, 1})) << i;
    trim_announcements_seen(seen, 8);  // already within: nothing goes
    EXPECT_EQ(seen.size(), 4u);
}

TEST(InboundAnnouncement, RefusalsLeaveNoTrace) {
    Inbound in;
    ASSERT_TRUE(in.ready);
    const auto& relay = in.relay->identity;
    const std::string valid = Inbound::make(relay, 1, 0).to_bytes();

    auto tampered = Inbound::make(relay, 1, 0);
    tampered.capabilities.tags = {"forged"};
    auto misbound = Inbound::make(in.far, 1, 0);
    misbound.node_id = in.relay->node_id;  // the far entity's key, the relay's id
    misbound.sign(in.far);
    std::string deep = valid;
    deep.insert(deep.find("\"tags\":[") + 8, std::string(200, '[') + std::string(200, ']') + ",");

    struct Case {
        const char* what;
        std::string text;
        MeshNode* from;
    };
    const Case cases[] = {
        {"not JSON", "{\"node_id\":", nullptr},
        {"trailing text", valid + " x", nullptr},
        {"trailing NUL", valid + std::string(1, '\0'), nullptr},
        {"missing field", R"({"node_id":1})", nullptr},
        {"nested too deep", deep, nullptr},
        {"direct, from another peer", valid, in.other.get()},
        {"unsigned while signatures are required", Inbound::make(relay, 1, 0, false).to_bytes(), nullptr},
        {"bad signature", tampered.to_bytes(), nullptr},
        {"entity does not hash to the node id", misbound.to_bytes(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        in.deliver(c.text, c.from);
        EXPECT_FALSE(in.seen(in.relay->node_id, 1));
        EXPECT_FALSE(in.indexed_version(in.relay->node_id));
        EXPECT_FALSE(in.node->peer_entities->contains(in.relay->node_id));
    }
    // The node's own announcement coming back is ignored.
    in.deliver(Inbound::make(in.node->identity, 1, 3));
    EXPECT_FALSE(in.seen(in.node->node_id, 1));

    // A later valid copy is still taken; a repeat of its (node, version) is not, whatever it says.
    in.deliver(valid);
    EXPECT_TRUE(in.seen(in.relay->node_id, 1));
    auto again = Inbound::make(relay, 1, 0, true, tagged({"changed"}));
    in.deliver(again);
    EXPECT_EQ(in.node->capability_index->get(in.relay->node_id)->tags, std::vector<std::string>{"t"});
    in.deliver(Inbound::make(relay, 2, 0, true, tagged({"changed"})));
    EXPECT_EQ(in.indexed_version(in.relay->node_id), 2u);

    // Only the two accepted ones go on. Their forwards run as tasks of their own, so wait for both;
    // a forward of a refused one would have been spawned before them.
    EXPECT_TRUE(in.forwarded_to_other(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent_to(*in.node, in.other->node_id), 2u);
}

TEST(InboundAnnouncement, AConflictingEntityBindingIsRefusedAndKept) {
    Inbound in;
    ASSERT_TRUE(in.ready);
    const auto stranger = identity::EntityKeypair::generate();
    in.node->peer_entities->insert(in.relay->node_id, stranger.entity_id());
    in.deliver(Inbound::make(in.relay->identity, 1, 0));
    EXPECT_FALSE(in.seen(in.relay->node_id, 1));
    EXPECT_FALSE(in.indexed_version(in.relay->node_id));
    EXPECT_EQ(in.node->peer_entities->get(in.relay->node_id), stranger.entity_id());
}

TEST(InboundAnnouncement, UnsignedAcceptedWhenAllowedButBindsNothing) {
    auto policy = std::make_shared<identity::SubnetPolicy>(
        identity::SubnetPolicy().add_rule(identity::SubnetRule("zone:", 0).try_map("eu", 3)));
    auto cfg = small_config();
    cfg.require_signed_capabilities = false;
    cfg.subnet_policy = policy;
    Inbound in(std::move(cfg));
    ASSERT_TRUE(in.ready);

    in.deliver(Inbound::make(in.relay->identity, 1, 0, false, tagged({"zone:eu"})));
    EXPECT_EQ(in.indexed_version(in.relay->node_id), 1u);
    EXPECT_FALSE(in.node->peer_entities->contains(in.relay->node_id));
    EXPECT_FALSE(in.node->peer_subnets->contains(in.relay->node_id));
    EXPECT_TRUE(in.forwarded_to_other(0));

    // Its node id must still be the one its entity key stands for.
    auto misbound = Inbound::make(in.far, 1, 0, false);
    misbound.node_id = in.relay->node_id;
    misbound.version = 2;
    in.deliver(misbound);
    EXPECT_EQ(in.indexed_version(in.relay->node_id), 1u);
}

TEST(ForwardAnnouncement, SkipsTheSenderTheHopTowardTheOriginAndPartitionedPeers) {
    MeshFixture f;
    auto node = f.add();
    auto sender = f.add();
    auto toward = f.add();
    auto cut = f.add();
    auto open = f.add();
    ASSERT_TRUE(node && sender && toward && cut && open);
    for (auto* p : {&sender, &toward, &cut, &open}) ASSERT_TRUE(f.join(**p, *node));
    const std::uint64_t origin = 0xABCDEF;
    node->router->table()->add_route_with_metric(origin, toward->local_addr(), 2);
    node->partition(cut->local_addr());

    f.run([](MeshNode& n, std::uint64_t o, std::uint64_t s) -> rt::Task<void> {
        MeshNode::forward_capability_announcement(Bytes::copy_from(std::string_view("{}")), o, s,
                                                  n.router->table(), n.peers, n.partitioned, n.socket);
        co_return;
    }(*node, origin, sender->node_id));
    ASSERT_TRUE(wait_until([&] { return sent_to(*node, open->node_id) == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent_to(*node, sender->node_id), 0u);
    EXPECT_EQ(sent_to(*node, toward->node_id), 0u);
    EXPECT_EQ(sent_to(*node, cut->node_id), 0u);
    EXPECT_EQ(sent_to(*node, open->node_id), 1u);
}

// ---- across nodes and processes ----

TEST(AnnouncementSpread, ThroughARelayToANodeItDoesNotKnow) {
    MeshFixture f;
    auto steady = [] {
        auto c = small_config();
        c.session_timeout = 10s;  // no false failure (which clears what a peer taught) on a busy machine
        return c;
    };
    auto relay_cfg = steady();
    relay_cfg.subnet_policy = std::make_shared<identity::SubnetPolicy>(
        identity::SubnetPolicy().add_rule(identity::SubnetRule("zone:", 0).try_map("eu", 3)));
    auto a = f.add(steady());
    auto b = f.add(std::move(relay_cfg));
    auto c = f.add(steady());
    auto cut = f.add(steady());
    ASSERT_TRUE(a && b && c && cut);
    ASSERT_TRUE(f.join(*a, *b));
    ASSERT_TRUE(f.join(*c, *b));
    ASSERT_TRUE(f.join(*cut, *b));
    b->partition(cut->local_addr());
    f.start_all();

    ASSERT_TRUE(f.run(a->announce_capabilities(tagged({"zone:eu", "svc"}))));

    ASSERT_TRUE(wait_until([&] { return b->capability_index->get_entry(a->node_id).has_value(); }));
    EXPECT_EQ(b->peer_entities->get(a->node_id), a->entity_id());
    EXPECT_EQ(b->peer_subnets->get(a->node_id), identity::SubnetId(0x0300'0000));

    ASSERT_TRUE(wait_until([&] { return c->capability_index->get_entry(a->node_id).has_value(); }));
    const auto route = c->router->table()->route(a->node_id);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->next_hop, b->local_addr());
    EXPECT_EQ(route->metric, 3);  // hop count 1 + 2
    EXPECT_FALSE(c->peer_entities->contains(a->node_id));  // relayed: binds nothing
    EXPECT_EQ(c->find_nodes_by_filter_scoped(with_tag("svc"), ScopeFilter::any()), std::vector{a->node_id});

    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent_to(*b, a->node_id), 0u);  // not back to its origin
    EXPECT_EQ(sent_to(*c, b->node_id), 0u);  // not back to the relay
    EXPECT_EQ(sent_to(*b, cut->node_id), 0u);
    EXPECT_FALSE(cut->capability_index->get_entry(a->node_id));

    // A node joining later gets the stored announcement pushed and learns it first hand.
    auto late = f.add(steady());
    ASSERT_TRUE(late);
    ASSERT_TRUE(f.join(*a, *late));  // the started node connects; the new one accepts
    f.start(*late);
    EXPECT_TRUE(wait_until([&] { return late->peer_entities->get(a->node_id) == a->entity_id(); }));
    EXPECT_EQ(late->capability_index->get_entry(a->node_id)->version, a->local_announcement->load()->version);
}

TEST(AnnouncementSpread, FromANodeInAnotherProcess) {
    kiv::test::ChildNode child(KIV_MESH_CHILD);
    ASSERT_TRUE(child.started());
    MeshFixture f;
    auto cfg = small_config();
    cfg.session_timeout = 60s;  // the child runs no heartbeat loop
    auto parent = f.add(std::move(cfg));
    ASSERT_TRUE(parent);
    ASSERT_TRUE(f.join_child(*parent, child));
    ASSERT_EQ(child.read_line(), "accepted " + parent->local_addr().to_string());
    f.start(*parent);

    child.send("announce child-svc");
    ASSERT_EQ(child.read_line(), "announced");
    EXPECT_TRUE(wait_until([&] {
        return parent->find_nodes_by_filter_scoped(with_tag("child-svc"), ScopeFilter::global_only()) ==
               std::vector{child.node_id()};
    }));
    EXPECT_TRUE(parent->peer_entities->contains(child.node_id()));
}

TEST(AnnouncementSpread, ARestartedNodeIsFoundWithItsNewCapabilitiesAtOnce) {
    std::array<std::uint8_t, 32> seed{};
    random::fill_or_fatal(seed, "test seed");
    MeshFixture f;
    auto cfg = small_config();
    // The restart must come well within the failure bound, and the restarted child must not be
    // declared failed (which drops its entry) while a loaded machine holds up its heartbeats.
    cfg.session_timeout = 20s;
    auto parent = f.add(std::move(cfg));
    ASSERT_TRUE(parent);
    f.start(*parent);
    auto find = [&](const std::string& tag) {
        return parent->find_nodes_by_filter_scoped(with_tag(tag), ScopeFilter::any());
    };
    // A child with the one identity joins the running parent (the child accepts, as a restarted
    // node must), starts and announces `tag`; its node id.
    auto run_child = [&](kiv::test::ChildNode& child, const std::string& tag) {
        EXPECT_TRUE(child.started()) << child.failure();
        EXPECT_TRUE(f.join_child(*parent, child));
        EXPECT_TRUE(child.read_line().value_or("").starts_with("accepted "));
        child.send("start");
        EXPECT_EQ(child.read_line(), "started");
        child.send("announce " + tag);
        EXPECT_EQ(child.read_line(), "announced");
        return child.node_id();
    };

    kiv::test::ChildNode before(KIV_MESH_CHILD, {"--seed", hex::encode(seed)});
    const std::uint64_t id = run_child(before, "old-svc");
    ASSERT_TRUE(wait_until([&] { return find("old-svc") == std::vector{id}; }));
    before.kill_now();

    // Restarted at once on its old port, well within the failure bound: its first announcement
    // must not pass for one the parent has seen. Taken for a repeat, it would be dropped, and the
    // old entry listed for the rest of its 300 s.
    kiv::test::ChildNode after(KIV_MESH_CHILD, {"--bind", before.addr(), "--seed", hex::encode(seed)});
    ASSERT_EQ(run_child(after, "new-svc"), id);
    EXPECT_TRUE(wait_until([&] { return find("new-svc") == std::vector{id}; })) << "the new announcement was not taken";
    EXPECT_TRUE(find("old-svc").empty());
}

// ---- scoped discovery ----

TEST(ScopedDiscovery, ScopesSubnetsAndBestNode) {
    MeshFixture f;
    auto node = f.add();
    ASSERT_TRUE(node);
    const auto peer = identity::EntityKeypair::generate();
    const auto local_peer = identity::EntityKeypair::generate();
    auto index = [&](const identity::EntityKeypair& k, std::vector<std::string> tags, std::uint32_t memory) {
        auto set = tagged(std::move(tags));
        set.hardware.memory_mb = memory;
        node->capability_index->index(Inbound::make(k, 1, 0, true, std::move(set)));
    };
    CapabilityRequirement req;
    req.prefer_more_memory = 1.0f;
    EXPECT_FALSE(node->find_best_node_scoped(req, ScopeFilter::any()));  // empty index

    ASSERT_TRUE(f.run(node->announce_capabilities(tagged({"svc"}))));
    index(peer, {"svc"}, 1024);
    index(local_peer, {"svc", "scope:subnet-local"}, 4096);
    const CapabilityFilter svc = with_tag("svc");

    // Without a policy an unplaced peer is outside the node's subnet; the node itself is inside.
    EXPECT_EQ(node->find_nodes_by_filter_scoped(svc, ScopeFilter::same_subnet()), std::vector{node->node_id});
    auto any = node->find_nodes_by_filter_scoped(svc, ScopeFilter::any());
    EXPECT_EQ(any.size(), 2u);
    EXPECT_TRUE(contains(any, node->node_id) && contains(any, peer.node_id()));
    EXPECT_EQ(node->find_best_node_scoped(req, ScopeFilter::any()), peer.node_id());

    // A subnet-local node shows only under same_subnet, and only once placed in the own subnet.
    node->peer_subnets->insert(local_peer.node_id(), node->local_subnet);
    EXPECT_FALSE(contains(node->find_nodes_by_filter_scoped(svc, ScopeFilter::any()), local_peer.node_id()));
    auto same = node->find_nodes_by_filter_scoped(svc, ScopeFilter::same_subnet());
    EXPECT_TRUE(contains(same, local_peer.node_id()) && contains(same, node->node_id));
    EXPECT_EQ(node->find_best_node_scoped(req, ScopeFilter::same_subnet()), local_peer.node_id());
    node->peer_subnets->insert(local_peer.node_id(), identity::SubnetId(0x0900'0000));
    EXPECT_EQ(node->find_nodes_by_filter_scoped(svc, ScopeFilter::same_subnet()), std::vector{node->node_id});
    EXPECT_EQ(node->find_best_node_scoped(req, ScopeFilter::same_subnet()), node->node_id);
}

TEST(ScopedDiscovery, AnAnnouncementNearTheEndOfItsLifeIsCollected) {
    MeshFixture f;
    auto node = f.add();
    ASSERT_TRUE(node);
    const auto peer = identity::EntityKeypair::generate();
    auto old = Inbound::make(peer, 1, 0);
    old.timestamp_ns -= 299'800'000'000ull;  // 200 ms of its 300 s left
    old.sign(peer);
    node->capability_index->index(old);
    ASSERT_EQ(node->find_nodes_by_filter_scoped(with_tag("t"), ScopeFilter::any()), std::vector{peer.node_id()});
    f.start(*node);  // the collection loop runs every 100 ms here
    EXPECT_TRUE(wait_until([&] { return node->find_nodes_by_filter_scoped(with_tag("t"), ScopeFilter::any()).empty(); }));
}

}  // namespace
}  // namespace kiv::mesh
