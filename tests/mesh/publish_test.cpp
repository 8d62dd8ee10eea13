// Publish fan-out between started nodes: deliveries on the channel stream, the failure policies,
// the publisher's own access rules, visibility, token re-checks, credit and the size limit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "channel_rig.hpp"
#include "mesh/auth_guard.hpp"
#include "mesh/subscriber_roster.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using identity::PermissionToken;
using identity::TokenScope;
using test::ChannelRig;
using test::failure_text;
using test::id;

// Everything the node has received on the channel's stream so far, oldest first.
std::vector<std::string> take_received(ChannelRig& r, MeshNode& s, const std::string& channel) {
    // A message lands in the shard given by its stream number modulo the receiving node's own
    // shard count, so polling that one shard is enough for one channel. Another channel may map to
    // the same shard, and its events would then show up here too.
    const auto shard = static_cast<std::uint16_t>(channel_stream_id(id(channel).hash()) % s.config.num_shards);
    auto polled = r.f.run(s.poll_shard(shard, std::nullopt, 1000));
    std::vector<std::string> out;
    for (const auto& e : polled->events) out.emplace_back(e.raw.view());
    return out;
}

// Waits until the node has received `n` messages on the channel; all of them.
std::vector<std::string> receive(ChannelRig& r, MeshNode& s, const std::string& channel, std::size_t n) {
    std::vector<std::string> got;
    // Each poll hands over events once, so the batches are appended. A batch is taken whole, so
    // the result can hold more than `n`. On a timeout the partial list is returned, and the
    // caller's comparison reports the shortfall.
    kiv::test::wait_until([&] {
        for (auto& m : take_received(r, s, channel)) got.push_back(std::move(m));
        return got.size() >= n;
    });
    return got;
}

// A roster and guard entry for a node the publisher has no session with.
void add_ghost(ChannelRig& r, const std::string& channel, std::uint64_t ghost) {
    // Both entries are needed: the roster makes the node a recipient, and the guard entry keeps
    // the publish from filtering it out before the send. With both in place the attempt reaches
    // the session lookup, which is where it fails for a node without a session.
    r.pub->roster->add_with_mode(id(channel), ghost, std::nullopt);
    r.pub->auth_guard->allow_channel(ghost, channel);
}

std::string no_session(std::uint64_t node) {
    return fmt::format("connection error: publish: no session for subscriber {:#x}", node);
}

TEST(Publish, ReachesEverySubscriberOnTheChannelStream) {
    ChannelRig r(3);
    r.add_channel("news");
    r.start_all();
    for (auto& s : r.subs) ASSERT_TRUE(r.subscribe(*s, "news"));

    auto report = r.publish("news", "hello");
    ASSERT_TRUE(report) << failure_text(report);
    EXPECT_EQ(report->attempted, 3u);
    EXPECT_EQ(report->delivered, 3u);
    EXPECT_TRUE(report->errors.empty());
    const std::uint64_t stream = channel_stream_id(id("news").hash());
    // The other checks derive the stream from channel_stream_id itself, so this spells the number
    // out once: bit 48 set, combined with the channel hash.
    EXPECT_EQ(stream, (std::uint64_t{1} << 48) | id("news").hash());
    for (auto& s : r.subs) {
        EXPECT_EQ(receive(r, *s, "news", 1), std::vector<std::string>{"hello"});
        // Stream statistics are looked up by the node at the other end, so the subscriber asks
        // with the publisher's id and the publisher, below, with the subscriber's. Later tests use
        // the absence of such an entry as proof that nothing was sent.
        EXPECT_TRUE(s->stream_stats(r.pub->node_id, stream));
        // The receiver's grant returns exactly the credit the send took.
        EXPECT_TRUE(kiv::test::wait_until([&] {
            auto st = r.pub->stream_stats(s->node_id, stream);
            return st && st->tx_credit_remaining == DEFAULT_STREAM_WINDOW_BYTES;
        }));
    }

    // Several payloads travel as the events of one packet, in order.
    auto many = r.f.run(r.pub->publish_many(id("news"), {Bytes::copy_from("a"), Bytes::copy_from("b")}, {}));
    ASSERT_TRUE(many);
    EXPECT_EQ(receive(r, *r.subs[0], "news", 2), (std::vector<std::string>{"a", "b"}));
}

TEST(Publish, FailurePolicies) {
    ChannelRig r(1);
    r.add_channel("dead");
    r.add_channel("mixed");
    r.start_all();
    auto& s = *r.subs[0];
    ASSERT_TRUE(r.subscribe(s, "mixed"));
    for (std::uint64_t ghost : {0xdead0001ull, 0xdead0002ull}) add_ghost(r, "dead", ghost);
    add_ghost(r, "mixed", 0xdead0003ull);
    // Errors are reported in dispatch order, which need not be the order in which the nodes were
    // added, so the expectations below index into this order.
    const auto dead_order = r.pub->roster->dispatch_recipients(id("dead"));
    const auto mixed_order = r.pub->roster->dispatch_recipients(id("mixed"));
    ASSERT_EQ(dead_order.size(), 2u);
    ASSERT_EQ(mixed_order.size(), 2u);

    // Under the default options a publish in which no recipient was reached is an error as a
    // whole, and it quotes the failure of the first recipient in dispatch order.
    auto best = r.publish("dead", "x");
    EXPECT_EQ(failure_text(best), fmt::format("all 2 peers failed (first: {:#x}: {})", dead_order[0],
                                              no_session(dead_order[0])));

    // Collect differs exactly here: the same total failure comes back as a report with one error
    // per recipient.
    auto collect = r.publish("dead", "x", {PublishReliability::FireAndForget, OnFailure::Collect, 32});
    ASSERT_TRUE(collect);
    EXPECT_EQ(collect->attempted, 2u);
    EXPECT_EQ(collect->delivered, 0u);
    ASSERT_EQ(collect->errors.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(collect->errors[i].first, dead_order[i]);
        EXPECT_EQ(collect->errors[i].second.display(), no_session(dead_order[i]));
    }

    struct Case {
        const char* what;
        PublishConfig options;
        std::size_t delivered, errors;
    };
    // Fail fast delivers to whoever precedes the ghost. If the live subscriber comes first, one
    // delivery is made before the error; if the ghost comes first, the count is 0. Either order is
    // accepted.
    const std::size_t ghost_at = mixed_order[0] == s.node_id ? 1 : 0;
    const Case cases[] = {
        {"best effort, one of two fails", {PublishReliability::FireAndForget, OnFailure::BestEffort, 32}, 1, 1},
        {"max_inflight 0 is one at a time", {PublishReliability::Reliable, OnFailure::BestEffort, 0}, 1, 1},
        {"fail fast stops at the ghost", {PublishReliability::FireAndForget, OnFailure::FailFast, 32}, ghost_at, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto report = r.publish("mixed", c.what, c.options);
        ASSERT_TRUE(report) << failure_text(report);
        // `attempted` counts the chosen recipients, not the sends actually tried: it stays 2 even
        // when fail fast stops at the first.
        EXPECT_EQ(report->attempted, 2u);
        EXPECT_EQ(report->delivered, c.delivered);
        ASSERT_EQ(report->errors.size(), c.errors);
        EXPECT_EQ(report->errors[0].first, 0xdead0003ull);
        // When no delivery is expected, the wait is satisfied by its first poll, so this becomes a
        // single look that must find nothing. Draining the messages here also keeps them out of
        // the next case's count.
        EXPECT_EQ(receive(r, s, "mixed", c.delivered).size(), c.delivered);
    }
    // Fail fast with no delivery still yields a report, unlike best effort, and the second ghost
    // adds no error because the loop ended at the first.
    auto fail_fast = r.publish("dead", "x", {PublishReliability::FireAndForget, OnFailure::FailFast, 32});
    ASSERT_TRUE(fail_fast);
    EXPECT_EQ(fail_fast->attempted, 2u);
    EXPECT_EQ(fail_fast->errors.size(), 1u);

    // Nobody subscribed: an empty report whatever the policy.
    for (auto policy : {OnFailure::BestEffort, OnFailure::FailFast, OnFailure::Collect}) {
        // Having no recipients does not count as having all of them fail, so best effort succeeds
        // here as well.
        auto empty = r.publish("quiet", "x", {PublishReliability::FireAndForget, policy, 32});
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->attempted, 0u);
        EXPECT_TRUE(empty->errors.empty());
    }
}

TEST(Publish, ThePublishersOwnAccessRules) {
    ChannelRig r(1);
    auto& s = *r.subs[0];
    r.add_channel("tagged", [](ChannelConfig& c) {
        // The filter is applied to the publishing node's own announced capabilities. The
        // subscriber announces no tag and is still let in.
        c.publish_caps = capability::CapabilityFilter{};
        c.publish_caps->require_tags = {"gpu"};
    });
    r.add_channel("vault", [](ChannelConfig& c) { c.require_token = true; });
    r.bind_entity(s);
    r.start_all();
    ASSERT_TRUE(r.subscribe(s, "tagged"));
    ASSERT_TRUE(r.subscribe(s, "vault", r.token_for(s, "vault")));

    for (const char* channel : {"tagged", "vault"}) {
        EXPECT_EQ(failure_text(r.publish(channel, "x")), "channel: publish denied by channel ACL") << channel;
        // The refusal comes before any send, so no stream to the subscriber has been opened.
        EXPECT_FALSE(r.pub->stream_stats(s.node_id, channel_stream_id(id(channel).hash()))) << channel;
    }
    // Once the node announces the tag, its filter passes.
    capability::CapabilitySet gpu;
    gpu.tags.push_back("gpu");
    ASSERT_TRUE(r.f.run(r.pub->announce_capabilities(gpu)));
    auto tagged = r.publish("tagged", "tagged");
    ASSERT_TRUE(tagged) << failure_text(tagged);
    EXPECT_EQ(tagged->delivered, 1u);
    // With a publish token for its own entity the node may publish on its token channel.
    const auto own = r.root();
    // Issuer and subject are the same entity, since the token must cover the publisher itself. The
    // subscriber's token, presented above, did not give the publisher this right.
    r.cache->insert_unchecked(
        PermissionToken::try_issue(own, own.entity_id(), TokenScope::kPublish, id("vault").hash(), 3600, 0).value());
    auto report = r.publish("vault", "secret");
    ASSERT_TRUE(report) << failure_text(report);
    EXPECT_EQ(report->delivered, 1u);
    // The exact list also shows that the refused "x" was not held back and sent later.
    EXPECT_EQ(receive(r, s, "vault", 1), std::vector<std::string>{"secret"});

    // A channel without a configuration goes out with the default visibility and no checks.
    add_ghost(r, "free", s.node_id);
    auto free = r.publish("free", "open");
    ASSERT_TRUE(free);
    EXPECT_EQ(free->delivered, 1u);
}

TEST(Publish, ExpiredSubscribeTokensAreRevokedAtTheGuardOnly) {
    // An hour between sweeps keeps the periodic sweep out of the test, so the expired token has to
    // be noticed by the publish itself.
    ChannelRig r(1, [](MeshNodeConfig& c) { c.token_sweep_interval = 1h; });
    auto& s = *r.subs[0];
    r.add_channel("vault", [](ChannelConfig& c) { c.require_token = true; });
    r.bind_entity(s);
    const auto own = r.root();
    // The publisher needs its own publish right here. Without it the publish would be denied
    // outright, and the empty report expected below could not be put down to the subscriber's
    // token.
    r.cache->insert_unchecked(
        PermissionToken::try_issue(own, own.entity_id(), TokenScope::kPublish, id("vault").hash(), 3600, 0).value());
    r.start_all();
    // A one-second token ends with the second after the one it was issued in: issued as a second
    // begins, it holds for nearly a second, time enough for the subscribe on a loaded machine too.
    const auto issued_in = kiv::clock::unix_secs();
    ASSERT_TRUE(kiv::test::wait_until([&] { return kiv::clock::unix_secs() > issued_in; }, 5s));
    const Bytes token = r.token_for(s, "vault", TokenScope::kSubscribe, 1);
    ASSERT_TRUE(r.subscribe(s, "vault", token));
    const auto parsed = PermissionToken::from_bytes(token.span()).value();
    ASSERT_TRUE(kiv::test::wait_until([&] { return kiv::clock::unix_secs() >= parsed.not_after; }, 5s));

    // The second round covers a publish made after the first has already dealt with the expired
    // token: it too gives an empty report, not an error.
    for (int i = 0; i < 2; ++i) {
        auto report = r.publish("vault", "late");
        ASSERT_TRUE(report) << failure_text(report);
        EXPECT_EQ(report->attempted, 0u);
    }
    // The roster still lists the subscriber, yet `attempted` was 0, so recipients are counted
    // after the guard has filtered them.
    EXPECT_FALSE(r.pub->auth_guard->is_authorized_full(s.node_id, "vault"));
    EXPECT_TRUE(r.pub->roster->is_subscribed(s.node_id, id("vault")));
}

TEST(Publish, VisibilityBySubnet) {
    ChannelRig r(5, [](MeshNodeConfig& c) { c.subnet = identity::SubnetId(0x01020000); });
    r.add_channel("local", [](ChannelConfig& c) { c.visibility = Visibility::SubnetLocal; });
    r.add_channel("parent", [](ChannelConfig& c) { c.visibility = Visibility::ParentVisible; });
    r.start_all();
    // Everyone joins from the publisher's own subnet, then announces where it really is.
    const std::uint32_t subnets[] = {0, 0x01000000, 0x01020000, 0x01030000, 0x01020300};
    for (auto& s : r.subs) {
        // Subscribing while the entry equals the publisher's subnet lets both subscriptions
        // through, so the later differences come from the check made at publish time.
        r.pub->peer_subnets->insert(s->node_id, identity::SubnetId(0x01020000));
        ASSERT_TRUE(r.subscribe(*s, "local"));
        ASSERT_TRUE(r.subscribe(*s, "parent"));
    }
    for (std::size_t i = 0; i < r.subs.size(); ++i) {
        // Zero in the table marks a node with no known subnet, so its entry is removed. Such a
        // node gets the parent-visible channel but not the subnet-local one.
        if (subnets[i] == 0) {
            r.pub->peer_subnets->erase(r.subs[i]->node_id);
        } else {
            r.pub->peer_subnets->insert(r.subs[i]->node_id, identity::SubnetId(subnets[i]));
        }
    }
    struct Case {
        const char* channel;
        std::vector<bool> receives;
    };
    const Case cases[] = {
        {"local", {false, false, true, false, false}},
        {"parent", {true, true, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        auto report = r.publish(c.channel, c.channel);
        ASSERT_TRUE(report);
        // Nodes ruled out by visibility are not counted as attempts or errors: 1 attempt for
        // "local", 3 for "parent".
        EXPECT_EQ(report->attempted, static_cast<std::size_t>(std::count(c.receives.begin(), c.receives.end(), true)));
        for (std::size_t i = 0; i < r.subs.size(); ++i) {
            if (c.receives[i]) {
                EXPECT_EQ(receive(r, *r.subs[i], c.channel, 1), std::vector<std::string>{c.channel}) << i;
            } else {
                // A missing stream proves that nothing was sent, without waiting for a message
                // that should not come.
                EXPECT_FALSE(r.subs[i]->stream_stats(r.pub->node_id, channel_stream_id(id(c.channel).hash()))) << i;
            }
        }
    }
}

TEST(Publish, BackpressureAndPartition) {
    ChannelRig r(2);
    r.add_channel("bulk");
    r.start_all();
    for (auto& s : r.subs) ASSERT_TRUE(r.subscribe(*s, "bulk"));
    // The first subscriber stops taking packets in, so no grant returns credit; the second is cut off.
    ASSERT_TRUE(r.f.run(r.subs[0]->shutdown()));
    r.pub->partition(r.subs[1]->local_addr());

    const std::string big(8000, 'b');  // 8084 bytes of credit per publish: 8 fit in 65536
    const PublishConfig collect{PublishReliability::FireAndForget, OnFailure::Collect, 32};
    const auto stream = channel_stream_id(id("bulk").hash());
    // An empty string means the report holds no error for that node. This relies on the collect
    // policy, which records each recipient's failure instead of stopping at the first.
    auto error_of = [&](const PublishReport& rep, const MeshNode& n) -> std::string {
        for (const auto& [node, e] : rep.errors)
            if (node == n.node_id) return e.message();
        return "";
    };
    for (int i = 0; i < 8; ++i) {
        auto report = r.publish("bulk", big, collect);
        ASSERT_TRUE(report);
        EXPECT_EQ(error_of(*report, *r.subs[0]), "") << i;
        EXPECT_EQ(error_of(*report, *r.subs[1]), fmt::format("publish: peer {:#x} is partitioned", r.subs[1]->node_id));
    }
    // Eight publishes took 8 * 8084 = 64672 bytes of credit, leaving 864, so the ninth cannot be
    // covered.
    auto report = r.publish("bulk", big, collect);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->delivered, 0u);
    EXPECT_EQ(error_of(*report, *r.subs[0]), fmt::format("publish: stream {:#x} backpressured", stream));
    // The refused ninth publish took no credit: the 864 bytes are still there.
    EXPECT_EQ(r.pub->stream_stats(r.subs[0]->node_id, stream)->tx_credit_remaining, 65536u - 8 * 8084u);
}

TEST(Publish, OversizeIsRefusedBeforeAnythingMoves) {
    ChannelRig r(2);
    r.add_channel("jobs");
    r.start_all();
    for (auto& s : r.subs) ASSERT_TRUE(r.subscribe(*s, "jobs", std::nullopt, std::string("workers")));
    // Reads the group's turn counter, which decides which member is served next.
    auto turn = [&] { return r.pub->roster->subscribers(id("jobs"))->group_turn("workers"); };
    const auto before = turn();

    // Framing adds 4 bytes per payload: 8109 + 4 = 8113, one over the limit.
    EXPECT_EQ(failure_text(r.publish("jobs", std::string(8109, 'x'))),
              "publish: payload too large (8113 bytes framed, limit 8112)");
    // Empty payloads still cost their framing: 2029 * 4 = 8116, while 2028 would come to exactly
    // 8112.
    std::vector<Bytes> many(2029, Bytes{});
    EXPECT_EQ(failure_text(r.f.run(r.pub->publish_many(id("jobs"), many, {}))),
              "publish: payload too large (8116 bytes framed, limit 8112)");
    // The size is checked before a group member is picked. Otherwise a refused publish would use
    // up a member's turn.
    EXPECT_EQ(turn(), before);
    for (auto& s : r.subs) EXPECT_FALSE(r.pub->stream_stats(s->node_id, channel_stream_id(id("jobs").hash())));

    // The largest publish that fits, and the group's members take turns.
    for (int i = 0; i < 2; ++i) {
        // 8108 + 4 = 8112, exactly the limit. The group counts as one recipient, so each publish
        // makes one attempt although two nodes subscribed.
        auto report = r.publish("jobs", std::string(8108, 'y'));
        ASSERT_TRUE(report) << failure_text(report);
        EXPECT_EQ(report->attempted, 1u);
        EXPECT_EQ(report->delivered, 1u);
    }
    // Two publishes and one message at each member show that the turn moved on between them.
    for (auto& s : r.subs) EXPECT_EQ(receive(r, *s, "jobs", 1).size(), 1u);
}

}  // namespace
}  // namespace kiv::mesh
