/*
 * Decides whether a subscriber may join a channel, by capability filter and then by token, each
 * applied only when the channel's settings ask for it.
 */
#include "mesh/channel_config.hpp"

#include "identity/token.hpp"

namespace kiv::mesh {

bool ChannelConfig::can_subscribe(const capability::CapabilitySet& capabilities, const identity::EntityId& subscriber,
                                  const identity::TokenCache& tokens) const noexcept {
    if (subscribe_caps && !subscribe_caps->matches(capabilities)) return false;
    if (require_token)
        return tokens.check(subscriber, identity::TokenScope::kSubscribe, channel_id.hash()).has_value();
    return true;
}

}  // namespace kiv::mesh
