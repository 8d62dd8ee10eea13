#include "compute/wire.hpp"

#include <fmt/format.h>

#include <limits>

#include "util/utf8.hpp"

namespace kiv::compute::wire {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kU16Max = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kEventHeader = CausalLink::kWireSize + 4;  // link and payload length

std::unexpected<MigrationError> fail(std::string text) {
    return std::unexpected(MigrationError::state_failed(std::move(text)));
}

std::expected<void, MigrationError> fits_u32(std::string_view what, std::uint64_t len) {
    if (len > kU32Max) return fail(fmt::format("{} length {} exceeds u32::MAX", what, len));
    return {};
}

std::size_t reason_size(const MigrationFailureReason& r) noexcept {
    if (r.has_text()) return 2 + r.message.size();
    return r.code == FailureCode::NotReadyTimeout ? 1 : 0;
}

// Exact encoded size, so one allocation serves the whole message.
std::size_t encoded_size(const MigrationMessage& m) noexcept {
    struct Size {
        std::size_t operator()(const msg::TakeSnapshot&) const { return 17; }
        std::size_t operator()(const msg::SnapshotReady& k) const { return 29 + k.snapshot_bytes.size(); }
        std::size_t operator()(const msg::RestoreComplete&) const { return 17; }
        std::size_t operator()(const msg::ReplayComplete&) const { return 17; }
        std::size_t operator()(const msg::CutoverNotify&) const { return 17; }
        std::size_t operator()(const msg::CleanupComplete&) const { return 9; }
        std::size_t operator()(const msg::MigrationFailed& k) const { return 11 + reason_size(k.reason); }
        std::size_t operator()(const msg::BufferedEvents& k) const {
            std::size_t n = 13;
            for (const auto& e : k.events) n += MIN_EVENT_WIRE_SIZE + e.payload.size();
            return n;
        }
        std::size_t operator()(const msg::ActivateTarget&) const { return 9; }
        std::size_t operator()(const msg::ActivateAck&) const { return 17; }
    };
    return std::visit(Size{}, m);
}

void write_link(ByteWriter& w, const CausalLink& l) {
    w.u64(l.origin_hash);
    w.u64(l.horizon_bits);
    w.u64(l.sequence);
    w.u64(l.parent_hash);
}

CausalLink read_link(ByteReader& r) noexcept {
    CausalLink l;
    l.origin_hash = r.u64();
    l.horizon_bits = r.u64();
    l.sequence = r.u64();
    l.parent_hash = r.u64();
    return l;
}

// Writes the fields after the type byte and the origin.
struct Body {
    ByteWriter& w;
    std::expected<void, MigrationError> operator()(const msg::TakeSnapshot& k) {
        w.u64(k.target_node);
        return {};
    }
    std::expected<void, MigrationError> operator()(const msg::SnapshotReady& k) {
        w.u64(k.seq_through);
        w.u32(k.chunk_index);
        w.u32(k.total_chunks);
        w.u32(static_cast<std::uint32_t>(k.snapshot_bytes.size()));
        w.bytes(k.snapshot_bytes.span());
        return {};
    }
    std::expected<void, MigrationError> operator()(const msg::RestoreComplete& k) {
        w.u64(k.seq_through);
        return {};
    }
    std::expected<void, MigrationError> operator()(const msg::ReplayComplete& k) {
        w.u64(k.replayed_through);
        return {};
    }
    std::expected<void, MigrationError> operator()(const msg::CutoverNotify& k) {
        w.u64(k.target_node);
        return {};
    }
    std::expected<void, MigrationError> operator()(const msg::CleanupComplete&) { return {}; }
    std::expected<void, MigrationError> operator()(const msg::MigrationFailed& k) {
        w.u16(static_cast<std::uint16_t>(k.reason.code));
        if (k.reason.has_text()) {
            w.u16(static_cast<std::uint16_t>(k.reason.message.size()));
            w.bytes({reinterpret_cast<const std::uint8_t*>(k.reason.message.data()), k.reason.message.size()});
        } else if (k.reason.code == FailureCode::NotReadyTimeout) {
            w.u8(k.reason.attempts);
        }
        return {};
    }
    std::expected<void, MigrationError> operator()(const msg::BufferedEvents& k) {
        w.u32(static_cast<std::uint32_t>(k.events.size()));
        for (const auto& e : k.events) {
            if (auto ok = fits_u32("event payload", e.payload.size()); !ok) return ok;
            write_link(w, e.link);
            w.u32(static_cast<std::uint32_t>(e.payload.size()));
            w.bytes(e.payload.span());
            w.u64(e.created_at_ns);
        }
        return {};
    }
    std::expected<void, MigrationError> operator()(const msg::ActivateTarget&) { return {}; }
    std::expected<void, MigrationError> operator()(const msg::ActivateAck& k) {
        w.u64(k.replayed_through);
        return {};
    }
};

std::expected<msg::SnapshotReady, MigrationError> decode_snapshot_ready(ByteReader& r, std::uint64_t origin) {
    msg::SnapshotReady k;
    k.daemon_origin = origin;
    k.seq_through = r.u64();
    k.chunk_index = r.u32();
    k.total_chunks = r.u32();
    const std::uint32_t n = r.u32();
    if (k.total_chunks == 0) return fail("SnapshotReady: total_chunks must be >= 1");
    if (k.total_chunks > MAX_TOTAL_CHUNKS) {
        return fail(fmt::format("SnapshotReady: total_chunks {} exceeds MAX_TOTAL_CHUNKS ({})", k.total_chunks,
                                MAX_TOTAL_CHUNKS));
    }
    if (k.chunk_index >= k.total_chunks) {
        return fail(fmt::format("SnapshotReady: chunk_index {} out of range for total_chunks {}", k.chunk_index,
                                k.total_chunks));
    }
    if (n > MAX_SNAPSHOT_CHUNK_SIZE) {
        return fail(fmt::format("SnapshotReady: chunk len {} exceeds MAX_SNAPSHOT_CHUNK_SIZE ({})", n,
                                MAX_SNAPSHOT_CHUNK_SIZE));
    }
    if (r.remaining() < n) return fail("truncated snapshot payload");
    k.snapshot_bytes = Bytes::copy_from(r.take(n));
    return k;
}

std::expected<MigrationFailureReason, MigrationError> decode_reason(ByteReader& r) {
    const std::uint16_t code = r.u16();
    switch (code) {
        case 0: return MigrationFailureReason::not_ready();
        case 1: return MigrationFailureReason::factory_not_found();
        case 2: return MigrationFailureReason::migration_unsupported();
        case 4: return MigrationFailureReason::reserved_no_payload();
        case 3: {
            auto text = read_u16_string(r, "StateFailed message");
            if (!text) return std::unexpected(std::move(text.error()));
            return MigrationFailureReason::state_failed(std::move(*text));
        }
        case 5: {
            auto text = read_u16_string(r, "IdentityTransportFailed message");
            if (!text) return std::unexpected(std::move(text.error()));
            return MigrationFailureReason::identity_transport_failed(std::move(*text));
        }
        case 6:
            if (r.remaining() < 1) return fail("truncated NotReadyTimeout attempts field");
            return MigrationFailureReason::not_ready_timeout(r.u8());
        default: return fail(fmt::format("unknown MigrationFailureReason code {}", code));
    }
}

std::expected<msg::BufferedEvents, MigrationError> decode_buffered(ByteReader& r, std::uint64_t origin) {
    msg::BufferedEvents k;
    k.daemon_origin = origin;
    const std::uint32_t count = r.u32();
    const std::size_t rest = r.remaining();
    const std::size_t max_possible = rest / MIN_EVENT_WIRE_SIZE;
    if (count > MAX_BUFFERED_EVENTS || count > max_possible) {
        return fail(fmt::format(
            "BufferedEvents: count {} exceeds bound (remaining={}, min_event_size={}, max_possible={}, hard_cap={})",
            count, rest, MIN_EVENT_WIRE_SIZE, max_possible, MAX_BUFFERED_EVENTS));
    }
    k.events.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (r.remaining() < kEventHeader) return fail("truncated buffered event");
        CausalEvent e;
        e.link = read_link(r);
        const std::uint64_t p = r.u32();
        if (r.remaining() < p + 8) return fail("truncated event payload");
        e.payload = Bytes::copy_from(r.take(p));
        e.created_at_ns = r.u64();
        k.events.push_back(std::move(e));
    }
    return k;
}

template <class T>
std::expected<MigrationMessage, MigrationError> wrap(std::expected<T, MigrationError>&& v) {
    if (!v) return std::unexpected(std::move(v.error()));
    return MigrationMessage(std::move(*v));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, MigrationError> encode(const MigrationMessage& message) {
    if (const auto* k = std::get_if<msg::SnapshotReady>(&message)) {
        if (auto ok = fits_u32("snapshot_bytes", k->snapshot_bytes.size()); !ok) return std::unexpected(ok.error());
    } else if (const auto* k = std::get_if<msg::BufferedEvents>(&message)) {
        if (auto ok = fits_u32("events", k->events.size()); !ok) return std::unexpected(ok.error());
    } else if (const auto* k = std::get_if<msg::MigrationFailed>(&message)) {
        if (k->reason.has_text() && k->reason.message.size() > kU16Max) {
            return fail(fmt::format("failure reason message length {} exceeds u16::MAX", k->reason.message.size()));
        }
    }
    std::vector<std::uint8_t> out;
    out.reserve(std::max<std::size_t>(128, encoded_size(message)));
    ByteWriter w(out);
    w.u8(static_cast<std::uint8_t>(message.index()));
    w.u64(daemon_origin_of(message));
    if (auto ok = std::visit(Body{w}, message); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

std::expected<MigrationMessage, MigrationError> decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return fail("empty message");
    const std::uint8_t type = bytes[0];
    if (type >= kMessageKinds) return fail(fmt::format("unknown message type: {}", type));

    struct Shape {
        std::size_t min;
        const char* truncated;
    };
    static constexpr Shape kShapes[kMessageKinds] = {
        {17, "truncated TakeSnapshot"},   {29, "truncated SnapshotReady"},
        {17, "truncated RestoreComplete"}, {17, "truncated ReplayComplete"},
        {17, "truncated CutoverNotify"},   {9, "truncated CleanupComplete"},
        {11, "truncated MigrationFailed header"}, {13, "truncated BufferedEvents"},
        {9, "truncated ActivateTarget"},  {17, "truncated ActivateAck"},
    };
    if (bytes.size() < kShapes[type].min) return fail(kShapes[type].truncated);

    ByteReader r(bytes);
    r.u8();
    const std::uint64_t origin = r.u64();
    switch (type) {
        case 0: {
            msg::TakeSnapshot k{origin, r.u64()};
            return k;
        }
        case 1: return wrap(decode_snapshot_ready(r, origin));
        case 2: {
            msg::RestoreComplete k{origin, r.u64()};
            return k;
        }
        case 3: {
            msg::ReplayComplete k{origin, r.u64()};
            return k;
        }
        case 4: {
            msg::CutoverNotify k{origin, r.u64()};
            return k;
        }
        case 5: return msg::CleanupComplete{origin};
        case 6: {
            auto reason = decode_reason(r);
            if (!reason) return std::unexpected(std::move(reason.error()));
            return msg::MigrationFailed{origin, std::move(*reason)};
        }
        case 7: return wrap(decode_buffered(r, origin));
        case 8: return msg::ActivateTarget{origin};
        default: {
            msg::ActivateAck k{origin, r.u64()};
            return k;
        }
    }
}

std::expected<std::string, MigrationError> read_u16_string(ByteReader& in, std::string_view label) {
    if (in.remaining() < 2) return fail(fmt::format("truncated {} length prefix", label));
    const std::uint16_t len = in.u16();
    if (in.remaining() < len) return fail(fmt::format("truncated {} body", label));
    const auto body = in.take(len);
    std::string text(reinterpret_cast<const char*>(body.data()), body.size());
    if (auto bad = utf8::first_error(text)) {
        const std::string why =
            bad->length ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *bad->length, bad->index)
                        : fmt::format("incomplete utf-8 byte sequence from index {}", bad->index);
        return fail(fmt::format("{} is not valid UTF-8: {}", label, why));
    }
    return text;
}

}  // namespace kiv::compute::wire
