/*
 * Writes and reads the byte form of a daemon snapshot. try_to_bytes() emits a fixed header, two
 * length-prefixed fields and an optional envelope behind a flag byte; from_bytes() reads them in
 * the same order and gives nothing on the first mismatch. A change to the layout must be made in
 * both, and in the size constants.
 */
#include "compute/snapshot.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "compute/byte_io.hpp"

namespace kiv::compute {

namespace {

constexpr std::uint8_t kMagic[4] = {'C', 'D', 'S', '1'};
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Magic 4, version 1, identity 32, sequence 8, head link 32, creation time 8 and state length 4
// add up to 89.
constexpr std::size_t kStateOffset = 89;

}  // namespace

std::string SnapshotError::display() const {
    return fmt::format("snapshot exceeds wire-format cap (state_len={}, bindings_len={}, max=u32::MAX)", state_len,
                       bindings_len);
}

std::expected<std::vector<std::uint8_t>, SnapshotError> StateSnapshot::try_to_bytes() const {
    // Checked before writing, because the casts to 32 bits below would silently cut a longer
    // length.
    if (state.size() > kU32Max || bindings_bytes.size() > kU32Max) {
        return std::unexpected(SnapshotError{state.size(), bindings_bytes.size()});
    }
    // Ten state bytes and six binding bytes without an envelope give 94 + 16 = 110.
    const std::size_t total = kMinWireSize + state.size() + bindings_bytes.size() +
                              (identity_envelope ? identity::IdentityEnvelope::kWireSize : 0);
    std::vector<std::uint8_t> out;
    out.reserve(total);
    ByteWriter w(out);
    w.bytes(kMagic);
    w.u8(kVersion);
    w.bytes(entity_id.span());
    w.u64(seq_through);
    w.bytes(head_link.to_bytes());
    w.u64(created_at);
    w.u32(static_cast<std::uint32_t>(state.size()));
    w.bytes(state.span());
    w.u32(static_cast<std::uint32_t>(bindings_bytes.size()));
    w.bytes(bindings_bytes);
    if (identity_envelope) {
        w.u8(1);
        w.bytes(identity_envelope->to_bytes());
    } else {
        w.u8(0);
    }
    return out;
}

std::optional<StateSnapshot> StateSnapshot::from_bytes(const Bytes& bytes) {
    ByteReader r(bytes.span());
    if (r.remaining() < 4 || std::memcmp(r.take(4).data(), kMagic, 4) != 0) return std::nullopt;
    if (r.remaining() < 1 || r.u8() != kVersion) return std::nullopt;
    // Covers every fixed field up to and including the state length, so the reads below need no
    // checks of their own.
    if (bytes.size() < kStateOffset) return std::nullopt;

    StateSnapshot s;
    s.entity_id = identity::EntityId(r.take(32).first<32>());
    s.seq_through = r.u64();
    s.head_link.origin_hash = r.u64();
    s.head_link.horizon_bits = r.u64();
    s.head_link.sequence = r.u64();
    s.head_link.parent_hash = r.u64();
    s.created_at = r.u64();
    const std::size_t state_len = r.u32();
    // The length comes from the input, so it is compared with what is left before slicing.
    if (state_len > r.remaining()) return std::nullopt;
    s.state = bytes.slice(r.position(), state_len);
    r.take(state_len);

    if (r.remaining() < 4) return std::nullopt;
    const std::size_t bindings_len = r.u32();
    if (bindings_len > r.remaining()) return std::nullopt;
    const auto bindings = r.take(bindings_len);

    if (r.remaining() < 1) return std::nullopt;
    const std::uint8_t flag = r.u8();
    if (flag == 1) {
        if (r.remaining() < identity::IdentityEnvelope::kWireSize) return std::nullopt;
        const auto env = r.take(identity::IdentityEnvelope::kWireSize);
        if (env[0] != identity::IdentityEnvelope::kVersion) return std::nullopt;
        s.identity_envelope = identity::IdentityEnvelope::from_bytes(env);
        if (!s.identity_envelope) return std::nullopt;
    } else if (flag != 0) {
        // Only 0 and 1 are valid flags.
        return std::nullopt;
    }
    // Trailing bytes make the whole input invalid.
    if (r.remaining() != 0) return std::nullopt;

    // The sequence and the origin are each present twice in the format, and both copies must
    // agree.
    if (s.seq_through != s.head_link.sequence) return std::nullopt;
    if (s.head_link.origin_hash != s.entity_id.origin_hash()) return std::nullopt;
    s.bindings_bytes.assign(bindings.begin(), bindings.end());
    return s;
}

std::expected<StateSnapshot, identity::EnvelopeError> StateSnapshot::with_identity_envelope(
    const identity::EntityKeypair& daemon, std::span<const std::uint8_t, 32> target_pub) const {
    const auto link = head_link.to_bytes();
    // Sealing takes the head link's bytes, so the envelope goes with this position in the chain.
    // On failure the error is passed on and no copy is made.
    auto env = identity::IdentityEnvelope::seal(daemon, target_pub, link);
    if (!env) return std::unexpected(env.error());
    StateSnapshot out = clone();
    out.identity_envelope = *env;
    return out;
}

}  // namespace kiv::compute
