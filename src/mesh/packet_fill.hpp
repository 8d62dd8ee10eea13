#pragma once
// The events of the packet being filled by a stream send: an event joins while the framed size
// (each event plus its 4-byte length) stays within 8112 bytes, and an empty packet takes any
// event. One list, allocated once per call, serves every packet of the call.
#include <cstddef>
#include <span>
#include <vector>

#include "mesh/stream.hpp"
#include "util/bytes.hpp"

namespace kiv::mesh {

class PacketFill {
public:
    PacketFill() { events_.reserve(kInitialCapacity); }

    // Whether `event` must go into the next packet: this one is not empty and it does not fit.
    bool full_for(const Bytes& event) const noexcept {
        return !events_.empty() && framed_ + event.size() + 4 > kMaxFramedPayload;
    }
    void add(Bytes event) {
        framed_ += event.size() + 4;
        events_.push_back(std::move(event));
    }
    void clear() noexcept {
        events_.clear();
        framed_ = 0;
    }
    bool empty() const noexcept { return events_.empty(); }
    std::size_t framed() const noexcept { return framed_; }
    std::span<const Bytes> events() const noexcept { return events_; }

    // The first event longer than a receiver takes, if any.
    template <class Range, class Proj>
    static const Bytes* first_oversize(const Range& events, Proj proj) noexcept {
        for (const auto& e : events) {
            const Bytes& b = proj(e);
            if (b.size() > kMaxStreamEvent) return &b;
        }
        return nullptr;
    }

private:
    static constexpr std::size_t kInitialCapacity = 64;
    std::vector<Bytes> events_;
    std::size_t framed_ = 0;
};

}  // namespace kiv::mesh
