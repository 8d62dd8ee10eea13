#pragma once
// A publishing node and a few subscriber nodes joined to it, on 127.0.0.1, for the membership and
// publish tests. The publisher carries a channel registry and a token cache, as the front ends
// install them, and an identity from a known seed, so tests can issue tokens in its name.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/entity.hpp"
#include "identity/token.hpp"
#include "mesh/channel_registry.hpp"
#include "mesh/node.hpp"
#include "support.hpp"
#include "support/mesh_fixture.hpp"
#include "util/random.hpp"

namespace kiv::mesh::test {

using namespace std::chrono_literals;

// Timers slow enough that no peer is declared failed on a loaded machine.
inline MeshNodeConfig steady_config() {
    MeshNodeConfig c = kiv::test::small_config();
    c.heartbeat_interval = 200ms;
    c.session_timeout = 20s;
    return c;
}

struct ChannelRig {
    kiv::test::MeshFixture f;
    std::array<std::uint8_t, 32> seed{};
    std::shared_ptr<MeshNode> pub;
    std::vector<std::shared_ptr<MeshNode>> subs;
    std::shared_ptr<ChannelConfigRegistry> registry = std::make_shared<ChannelConfigRegistry>();
    std::shared_ptr<identity::TokenCache> cache = std::make_shared<identity::TokenCache>();

    // `n` subscribers, each joined to the publisher; `tune` adjusts the publisher's settings.
    // Nothing is started.
    explicit ChannelRig(std::size_t n, const std::function<void(MeshNodeConfig&)>& tune = {}) {
        random::fill_or_fatal(seed, "test seed");
        MeshNodeConfig c = steady_config();
        if (tune) tune(c);
        pub = f.add_seeded(seed, c);
        if (!pub) throw std::runtime_error("publisher");
        pub->install_channel_configs(registry);
        pub->install_token_cache(cache);
        for (std::size_t i = 0; i < n; ++i) {
            auto s = f.add(steady_config());
            if (!s || !f.join(*s, *pub)) throw std::runtime_error("subscriber");
            subs.push_back(s);
        }
    }

    // The publisher's own entity, which every token the node trusts traces back to.
    identity::EntityKeypair root() const { return identity::EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(seed)); }

    void start_all() { f.start_all(); }

    void add_channel(const std::string& channel, const std::function<void(ChannelConfig&)>& tune = {}) {
        ChannelConfig c(id(channel));
        if (tune) tune(c);
        registry->insert(std::move(c));
    }

    AdapterResult<> subscribe(MeshNode& s, const std::string& channel, std::optional<Bytes> token = std::nullopt,
                              std::optional<std::string> group = std::nullopt) {
        return f.run(s.send_membership_request(pub->node_id, name(channel), MembershipOp::Subscribe, std::move(token),
                                               std::move(group)));
    }
    AdapterResult<> unsubscribe(MeshNode& s, const std::string& channel) {
        return f.run(s.send_membership_request(pub->node_id, name(channel), MembershipOp::Unsubscribe));
    }
    AdapterResult<PublishReport> publish(const std::string& channel, std::string_view payload,
                                         PublishConfig options = {}) {
        return f.run(pub->publish(id(channel), Bytes::copy_from(payload), options));
    }

    // The publisher learns the subscriber's entity, as a capability announcement would tell it.
    void bind_entity(const MeshNode& s) { pub->peer_entities->insert(s.node_id, s.entity_id()); }

    // A token in the root's name for the subscriber's entity.
    Bytes token_for(const MeshNode& s, const std::string& channel, std::uint32_t scope = identity::TokenScope::kSubscribe,
                    std::uint64_t ttl = 3600) const {
        auto t = identity::PermissionToken::try_issue(root(), s.entity_id(), scope, id(channel).hash(), ttl, 0);
        return Bytes::copy_from(t.value().to_bytes());
    }
};

// The text of a failed request or publish, without the "connection error: " prefix.
template <class T>
std::string failure_text(const AdapterResult<T>& r) {
    return r ? std::string("(succeeded)") : r.error().message();
}

}  // namespace kiv::mesh::test
