#pragma once
// Shared helpers for the mesh tests.
#include <string>
#include <unordered_map>
#include <utility>

#include "mesh/channel_name.hpp"

namespace kiv::mesh::test {

inline ChannelName name(const std::string& text) { return ChannelName::create(text).value(); }
inline ChannelId id(const std::string& text) { return ChannelId(name(text)); }

// Two different valid names with the same 16-bit channel hash, found by trying "chan/0",
// "chan/1", ... (a collision turns up after a few hundred names).
inline std::pair<std::string, std::string> colliding_names() {
    std::unordered_map<std::uint16_t, std::string> seen;
    for (int i = 0;; ++i) {
        std::string n = "chan/" + std::to_string(i);
        auto [it, fresh] = seen.try_emplace(channel_hash(n), n);
        if (!fresh) return {it->second, n};
    }
}

}  // namespace kiv::mesh::test
