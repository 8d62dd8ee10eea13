#pragma once
// The source of stream epochs: 1, 2, ... in the order streams are opened. A stream handle
// names (peer, stream id, epoch); sessions that stand for the same peer one after another
// (a new handshake replaces the old session) must draw from one source, or a handle kept
// from the old session would match the new session's stream opened under the same number.
#include <atomic>
#include <cstdint>

namespace kiv::transport {

class StreamEpochs {
public:
    // The next epoch; never the same value twice.
    std::uint64_t take() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }
    // The epoch take() would hand out now.
    std::uint64_t peek() const noexcept { return next_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> next_{1};
};

}  // namespace kiv::transport
