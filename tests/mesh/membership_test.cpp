// Membership requests between started nodes: round trips, every refusal, the waits, blocking of
// peers that keep failing, the channel limit, which presented tokens count, and requests to peers
// reached only through a relay.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "channel_rig.hpp"
#include "mesh/auth_guard.hpp"
#include "mesh/subscriber_roster.hpp"
#include "support/routed_initiator.hpp"
#include "transport/socket.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using identity::EntityKeypair;
using identity::PermissionToken;
using identity::TokenScope;
using test::ChannelRig;
using test::failure_text;
using test::id;
using test::name;

TEST(Membership, SubscribeAndUnsubscribeRoundTrips) {
    ChannelRig r(1);
    auto& s = *r.subs[0];
    r.add_channel("news");
    r.start_all();

    ASSERT_TRUE(r.subscribe(s, "news")) << failure_text(r.subscribe(s, "news"));
    EXPECT_TRUE(r.pub->roster->is_subscribed(s.node_id, id("news")));
    EXPECT_TRUE(r.pub->auth_guard->is_authorized_full(s.node_id, "news"));
    ASSERT_TRUE(r.subscribe(s, "news"));  // again: still one membership
    EXPECT_EQ(r.pub->roster->channels_for_peer_count(s.node_id), 1u);

    ASSERT_TRUE(r.unsubscribe(s, "news"));
    EXPECT_FALSE(r.pub->roster->is_subscribed(s.node_id, id("news")));
    EXPECT_FALSE(r.pub->auth_guard->is_authorized_full(s.node_id, "news"));
    // Never joined, and not even registered: still accepted.
    EXPECT_TRUE(r.unsubscribe(s, "other"));
    EXPECT_TRUE(s.pending_membership->empty());
}

TEST(Membership, RefusalsReachTheCallerAsTexts) {
    ChannelRig r(1, [](MeshNodeConfig& c) { c.max_channels_per_peer = 3; });
    auto& s = *r.subs[0];
    for (const char* c : {"c1", "c2", "c3", "c4"}) r.add_channel(c);
    r.add_channel("locked", [](ChannelConfig& c) { c.require_token = true; });
    r.add_channel("hidden", [](ChannelConfig& c) { c.visibility = Visibility::Exported; });
    r.add_channel("gpu-only", [](ChannelConfig& c) {
        c.subscribe_caps = capability::CapabilityFilter{};
        c.subscribe_caps->require_gpu = true;
    });
    r.start_all();

    const std::string rejected = "membership request rejected: ";
    struct Case {
        const char* channel;
        std::string text;
    };
    const Case cases[] = {
        {"unregistered", rejected + "Some(UnknownChannel)"},
        {"locked", rejected + "Some(Unauthorized)"},  // no entity known, no token
        {"hidden", rejected + "Some(Unauthorized)"},
        {"gpu-only", rejected + "Some(Unauthorized)"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_text(r.subscribe(s, c.channel)), c.text) << c.channel;

    // The limit of 3 channels: a fourth is refused, re-subscribing to one of the three is not.
    for (const char* c : {"c1", "c2", "c3"}) ASSERT_TRUE(r.subscribe(s, c)) << c;
    EXPECT_EQ(failure_text(r.subscribe(s, "c4")), rejected + "Some(TooManyChannels)");
    EXPECT_TRUE(r.subscribe(s, "c2"));
    ASSERT_TRUE(r.unsubscribe(s, "c1"));
    EXPECT_TRUE(r.subscribe(s, "c4"));
    EXPECT_FALSE(r.pub->roster->is_subscribed(s.node_id, id("locked")));
    EXPECT_TRUE(s.pending_membership->empty());
}

TEST(Membership, WaitsEndWithTheirTexts) {
    kiv::test::MeshFixture f;
    auto quick = test::steady_config();
    quick.membership_ack_timeout = 200ms;
    auto a = f.add(quick), silent = f.add(test::steady_config()), b = f.add(test::steady_config());
    ASSERT_TRUE(a && silent && b);
    ASSERT_TRUE(f.join(*a, *silent));
    ASSERT_TRUE(f.join(*b, *a));
    f.start(*a);
    f.start(*b);  // `silent` never runs its receive loop: no answer ever comes

    auto timed_out = f.run(a->send_membership_request(silent->node_id, name("news"), MembershipOp::Subscribe));
    EXPECT_EQ(failure_text(timed_out), "membership ack timeout (200ms) for channel news");

    auto unknown = f.run(a->send_membership_request(0x2a, name("news"), MembershipOp::Subscribe));
    EXPECT_EQ(failure_text(unknown), "no session to publisher 0x2a");
    EXPECT_EQ(unknown.error().display(), "connection error: no session to publisher 0x2a");

    // A requester that was never started sends, but nothing hands it the answer.
    auto never_started = f.run(silent->send_membership_request(a->node_id, name("news"), MembershipOp::Subscribe));
    EXPECT_EQ(failure_text(never_started), "membership ack timeout (2s) for channel news");
    EXPECT_TRUE(kiv::test::wait_until([&] { return a->roster->is_subscribed(silent->node_id, id("news")); }));
    EXPECT_TRUE(a->pending_membership->empty());
    EXPECT_TRUE(silent->pending_membership->empty());
}

TEST(Membership, PeersThatKeepFailingAreBlockedForAWhile) {
    ChannelRig r(1, [](MeshNodeConfig& c) { c.subscribe_block_duration = 500ms; });
    auto& s = *r.subs[0];
    r.add_channel("open");
    r.start_all();
    const std::string unknown = "membership request rejected: Some(UnknownChannel)";
    const std::string limited = "membership request rejected: Some(RateLimited)";

    for (int i = 1; i <= 16; ++i) ASSERT_EQ(failure_text(r.subscribe(s, "nope")), unknown) << i;
    EXPECT_EQ(failure_text(r.subscribe(s, "open")), limited);  // even a good request, while blocked
    EXPECT_EQ(failure_text(r.subscribe(s, "nope")), limited);
    ASSERT_TRUE(kiv::test::wait_until([&] { return failure_text(r.subscribe(s, "nope")) == unknown; }));
    // A fresh count: the first refusal after the block was number 1.
    for (int i = 2; i <= 16; ++i) ASSERT_EQ(failure_text(r.subscribe(s, "nope")), unknown) << i;
    EXPECT_EQ(failure_text(r.subscribe(s, "nope")), limited);
}

TEST(Membership, AcceptancesDoNotClearTheCountAndCountingCanBeOff) {
    ChannelRig r(1, [](MeshNodeConfig& c) { c.subscribe_block_duration = 500ms; });
    r.add_channel("open");
    r.start_all();
    auto& s = *r.subs[0];
    const std::string unknown = "membership request rejected: Some(UnknownChannel)";
    const std::string limited = "membership request rejected: Some(RateLimited)";
    // One accepted request before every 15 refused ones: the 16th refusal within the window blocks.
    int refused = 0;
    for (int round = 0; refused < 16; ++round) {
        ASSERT_TRUE(r.subscribe(s, "open")) << round;
        for (int i = 0; i < 15 && refused < 16; ++i, ++refused) ASSERT_EQ(failure_text(r.subscribe(s, "nope")), unknown) << refused;
    }
    EXPECT_EQ(failure_text(r.subscribe(s, "open")), limited);
    // The block ends with its duration; the count then starts afresh.
    ASSERT_TRUE(kiv::test::wait_until([&] { return r.subscribe(s, "open").has_value(); }));
    EXPECT_EQ(failure_text(r.subscribe(s, "nope")), unknown);

    // Refusals older than the window no longer count.
    ChannelRig brief(1, [](MeshNodeConfig& c) {
        c.subscribe_failure_threshold = 3;
        c.subscribe_failure_window = 300ms;
    });
    brief.start_all();
    auto& b = *brief.subs[0];
    for (int i = 0; i < 2; ++i) ASSERT_EQ(failure_text(brief.subscribe(b, "nope")), unknown);
    std::this_thread::sleep_for(350ms);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(failure_text(brief.subscribe(b, "nope")), unknown);

    ChannelRig off(1, [](MeshNodeConfig& c) { c.subscribe_failure_threshold = 65535; });
    off.start_all();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(failure_text(off.subscribe(*off.subs[0], "nope")), "membership request rejected: Some(UnknownChannel)");
    EXPECT_TRUE(off.pub->subscribe_failures->empty());
}

TEST(Membership, NodeWithoutRegistryAcceptsAndQueueGroupsArrive) {
    kiv::test::MeshFixture f;
    auto s = f.add(test::steady_config()), p = f.add(test::steady_config());
    ASSERT_TRUE(s && p && f.join(*s, *p));
    f.start_all();
    ASSERT_TRUE(f.run(s->send_membership_request(p->node_id, name("any/thing"), MembershipOp::Subscribe, std::nullopt,
                                                 std::string("workers"))));
    auto subs = p->roster->subscribers(id("any/thing"));
    ASSERT_TRUE(subs);
    EXPECT_EQ(subs->group_members("workers"), std::vector<std::uint64_t>{s->node_id});
}

// Which presented tokens let a peer into a channel that requires one, and which are kept.
TEST(Membership, OnlyTokensTracingBackToThePublisherCount) {
    ChannelRig r(1);
    auto& s = *r.subs[0];
    r.add_channel("vault", [](ChannelConfig& c) { c.require_token = true; });
    r.start_all();
    const std::uint16_t hash = id("vault").hash();
    const std::uint32_t sub = TokenScope::kSubscribe;
    const auto middle = EntityKeypair::generate();
    const auto stranger = EntityKeypair::generate();
    const std::uint64_t now = kiv::clock::unix_secs();
    // The publisher's host handed it a delegable grant for `middle`.
    r.cache->insert_unchecked(
        PermissionToken::try_issue(r.root(), middle.entity_id(), sub | TokenScope::kDelegate, hash, 3600, 2).value());

    // The subscriber node keeps its signing key to itself, so the tests speak for it with a keypair
    // whose entity the publisher takes for the subscriber's.
    const auto own = EntityKeypair::generate();
    r.pub->peer_entities->insert(s.node_id, own.entity_id());
    auto expired_parent = EntityKeypair::generate();
    r.cache->insert_unchecked(PermissionToken::try_issue_at(now - 100, r.root(), expired_parent.entity_id(),
                                                            sub | TokenScope::kDelegate, hash, 10, 2)
                                  .value());
    struct Case {
        const char* what;
        PermissionToken token;
        bool accepted;
    };
    // Refusals first: an accepted token stays cached and would let the later requests in.
    const std::vector<Case> cases = {
        {"self-issued", PermissionToken::try_issue(own, own.entity_id(), sub, hash, 3600, 0).value(), false},
        {"delegated without an anchor", PermissionToken::try_issue(stranger, own.entity_id(), sub, hash, 3600, 1).value(),
         false},
        {"delegated under an expired grant",
         PermissionToken::try_issue(expired_parent, own.entity_id(), sub, hash, 3600, 1).value(), false},
        {"issued by the publisher's entity", PermissionToken::try_issue(r.root(), own.entity_id(), sub, hash, 3600, 0).value(),
         true},
        {"delegated through the cached grant", PermissionToken::try_issue(middle, own.entity_id(), sub, hash, 3600, 1).value(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(r.unsubscribe(s, "vault"));
        const auto bytes = c.token.to_bytes();
        auto result = r.subscribe(s, "vault", Bytes::copy_from(bytes));
        const auto kept = r.cache->tokens_under(own.entity_id(), hash);
        const bool cached = std::any_of(kept.begin(), kept.end(), [&](const auto& t) { return t == c.token; });
        if (c.accepted) {
            EXPECT_TRUE(result) << failure_text(result);
            EXPECT_TRUE(cached);
        } else {
            EXPECT_EQ(failure_text(result), "membership request rejected: Some(Unauthorized)");
            EXPECT_FALSE(cached);
            EXPECT_FALSE(r.pub->roster->is_subscribed(s.node_id, id("vault")));
        }
    }
}

// A node restarted with the same identity and port (so with the node id and address the publisher
// already knows) joins the running publisher again, starts and subscribes at once, a thousand
// times: every Subscribe is answered, each well within a second. The Subscribe may reach the
// publisher right behind the handshake's last message.
TEST(Membership, ASubscribeRightAfterARejoinIsAnswered) {
    ChannelRig r(0);
    r.add_channel("news");
    r.start_all();
    std::array<std::uint8_t, 32> seed;
    random::fill_or_fatal(seed, "test seed");
    auto config = test::steady_config();
    config.membership_ack_timeout = 5s;
    constexpr int kCycles = 1000;
    auto slowest = Duration::zero();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        auto made = r.f.run(MeshNode::create(EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(seed)), config));
        ASSERT_TRUE(made) << "cycle " << cycle << ": " << made.error().display();
        auto s = std::move(*made);
        config.bind_addr = s->local_addr();  // the next life binds the same port
        // As in another process: the restarted node goes on once its own accept has returned,
        // whether or not the publisher's connect has.
        auto connected = r.f.runtime().spawn(r.pub->connect(s->local_addr(), s->static_public_key(), s->node_id));
        auto accepted = r.f.run(s->accept(r.pub->node_id));
        ASSERT_TRUE(accepted) << "cycle " << cycle << ": " << accepted.error().display();
        r.f.start(*s);
        const auto began = std::chrono::steady_clock::now();
        auto subscribed = r.subscribe(*s, "news");
        const auto took = std::chrono::steady_clock::now() - began;
        auto joined = r.f.run(connected.join());
        ASSERT_TRUE(joined && *joined) << "cycle " << cycle;
        slowest = std::max<Duration>(slowest, std::chrono::duration_cast<Duration>(took));
        ASSERT_TRUE(subscribed) << "cycle " << cycle << ": " << failure_text(subscribed);
        EXPECT_LT(took, 1s) << "cycle " << cycle;

        ASSERT_TRUE(r.f.run(s->shutdown()));
        // The next life needs the port: the old socket goes with the node's last holder.
        std::weak_ptr<transport::KivSocket> socket = s->socket;
        s.reset();
        ASSERT_TRUE(kiv::test::wait_until([&] { return socket.expired(); })) << "cycle " << cycle;
    }
    EXPECT_TRUE(r.pub->roster->is_subscribed(EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(seed)).node_id(),
                                             id("news")));
    RecordProperty("slowest_subscribe_us",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
}

TEST(Membership, PeersBehindARelayAreRefusedBeforeAnythingIsSent) {
    kiv::test::MeshFixture f;
    auto d = f.add(test::steady_config()), relay = f.add(test::steady_config());
    ASSERT_TRUE(d && relay && f.join(*relay, *d));
    f.start_all();
    // A peer that joined `d` through `relay`: `d` reaches it at the relay's address.
    const std::uint64_t routed = 0x5151'0000'2222'3333ull;
    kiv::test::RoutedInitiatorOptions o;
    o.initiator_id = routed;
    o.responder_id = d->node_id;
    o.responder_public = d->static_public_key();
    o.psk.fill(7);
    auto init = kiv::test::RoutedInitiator::create(o);
    ASSERT_TRUE(init);
    ASSERT_TRUE(f.run(relay->socket->send_to(init->first_datagram(), d->local_addr())));
    ASSERT_TRUE(kiv::test::wait_until([&] { return d->peers->contains(routed); }));

    auto result = f.run(d->send_membership_request(routed, name("news"), MembershipOp::Subscribe));
    EXPECT_EQ(failure_text(result), fmt::format("no session to publisher {:#x}", routed));
    EXPECT_TRUE(d->pending_membership->empty());
    EXPECT_TRUE(relay->roster->channels().empty());
}

}  // namespace
}  // namespace kiv::mesh
