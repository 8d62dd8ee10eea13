#pragma once
// Per-stream delivery policy: whether sent packets are remembered for a later resend,
// whether a received sequence number is accepted, and whether packets carry
// FLAG_RELIABLE. The protocol has no acknowledgement messages, so nothing resends yet;
// the resend operations exist so that a driver can be added without changing the modes.
// A mode is used under its stream's mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "util/bytes.hpp"

namespace kiv::transport {

using MonoTime = std::chrono::steady_clock::time_point;

struct SentPacket {
    std::vector<Bytes> events;  // the bytes the packet was built from, shared
    std::uint64_t sequence = 0;
    std::uint64_t stream_id = 0;
    std::uint8_t flags = 0;
};

struct PendingPacket {
    SentPacket packet;
    MonoTime sent_at{};       // last transmission
    std::uint8_t retries = 0;  // transmissions after the first
};

// The receive gaps: next_expected is missing, and bit i of `missing` means
// next_expected + 1 + i is missing.
struct Nack {
    std::uint64_t next_expected = 0;
    std::uint64_t missing = 0;
    friend bool operator==(const Nack&, const Nack&) = default;
};

class ReliabilityMode {
public:
    virtual ~ReliabilityMode() = default;

    virtual void on_send(SentPacket packet) = 0;
    virtual bool on_receive(std::uint64_t sequence) = 0;
    virtual bool needs_ack() const = 0;
    virtual std::optional<Nack> build_nack() const = 0;
    virtual std::vector<SentPacket> on_nack(const Nack& nack) = 0;
    virtual std::vector<SentPacket> get_timed_out() = 0;
    virtual bool has_pending() const = 0;
    virtual const char* name() const = 0;
};

// Accepts everything (the replay window already refuses a repeated datagram).
class FireAndForget final : public ReliabilityMode {
public:
    void on_send(SentPacket) override {}
    bool on_receive(std::uint64_t sequence) override;
    bool needs_ack() const override { return false; }
    std::optional<Nack> build_nack() const override { return std::nullopt; }
    std::vector<SentPacket> on_nack(const Nack&) override { return {}; }
    std::vector<SentPacket> get_timed_out() override { return {}; }
    bool has_pending() const override { return false; }
    const char* name() const override { return "fire-and-forget"; }

    std::uint64_t highest_seq() const noexcept { return highest_seq_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> highest_seq_{0};
};

class ReliableStream final : public ReliabilityMode {
public:
    static constexpr std::size_t MAX_PENDING = 32;
    static constexpr std::uint8_t MAX_RETRIES = 3;
    static constexpr std::chrono::milliseconds RETRANSMIT_TIMEOUT{50};
    // Sequence numbers tracked beyond next_expected.
    static constexpr std::uint64_t WINDOW = 64;

    void on_send(SentPacket packet) override;
    // A sequence beyond the window moves the window forward rather than being refused:
    // with nothing to resend a lost packet, refusing would stall the stream for good.
    // The sequence numbers passed over unreceived are counted in skipped().
    bool on_receive(std::uint64_t sequence) override;
    bool needs_ack() const override { return true; }
    std::optional<Nack> build_nack() const override;
    std::vector<SentPacket> on_nack(const Nack& nack) override;
    std::vector<SentPacket> get_timed_out() override;
    bool has_pending() const override { return !pending_.empty(); }
    const char* name() const override { return "reliable"; }

    // Clock-explicit forms, for the time edges.
    void on_send_at(SentPacket packet, MonoTime now);
    std::vector<SentPacket> on_nack_at(const Nack& nack, MonoTime now);
    std::vector<SentPacket> get_timed_out_at(MonoTime now);

    std::uint64_t next_expected() const noexcept { return next_expected_; }
    std::uint64_t received() const noexcept { return received_; }
    std::uint64_t dropped() const noexcept { return dropped_; }
    std::uint64_t skipped() const noexcept { return skipped_; }
    const std::deque<PendingPacket>& pending() const noexcept { return pending_; }

private:
    std::deque<PendingPacket> pending_;
    std::uint64_t next_expected_ = 0;
    std::uint64_t received_ = 0;  // bit i: next_expected + 1 + i received
    std::uint64_t dropped_ = 0;
    std::uint64_t skipped_ = 0;
};

// ReliableStream for a reliable stream, otherwise FireAndForget.
std::unique_ptr<ReliabilityMode> make_reliability_mode(bool reliable);

}  // namespace kiv::transport
