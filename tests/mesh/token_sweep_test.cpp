// The token sweep: subscribers of token-only channels whose subscribe token no longer holds are
// taken off the roster and out of the guard; nobody else is touched.
#include <gtest/gtest.h>

#include "identity/token.hpp"
#include "mesh/auth_guard.hpp"
#include "mesh/channel_registry.hpp"
#include "mesh/node.hpp"
#include "mesh/subscriber_roster.hpp"
#include "support/mesh_fixture.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using identity::EntityKeypair;
using identity::PermissionToken;
using identity::TokenScope;
using kiv::test::MeshFixture;

ChannelId channel(std::string_view name) { return ChannelId(ChannelName::create(name).value()); }

TEST(TokenSweep, ExpiredSubscribeTokensLoseTheirSubscription) {
    MeshFixture f;
    auto n = f.add();
    ASSERT_TRUE(n);
    auto registry = std::make_shared<ChannelConfigRegistry>();
    auto cache = std::make_shared<identity::TokenCache>();
    n->install_channel_configs(registry);
    n->install_token_cache(cache);

    const ChannelId secure = channel("secure"), open = channel("open");
    ChannelConfig secure_cfg(secure);
    secure_cfg.require_token = true;
    registry->insert(secure_cfg);
    registry->insert(ChannelConfig(open));

    const auto issuer = EntityKeypair::generate();
    struct Peer {
        std::uint64_t id;
        std::optional<EntityKeypair> entity;
        std::uint32_t scope;
        std::uint64_t ttl_secs;
        bool keeps_secure;
    };
    std::vector<Peer> peers;
    peers.push_back({1, EntityKeypair::generate(), TokenScope::kSubscribe, 1, false});  // expires
    peers.push_back({2, EntityKeypair::generate(), TokenScope::kSubscribe | TokenScope::kWildcard, 3600, true});
    peers.push_back({3, std::nullopt, 0, 0, true});  // never announced its entity: never swept
    for (const auto& p : peers) {
        for (const auto& c : {secure, open}) {
            n->roster->add_with_mode(c, p.id, std::nullopt);
            n->auth_guard->allow_channel(p.id, c.name().view());
        }
        if (!p.entity) continue;
        n->peer_entities->insert(p.id, p.entity->entity_id());
        const std::uint16_t hash = (p.scope & TokenScope::kWildcard) ? 0 : secure.hash();
        auto token = PermissionToken::try_issue(issuer, p.entity->entity_id(), p.scope, hash, p.ttl_secs, 0);
        ASSERT_TRUE(token);
        cache->insert_unchecked(*token);
    }
    f.start_all();

    ASSERT_TRUE(kiv::test::wait_until([&] { return !n->roster->is_subscribed(1, secure); }));
    EXPECT_FALSE(n->auth_guard->is_authorized_full(1, "secure"));
    for (const auto& p : peers) {
        SCOPED_TRACE(p.id);
        EXPECT_TRUE(n->roster->is_subscribed(p.id, open));  // no token needed there
        EXPECT_TRUE(n->auth_guard->is_authorized_full(p.id, "open"));
        if (p.keeps_secure) {
            EXPECT_TRUE(n->roster->is_subscribed(p.id, secure));
            EXPECT_TRUE(n->auth_guard->is_authorized_full(p.id, "secure"));
        }
    }
}

}  // namespace
}  // namespace kiv::mesh
