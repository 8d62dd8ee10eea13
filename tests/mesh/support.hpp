#pragma once
// Shared helpers for the mesh tests.
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mesh/channel_name.hpp"
#include "mesh/window_grant.hpp"
#include "transport/session.hpp"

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

// A session with no peer behind it, for tests that drive its streams directly.
inline std::shared_ptr<transport::KivSession> lone_session(std::uint64_t session_id) {
    transport::SessionKeys keys;
    keys.session_id = session_id;
    return transport::KivSession::create(std::move(keys), *transport::SocketAddr::parse("127.0.0.1:9"), 1, false);
}

// Where a grant outbox's grants go in a test: kept, in the order the flushes (one at a time) hand
// them over.
class RecordedGrants final : public GrantSink {
public:
    void add(std::shared_ptr<transport::KivSession>, std::shared_ptr<const transport::StreamState>,
             const WindowGrant& grant) override {
        grants.push_back(grant);
    }
    void flush() noexcept override {}
    std::vector<WindowGrant> grants;
};

}  // namespace kiv::mesh::test
