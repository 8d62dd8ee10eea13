#include "transport/reliability.hpp"

#include <bit>

#include "util/saturating.hpp"

namespace kiv::transport {

bool FireAndForget::on_receive(std::uint64_t sequence) {
    std::uint64_t cur = highest_seq_.load(std::memory_order_relaxed);
    while (cur < sequence && !highest_seq_.compare_exchange_weak(cur, sequence, std::memory_order_relaxed)) {
    }
    return true;
}

// ---- ReliableStream -------------------------------------------------------------------

bool ReliableStream::on_receive(std::uint64_t s) {
    std::uint64_t n = next_expected_;
    std::uint64_t b = received_;
    if (s < n) return false;
    const std::uint64_t d = s - n;
    if (d > WINDOW) {
        // Slide so that s takes the last place: the new next_expected is s - 64. Every
        // position below it that never arrived is given up.
        const std::uint64_t shift = d - WINDOW;  // >= 1
        const std::uint64_t new_n = s - WINDOW;
        // Positions n .. new_n - 1: n itself (missing), then old bits 0 .. shift - 2.
        std::uint64_t passed_bits = shift - 1;  // old bits leaving the map
        std::uint64_t lost = 1;
        if (passed_bits >= 64) {
            lost = sat::add(lost, (passed_bits - 64) + (64 - std::popcount(b)));
        } else if (passed_bits > 0) {
            const std::uint64_t mask = (std::uint64_t{1} << passed_bits) - 1;
            lost += passed_bits - std::popcount(b & mask);
        }
        // new_n itself is old bit shift - 1; what follows it starts at old bit shift.
        const bool new_n_seen = shift - 1 < 64 && ((b >> (shift - 1)) & 1u) != 0;
        b = shift < 64 ? b >> shift : 0;
        b |= std::uint64_t{1} << (WINDOW - 1);
        skipped_ = sat::add(skipped_, lost);
        n = new_n;
        if (!new_n_seen) {
            next_expected_ = n;
            received_ = b;
            return true;
        }
        // new_n had arrived earlier: run over it like an in-order arrival (below).
        s = n;
    } else if (d > 0) {
        const std::uint64_t bit = std::uint64_t{1} << (d - 1);
        if (b & bit) return false;
        received_ = b | bit;
        return true;
    }
    // s == n: deliver it and every contiguous successor already received.
    n = s + 1;
    while (b & 1u) {
        b >>= 1;
        ++n;
    }
    b >>= 1;
    next_expected_ = n;
    received_ = b;
    return true;
}

void ReliableStream::on_send(SentPacket packet) { on_send_at(std::move(packet), std::chrono::steady_clock::now()); }

void ReliableStream::on_send_at(SentPacket packet, MonoTime now) {
    if (pending_.size() >= MAX_PENDING) {
        if (!pending_.empty()) pending_.pop_front();
        dropped_ = sat::add(dropped_, 1);
    }
    pending_.push_back(PendingPacket{std::move(packet), now, 0});
}

std::optional<Nack> ReliableStream::build_nack() const {
    if (received_ == 0) return std::nullopt;
    const int h = 63 - std::countl_zero(received_);
    const std::uint64_t below = h == 0 ? 0 : (std::uint64_t{1} << h) - 1;
    return Nack{next_expected_, ~received_ & below};
}

std::vector<SentPacket> ReliableStream::on_nack(const Nack& nack) {
    return on_nack_at(nack, std::chrono::steady_clock::now());
}

std::vector<SentPacket> ReliableStream::on_nack_at(const Nack& nack, MonoTime now) {
    std::vector<SentPacket> out;
    auto resend = [&](std::uint64_t seq) {
        for (auto& p : pending_) {
            if (p.packet.sequence == seq && p.retries < MAX_RETRIES) {
                out.push_back(p.packet);
                ++p.retries;
                p.sent_at = now;
                return;
            }
        }
    };
    resend(nack.next_expected);
    for (int i = 0; i < 64; ++i) {
        if ((nack.missing >> i) & 1u) {
            resend(sat::add(nack.next_expected, 1 + static_cast<std::uint64_t>(i)));
        }
    }
    return out;
}

std::vector<SentPacket> ReliableStream::get_timed_out() { return get_timed_out_at(std::chrono::steady_clock::now()); }

std::vector<SentPacket> ReliableStream::get_timed_out_at(MonoTime now) {
    std::vector<SentPacket> out;
    for (auto& p : pending_) {
        // An entry stamped ahead of now has a negative age: not timed out.
        if (now > p.sent_at && now - p.sent_at > RETRANSMIT_TIMEOUT && p.retries < MAX_RETRIES) {
            out.push_back(p.packet);
            p.sent_at = now;
            ++p.retries;
        }
    }
    return out;
}

std::unique_ptr<ReliabilityMode> make_reliability_mode(bool reliable) {
    if (reliable) return std::make_unique<ReliableStream>();
    return std::make_unique<FireAndForget>();
}

}  // namespace kiv::transport
