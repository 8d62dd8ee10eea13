// A subscriber in another process: it joins a token channel with a token issued in the parent's
// name and receives every publish in order; paused long enough to be declared failed, it is
// skipped while failed (and reported so) and served again once it is heard from; killed without a
// word, it is skipped from then on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "channel_rig.hpp"
#include "mesh/subscriber_roster.hpp"
#include "support/child_node.hpp"
#include "transport/failure_detector.hpp"
#include "util/hex.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::wait_until;
using test::id;

std::string declared_failed(std::uint64_t node) {
    return fmt::format("connection error: publish: peer {:#x} is declared failed", node);
}

// The parent publishes on the token channel "vault"; the child is joined, started and subscribed
// with a token issued in the parent's name.
struct Vault {
    kiv::test::ChildNode child{KIV_MESH_CHILD};
    test::ChannelRig r;

    // Failure detection fast enough for the test, slow enough for a loaded machine; `local` more
    // subscribers in this process.
    explicit Vault(std::chrono::milliseconds session_timeout, std::size_t local = 0)
        : r(local, [&](MeshNodeConfig& c) {
              c.heartbeat_interval = 100ms;
              c.session_timeout = session_timeout;
          }) {}

    void subscribe_child() {
        ASSERT_TRUE(child.started());
        r.add_channel("vault", [](ChannelConfig& c) { c.require_token = true; });
        const auto root = r.root();
        r.cache->insert_unchecked(identity::PermissionToken::try_issue(root, root.entity_id(), identity::TokenScope::kPublish,
                                                                       id("vault").hash(), 3600, 0)
                                      .value());
        ASSERT_TRUE(r.f.join_child(*r.pub, child));
        ASSERT_TRUE(child.read_line().value_or("").starts_with("accepted "));
        child.send("start");
        ASSERT_EQ(child.read_line(), "started");
        r.f.start(*r.pub);

        // The child tells the parent who it is by announcing its capabilities.
        child.send("announce member");
        ASSERT_EQ(child.read_line(), "announced");
        ASSERT_TRUE(wait_until([&] { return r.pub->peer_entities->contains(child.node_id()); }));
        child.send("entity");
        const auto entity_line = child.read_line().value_or("");
        ASSERT_TRUE(entity_line.starts_with("entity "));
        auto entity_bytes = hex::decode(entity_line.substr(7));
        ASSERT_TRUE(entity_bytes && entity_bytes->size() == 32);
        const identity::EntityId entity(std::span<const std::uint8_t, 32>(entity_bytes->data(), 32));
        const auto token = identity::PermissionToken::try_issue(root, entity, identity::TokenScope::kSubscribe,
                                                                id("vault").hash(), 3600, 0);
        child.send(fmt::format("subscribe {} vault {}", r.pub->node_id, hex::encode(token->to_bytes())));
        ASSERT_EQ(child.read_line(), "subscribed");

        r.start_all();
        for (auto& s : r.subs) {
            r.bind_entity(*s);
            ASSERT_TRUE(r.subscribe(*s, "vault", r.token_for(*s, "vault")));
        }
    }

    // The payloads the child has received, once at least `n` have come.
    std::vector<std::string> received(std::size_t n) {
        const auto shard = channel_stream_id(id("vault").hash()) % kiv::test::small_config().num_shards;
        std::vector<std::string> got;
        wait_until([&] {
            child.send(fmt::format("poll {} 1000", shard));
            auto head = child.read_line();
            if (!head || !head->starts_with("polled ")) return true;  // the caller's check fails
            const int count = std::stoi(head->substr(7));
            for (int i = 0; i < count; ++i) {
                std::istringstream line(child.read_line().value_or(""));
                std::string word, event_id, raw;
                line >> word >> event_id >> raw;
                got.push_back(raw);
            }
            return got.size() >= n;
        });
        return got;
    }

    bool child_failed() const { return r.pub->failure_detector->is_failed(child.node_id()); }
};

TEST(ChannelAcrossProcesses, TheChildSubscribesWithATokenAndReceivesEveryPublish) {
    Vault v(2s);
    v.subscribe_child();
    if (HasFatalFailure()) return;

    constexpr int kMessages = 100;
    std::vector<std::string> sent;
    for (int i = 0; i < kMessages; ++i) {
        sent.push_back("message-" + std::to_string(i));
        auto report = v.r.publish("vault", sent.back());
        ASSERT_TRUE(report) << test::failure_text(report);
        ASSERT_EQ(report->delivered, 1u) << i;
    }
    EXPECT_EQ(v.received(kMessages), sent);

    v.child.kill_now();
    ASSERT_TRUE(wait_until([&] { return v.child_failed(); }));
    // Still a member until the long-failure limit, but nothing more is sent its way: the publish
    // says so, and with nothing delivered a best-effort publish fails.
    EXPECT_TRUE(v.r.pub->roster->is_subscribed(v.child.node_id(), id("vault")));
    auto after = v.r.publish("vault", "anyone?");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), fmt::format("all 1 peers failed (first: {0:#x}: {1})", v.child.node_id(),
                                                   declared_failed(v.child.node_id())));
}

TEST(ChannelAcrossProcesses, APausedSubscriberIsReportedWhileFailedAndServedAgainOnRecovery) {
    Vault v(1000ms, 2);
    v.subscribe_child();
    if (HasFatalFailure()) return;
    auto before = v.r.publish("vault", "before");
    ASSERT_TRUE(before && before->delivered == 3u) << test::failure_text(before);
    EXPECT_EQ(v.received(1), std::vector<std::string>{"before"});

    v.child.pause();
    ASSERT_TRUE(wait_until([&] { return v.child_failed(); }));
    // One of three is failed: no packet goes its way, and the report names it last, whatever the
    // policy (fail_fast too serves the others first: nothing was tried and failed for them).
    for (const OnFailure policy : {OnFailure::BestEffort, OnFailure::Collect, OnFailure::FailFast}) {
        SCOPED_TRACE(static_cast<int>(policy));
        auto report = v.r.publish("vault", "while-failed", PublishConfig{.on_failure = policy});
        ASSERT_TRUE(report) << test::failure_text(report);
        EXPECT_EQ(report->attempted, 3u);
        EXPECT_EQ(report->delivered, 2u);
        ASSERT_EQ(report->errors.size(), 1u);
        EXPECT_EQ(report->errors[0].first, v.child.node_id());
        EXPECT_EQ(report->errors[0].second.display(), declared_failed(v.child.node_id()));
    }
    EXPECT_TRUE(v.r.pub->roster->is_subscribed(v.child.node_id(), id("vault")));

    v.child.resume();
    ASSERT_TRUE(wait_until([&] { return !v.child_failed(); }));
    auto again = v.r.publish("vault", "after");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->delivered, 3u);  // its entity and token still hold: nothing to subscribe anew
    EXPECT_TRUE(again->errors.empty());
    EXPECT_EQ(v.received(1), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace kiv::mesh
