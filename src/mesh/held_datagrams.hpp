#pragma once
// Datagrams of established sessions that a handshake read off the node socket before the node
// started, kept for the receive loop. Before start a connect or an accept reads the socket itself,
// while peers that have already joined may send at once; the receive loop takes these in first,
// in arrival order, before it reads the socket. Bounded by a count and a byte total (a flood during
// a join cannot grow memory past them); what comes past either is dropped and counted.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "transport/address.hpp"
#include "util/bytes.hpp"

namespace kiv::mesh {

struct HeldDatagram {
    Bytes bytes;
    transport::SocketAddr from;
};

class HeldDatagrams {
public:
    static constexpr std::size_t kMaxCount = 8192;
    static constexpr std::size_t kMaxBytes = 8 << 20;

    explicit HeldDatagrams(std::size_t max_count = kMaxCount, std::size_t max_bytes = kMaxBytes)
        : max_count_(max_count), max_bytes_(max_bytes) {}
    HeldDatagrams(const HeldDatagrams&) = delete;
    HeldDatagrams& operator=(const HeldDatagrams&) = delete;

    // Keeps a copy of exactly the datagram's bytes; false (and counted) past either bound.
    bool hold(std::span<const std::uint8_t> bytes, const transport::SocketAddr& from);
    // Everything held, oldest first; none held afterwards.
    std::vector<HeldDatagram> take();
    void clear() { (void)take(); }

    // Cheap enough for every turn of the receive loop.
    bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }
    std::size_t size() const noexcept { return count_.load(std::memory_order_acquire); }
    // Datagrams dropped because a bound was reached.
    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    const std::size_t max_count_;
    const std::size_t max_bytes_;
    mutable std::mutex mu_;
    std::deque<HeldDatagram> held_;
    std::size_t bytes_ = 0;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace kiv::mesh
