#pragma once
// A node's channel configurations by name, written by the host and read by the node's tasks.
#include <optional>
#include <string>
#include <string_view>

#include "identity/capability/locked_shards.hpp"
#include "mesh/channel_config.hpp"

namespace kiv::mesh {

class ChannelConfigRegistry {
public:
    // Stores the configuration under its name, replacing one already there.
    void insert(ChannelConfig config);

    // Runs f(const ChannelConfig&) on the configuration registered under exactly `name`, under
    // its shard's read lock; false when there is none. f copies what it needs and must not
    // wait on anything.
    template <class F>
    bool get_by_name(std::string_view name, F&& f) const {
        return map_.read(name, [&](const auto& m) {
            auto it = m.find(name);
            if (it == m.end()) return false;
            f(static_cast<const ChannelConfig&>(it->second));
            return true;
        });
    }
    // A copy of the configuration registered under exactly `name`.
    std::optional<ChannelConfig> get_by_name(std::string_view name) const;

    std::size_t size() const { return map_.size(); }

private:
    capability::detail::LockedShards<std::string, ChannelConfig, capability::detail::TextHash> map_;
};

}  // namespace kiv::mesh
