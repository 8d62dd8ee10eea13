#include "adapter/kiv/handshake_limiter.hpp"

#include <limits>

namespace kiv::transport {

bool HandshakeRateLimiter::allow_at(const SocketAddr& source, Clock::time_point now) {
    // A sweep for size runs again only once the map has grown by the threshold since the last
    // one: otherwise a flood of fresh sources would pay a full sweep for every packet.
    if (now - last_sweep_ >= WINDOW ||
        (entries_.size() >= SWEEP_THRESHOLD && entries_.size() >= size_after_sweep_ + SWEEP_THRESHOLD)) {
        std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.window_start >= 2 * WINDOW; });
        last_sweep_ = now;
        size_after_sweep_ = entries_.size();
    }
    auto it = entries_.find(source);
    if (it == entries_.end()) {
        if (entries_.size() >= MAX_ENTRIES) return false;
        it = entries_.emplace(source, Entry{0, now}).first;
    }
    Entry& e = it->second;
    if (now - e.window_start > WINDOW) {
        e.count = 0;
        e.window_start = now;
    }
    if (e.count < std::numeric_limits<std::uint32_t>::max()) ++e.count;
    return e.count <= MAX_PER_WINDOW;
}

}  // namespace kiv::transport
