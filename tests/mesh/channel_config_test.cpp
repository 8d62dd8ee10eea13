/*
 * Checks how a channel's settings decide who may see it and subscribe to it, and how the registry
 * keeps those settings. The visibility tests cover the enum's numbers, its texts and the subnet
 * comparison without any channel. The config tests build a ChannelConfig from an id, look at its
 * defaults, then ask can_subscribe under different filters, capabilities and cached tokens. The
 * registry test inserts whole configs and reads them back by name, both as a returned config and
 * through a callback.
 */
#include <gtest/gtest.h>

#include "identity/token.hpp"
#include "mesh/channel_config.hpp"
#include "mesh/channel_registry.hpp"
#include "support.hpp"

using namespace kiv;
using namespace kiv::mesh;
using identity::EntityKeypair;
using identity::PermissionToken;
using identity::TokenScope;

TEST(Visibility, ValuesAndTexts) {
    const std::pair<Visibility, std::string_view> table[] = {
        {Visibility::SubnetLocal, "subnet-local"},
        {Visibility::ParentVisible, "parent-visible"},
        {Visibility::Exported, "exported"},
        {Visibility::Global, "global"},
    };
    // The index doubles as the expected number, so the table has to stay in the enum's numeric
    // order, starting at 0.
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto [v, text] = table[i];
        EXPECT_EQ(static_cast<std::uint8_t>(v), i);
        EXPECT_EQ(visibility_text(v), text);
        EXPECT_EQ(parse_visibility(text), v);
    }
    // Parsing takes the exact text only: a capital, a trailing space, an underscore for the hyphen
    // and the number as text are each refused.
    for (std::string_view bad : {"", "Global", "global ", "subnet_local", "3"}) EXPECT_FALSE(parse_visibility(bad)) << bad;
}

TEST(Visibility, SubnetRules) {
    const identity::SubnetId local(0x01020000);
    struct Case {
        Visibility v;
        std::uint32_t peer;
        bool visible;
    };
    // ParentVisible reaches the subnet itself and what is left as its low non-zero bytes are
    // cleared: 0x01020000, 0x01000000, 0. The sibling 0x01030000 and the child 0x01020300 stay
    // outside. Exported is refused here even for the same subnet.
    const Case cases[] = {
        {Visibility::SubnetLocal, 0x01020000, true},   {Visibility::SubnetLocal, 0x01020300, false},
        {Visibility::SubnetLocal, 0, false},           {Visibility::ParentVisible, 0, true},
        {Visibility::ParentVisible, 0x01000000, true}, {Visibility::ParentVisible, 0x01020000, true},
        {Visibility::ParentVisible, 0x01030000, false}, {Visibility::ParentVisible, 0x01020300, false},
        {Visibility::ParentVisible, 0x02000000, false}, {Visibility::Exported, 0x01020000, false},
        {Visibility::Global, 0x09090909, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(visible_to(c.v, local, identity::SubnetId(c.peer)), c.visible)
            << visibility_text(c.v) << " " << std::hex << c.peer;
    }
}

TEST(ChannelConfig, Defaults) {
    const ChannelConfig c(kiv::mesh::test::id("metrics"));
    EXPECT_EQ(c.channel_id, kiv::mesh::test::id("metrics"));
    EXPECT_EQ(c.visibility, Visibility::Global);
    EXPECT_FALSE(c.reliable);
    EXPECT_FALSE(c.require_token);
    EXPECT_EQ(c.priority, 0);
    EXPECT_FALSE(c.max_rate_pps);
    EXPECT_FALSE(c.publish_caps);
    EXPECT_FALSE(c.subscribe_caps);
}

TEST(ChannelConfig, CanSubscribeFilterThenToken) {
    const auto issuer = EntityKeypair::generate();
    const auto subscriber = EntityKeypair::generate();
    const auto channel = kiv::mesh::test::id("jobs/render");
    const auto other = kiv::mesh::test::id("jobs/encode");
    // Tokens are bound to a 16-bit hash, not to the name. If the two names collided, the row with
    // a token for another channel would be granted, so the test stops here first.
    ASSERT_NE(channel.hash(), other.hash());

    capability::CapabilitySet with_gpu, without_gpu;
    with_gpu.tags = {"gpu"};
    capability::CapabilityFilter needs_gpu;
    needs_gpu.require_tags = {"gpu"};

    auto token = [&](std::uint32_t scope, std::uint16_t hash) {
        return PermissionToken::try_issue(issuer, subscriber.entity_id(), scope, hash, 3600, 0).value();
    };
    struct Case {
        const char* what;
        bool require_token;
        bool filter;
        const capability::CapabilitySet* caps;
        std::optional<PermissionToken> cached;
        bool expected;
    };
    // Filter and token must both pass when both are set. The wildcard token carries hash 0, so its
    // scope bit admits it rather than a matching hash.
    const Case cases[] = {
        {"open channel", false, false, &without_gpu, std::nullopt, true},
        {"token required, empty cache", true, false, &without_gpu, std::nullopt, false},
        {"subscribe token for the channel", true, false, &without_gpu, token(TokenScope::kSubscribe, channel.hash()), true},
        {"token for another channel", true, false, &without_gpu, token(TokenScope::kSubscribe, other.hash()), false},
        {"wildcard token", true, false, &without_gpu, token(TokenScope::kSubscribe | TokenScope::kWildcard, 0), true},
        {"publish-only token", true, false, &without_gpu, token(TokenScope::kPublish, channel.hash()), false},
        {"filter refuses despite a token", true, true, &without_gpu, token(TokenScope::kSubscribe, channel.hash()), false},
        {"filter and token pass", true, true, &with_gpu, token(TokenScope::kSubscribe, channel.hash()), true},
        {"filter passes, no token needed", false, true, &with_gpu, std::nullopt, true},
    };
    for (const auto& c : cases) {
        ChannelConfig config(channel);
        config.require_token = c.require_token;
        if (c.filter) config.subscribe_caps = needs_gpu;
        // A new cache for each row: a subscribe token left over from an earlier row would let the
        // publish-only row through.
        identity::TokenCache cache;
        if (c.cached) cache.insert_unchecked(*c.cached);
        EXPECT_EQ(config.can_subscribe(*c.caps, subscriber.entity_id(), cache), c.expected) << c.what;
    }
}

TEST(ChannelConfigRegistry, ReplacesAndMatchesWholeNames) {
    ChannelConfigRegistry registry;
    EXPECT_FALSE(registry.get_by_name("a"));

    ChannelConfig first(kiv::mesh::test::id("a"));
    first.visibility = Visibility::SubnetLocal;
    registry.insert(first);
    ChannelConfig second(kiv::mesh::test::id("a"));
    second.visibility = Visibility::Exported;
    second.subscribe_caps = capability::CapabilityFilter{.require_tags = {"x"}};
    registry.insert(second);

    EXPECT_EQ(registry.size(), 1u);
    // The whole config is compared, so nothing of the first insert may survive the second under
    // the same id.
    EXPECT_EQ(registry.get_by_name("a"), second);
    for (std::string_view miss : {"a/b", "", "A", "a/"}) EXPECT_FALSE(registry.get_by_name(miss)) << miss;

    // Starts at 0, which is SubnetLocal and also the replaced config's value, so reading Exported
    // proves that the callback ran and saw the second config.
    Visibility seen{};
    EXPECT_TRUE(registry.get_by_name("a", [&](const ChannelConfig& c) { seen = c.visibility; }));
    EXPECT_EQ(seen, Visibility::Exported);
    // On a miss the call returns false and leaves the callback alone.
    EXPECT_FALSE(registry.get_by_name("b", [&](const ChannelConfig&) { FAIL(); }));
}
