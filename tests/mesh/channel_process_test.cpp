// A subscriber in another process: it joins a token channel with a token issued in the parent's
// name, receives every publish in order, and once killed without a word the parent's roster lets
// it go.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "channel_rig.hpp"
#include "mesh/subscriber_roster.hpp"
#include "support/child_node.hpp"
#include "util/hex.hpp"

namespace kiv::mesh {
namespace {

using kiv::test::wait_until;
using test::id;

TEST(ChannelAcrossProcesses, TheChildSubscribesWithATokenAndReceivesEveryPublish) {
    kiv::test::ChildNode child(KIV_MESH_CHILD);
    ASSERT_TRUE(child.started());
    // Failure detection fast enough to see the kill, slow enough for a loaded machine.
    test::ChannelRig r(0, [](MeshNodeConfig& c) {
        c.heartbeat_interval = std::chrono::milliseconds(100);
        c.session_timeout = std::chrono::seconds(2);
    });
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

    constexpr int kMessages = 100;
    for (int i = 0; i < kMessages; ++i) {
        auto report = r.publish("vault", "message-" + std::to_string(i));
        ASSERT_TRUE(report) << test::failure_text(report);
        ASSERT_EQ(report->delivered, 1u) << i;
    }
    const auto shard = channel_stream_id(id("vault").hash()) % kiv::test::small_config().num_shards;
    std::vector<std::string> got;
    ASSERT_TRUE(wait_until([&] {
        child.send(fmt::format("poll {} 1000", shard));
        auto head = child.read_line();
        if (!head || !head->starts_with("polled ")) return true;  // fails below
        const int n = std::stoi(head->substr(7));
        for (int i = 0; i < n; ++i) got.push_back(child.read_line().value_or(""));
        return got.size() >= kMessages;
    }));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) {
        std::istringstream line(got[i]);
        std::string word, event_id, raw;
        line >> word >> event_id >> raw;
        EXPECT_EQ(raw, "message-" + std::to_string(i));
    }

    child.kill_now();
    ASSERT_TRUE(wait_until([&] { return !r.pub->roster->is_subscribed(child.node_id(), id("vault")); }));
    auto after = r.publish("vault", "anyone?");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->attempted, 0u);
}

}  // namespace
}  // namespace kiv::mesh
