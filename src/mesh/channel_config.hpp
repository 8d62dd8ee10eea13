#pragma once
// The settings a publishing node holds for one of its channels.
#include <cstdint>
#include <optional>

#include "identity/capability/filter.hpp"
#include "identity/entity.hpp"
#include "identity/token_cache.hpp"
#include "mesh/channel_name.hpp"
#include "mesh/visibility.hpp"

namespace kiv::mesh {

struct ChannelConfig {
    explicit ChannelConfig(ChannelId id) : channel_id(std::move(id)) {}

    ChannelId channel_id;                    // its name is the registry key
    Visibility visibility = Visibility::Global;
    bool reliable = false;                   // kept as given; publish takes reliability from its options
    bool require_token = false;              // subscribers need a subscribe token for the channel
    std::uint8_t priority = 0;               // kept as given
    std::optional<std::uint32_t> max_rate_pps;  // kept as given
    std::optional<capability::CapabilityFilter> publish_caps;    // the publishing node must match
    std::optional<capability::CapabilityFilter> subscribe_caps;  // a subscriber must match

    // The capability filter first (the token cache is not consulted when it refuses), then,
    // when the channel requires one, a valid subscribe token for this channel in `tokens`.
    bool can_subscribe(const capability::CapabilitySet& capabilities, const identity::EntityId& subscriber,
                       const identity::TokenCache& tokens) const noexcept;

    friend bool operator==(const ChannelConfig&, const ChannelConfig&) = default;
};

}  // namespace kiv::mesh
