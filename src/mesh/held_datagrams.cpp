#include "mesh/held_datagrams.hpp"

namespace kiv::mesh {

bool HeldDatagrams::hold(std::span<const std::uint8_t> bytes, const transport::SocketAddr& from) {
    std::lock_guard lock(mu_);
    if (held_.size() >= max_count_ || bytes.size() > max_bytes_ - bytes_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // A copy of its own size: the read buffer it came in is a whole packet's.
    held_.push_back(HeldDatagram{Bytes::copy_from(bytes), from});
    bytes_ += bytes.size();
    count_.store(held_.size(), std::memory_order_release);
    return true;
}

std::vector<HeldDatagram> HeldDatagrams::take() {
    std::deque<HeldDatagram> out;
    {
        std::lock_guard lock(mu_);
        out.swap(held_);
        bytes_ = 0;
        count_.store(0, std::memory_order_release);
    }
    return {std::make_move_iterator(out.begin()), std::make_move_iterator(out.end())};
}

}  // namespace kiv::mesh
