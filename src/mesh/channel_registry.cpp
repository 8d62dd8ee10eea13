/*
 * Writes and reads channel configurations through the sharded map, where the shard lock is held
 * while the callback runs.
 */
#include "mesh/channel_registry.hpp"

namespace kiv::mesh {

void ChannelConfigRegistry::insert(ChannelConfig config) {
    // Copied out first, because the configuration holding the name is moved into the map below.
    std::string key = config.channel_id.name().str();
    map_.write(key, [&](auto& m) { m.insert_or_assign(std::move(key), std::move(config)); });
}

std::optional<ChannelConfig> ChannelConfigRegistry::get_by_name(std::string_view name) const {
    std::optional<ChannelConfig> out;
    get_by_name(name, [&](const ChannelConfig& c) { out.emplace(c); });
    return out;
}

}  // namespace kiv::mesh
