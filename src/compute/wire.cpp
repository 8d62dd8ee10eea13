/*
 * Turns migration messages into bytes and back. A message is a type byte and the daemon's origin,
 * then fields that depend on the kind. encode tests the lengths that go into narrower fields,
 * reserves the buffer and lets Body write the fields; decode checks the type and the kind's
 * minimum size, then reads the fields in the same order. Nothing ties the two directions together,
 * so a layout change in Body needs the matching change in the decoder and, for variable parts, in
 * VariablePart. Failures are returned as StateFailed errors with a text.
 */
#include "compute/wire.hpp"

#include <fmt/format.h>

#include <limits>

#include "util/utf8.hpp"

namespace kiv::compute::wire {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kU16Max = std::numeric_limits<std::uint16_t>::max();
// The part of an event that comes before its payload. The creation time follows the payload and is
// not counted here.
constexpr std::size_t kEventHeader = CausalLink::kWireSize + 4;  // link and payload length

std::unexpected<MigrationError> fail(std::string text) {
    return std::unexpected(MigrationError::state_failed(std::move(text)));
}

std::expected<void, MigrationError> fits_u32(std::string_view what, std::uint64_t len) {
    if (len > kU32Max) return fail(fmt::format("{} length {} exceeds u32::MAX", what, len));
    return {};
}

// Must agree with what Body writes after the failure code. A 5-byte text gives 7, two for its
// length and five for itself; NotReadyTimeout gives 1 for the attempts byte; other codes add
// nothing.
std::size_t reason_size(const MigrationFailureReason& r) noexcept {
    if (r.has_text()) return 2 + r.message.size();
    return r.code == FailureCode::NotReadyTimeout ? 1 : 0;
}

// What a message holds beyond its kind's fixed part.
struct VariablePart {
    std::size_t operator()(const msg::SnapshotReady& k) const { return k.snapshot_bytes.size(); }
    std::size_t operator()(const msg::MigrationFailed& k) const { return reason_size(k.reason); }
    std::size_t operator()(const msg::BufferedEvents& k) const {
        std::size_t n = 0;
        // The minimum covers the link, the payload length and the creation time, so the payload is
        // all that is added to it.
        for (const auto& e : k.events) n += MIN_EVENT_WIRE_SIZE + e.payload.size();
        return n;
    }
    // Takes the kinds without an overload above. A new kind with variable fields would compile and
    // count as 0 here, making the reserved size too small, so it needs an overload of its own.
    template <class Fixed>
    std::size_t operator()(const Fixed&) const {
        return 0;
    }
};

// Exact encoded size, so one allocation serves the whole message.
std::size_t encoded_size(const MigrationMessage& m) noexcept {
    return mesh::migration_min_size(kind_of(m)) + std::visit(VariablePart{}, m);
}

// The field order is part of the byte form and must stay the same as in read_link. As all four are
// u64, a swap on one side would still decode, but into the wrong fields.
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
        // encode has refused chunks longer than a u32 can state before Body runs, so the cast
        // loses nothing.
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
            // The cast relies on encode's test against kU16Max. A text cut to a shorter length
            // here would leave the rest of its bytes unread after decoding.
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
            // Payload lengths are tested here, since encode looks only at the number of events
            // beforehand. A failure can come after some events are written; encode then returns
            // the error and drops the partial buffer.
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

// By the envelope's header layout and rules, which the node's own refusal reads too.
std::expected<msg::SnapshotReady, MigrationError> decode_snapshot_ready(std::span<const std::uint8_t> bytes,
                                                                        std::uint64_t origin) {
    // Reads from the start of the message, prefix included, unlike the decoders that take a
    // ByteReader already past it. The subtraction below needs input at least as long as the
    // header; decode tests the kind's minimum size before calling this.
    const auto h = mesh::read_snapshot_ready_header(bytes);
    const std::size_t after_header = bytes.size() - mesh::kSnapshotReadyHeaderSize;
    switch (mesh::snapshot_ready_fault(h, after_header)) {
        case mesh::SnapshotReadyFault::None: break;
        case mesh::SnapshotReadyFault::NoChunks: return fail("SnapshotReady: total_chunks must be >= 1");
        case mesh::SnapshotReadyFault::TooManyChunks:
            return fail(fmt::format("SnapshotReady: total_chunks {} exceeds MAX_TOTAL_CHUNKS ({})", h.total_chunks,
                                    MAX_TOTAL_CHUNKS));
        case mesh::SnapshotReadyFault::ChunkIndexOutOfRange:
            return fail(fmt::format("SnapshotReady: chunk_index {} out of range for total_chunks {}", h.chunk_index,
                                    h.total_chunks));
        case mesh::SnapshotReadyFault::ChunkTooLarge:
            return fail(fmt::format("SnapshotReady: chunk len {} exceeds MAX_SNAPSHOT_CHUNK_SIZE ({})", h.chunk_len,
                                    MAX_SNAPSHOT_CHUNK_SIZE));
        case mesh::SnapshotReadyFault::TruncatedChunk: return fail("truncated snapshot payload");
    }
    // Copies exactly chunk_len bytes, which the fault check has compared with what follows the
    // header. The copy means the message does not depend on the caller's input buffer.
    return msg::SnapshotReady{origin, h.seq_through, h.chunk_index, h.total_chunks,
                              Bytes::copy_from(bytes.subspan(mesh::kSnapshotReadyHeaderSize, h.chunk_len))};
}

std::expected<MigrationFailureReason, MigrationError> decode_reason(ByteReader& r) {
    const std::uint16_t code = r.u16();
    // There is no default case: a code that matches no enumerator passes through the switch to the
    // error at the end, which reports the number as received.
    switch (static_cast<FailureCode>(code)) {
        case FailureCode::NotReady: return MigrationFailureReason::not_ready();
        case FailureCode::FactoryNotFound: return MigrationFailureReason::factory_not_found();
        case FailureCode::MigrationUnsupported: return MigrationFailureReason::migration_unsupported();
        case FailureCode::ReservedNoPayload: return MigrationFailureReason::reserved_no_payload();
        case FailureCode::StateFailed: {
            auto text = read_u16_string(r, "StateFailed message");
            if (!text) return std::unexpected(std::move(text.error()));
            return MigrationFailureReason::state_failed(std::move(*text));
        }
        case FailureCode::IdentityTransportFailed: {
            auto text = read_u16_string(r, "IdentityTransportFailed message");
            if (!text) return std::unexpected(std::move(text.error()));
            return MigrationFailureReason::identity_transport_failed(std::move(*text));
        }
        case FailureCode::NotReadyTimeout:
            // The kind's minimum size does not cover this byte, as other codes end without it, so
            // it is tested here.
            if (r.remaining() < 1) return fail("truncated NotReadyTimeout attempts field");
            return MigrationFailureReason::not_ready_timeout(r.u8());
    }
    return fail(fmt::format("unknown MigrationFailureReason code {}", code));
}

std::expected<msg::BufferedEvents, MigrationError> decode_buffered(ByteReader& r, std::uint64_t origin) {
    msg::BufferedEvents k;
    k.daemon_origin = origin;
    const std::uint32_t count = r.u32();
    const std::size_t rest = r.remaining();
    // An event with an empty payload is written as 44 bytes: 32 for the link, 4 for the length and
    // 8 for the time. With 100 bytes left, at most 2 events fit, so a count of 3 is refused before
    // the reserve below allocates for it.
    const std::size_t max_possible = rest / MIN_EVENT_WIRE_SIZE;
    if (count > MAX_BUFFERED_EVENTS || count > max_possible) {
        return fail(fmt::format(
            "BufferedEvents: count {} exceeds bound (remaining={}, min_event_size={}, max_possible={}, hard_cap={})",
            count, rest, MIN_EVENT_WIRE_SIZE, max_possible, MAX_BUFFERED_EVENTS));
    }
    k.events.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The count test assumed empty payloads. Payloads of earlier events use up bytes it
        // counted for later ones, so the remaining size is tested again for each event.
        if (r.remaining() < kEventHeader) return fail("truncated buffered event");
        CausalEvent e;
        e.link = read_link(r);
        // Widened to 64 bits so that adding 8 below cannot wrap, even for the largest u32.
        const std::uint64_t p = r.u32();
        // Tests the payload and the creation time after it together: a length of 10 needs 18 bytes
        // left. Both reads below depend on this.
        if (r.remaining() < p + 8) return fail("truncated event payload");
        e.payload = Bytes::copy_from(r.take(p));
        e.created_at_ns = r.u64();
        k.events.push_back(std::move(e));
    }
    return k;
}

// Lifts the result for one kind into the result for the whole variant, moving the message or the
// error across.
template <class T>
std::expected<MigrationMessage, MigrationError> wrap(std::expected<T, MigrationError>&& v) {
    if (!v) return std::unexpected(std::move(v.error()));
    return MigrationMessage(std::move(*v));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, MigrationError> encode(const MigrationMessage& message) {
    // The lengths are tested before anything is allocated or written, because Body casts them to
    // their field widths without looking again. Payloads of single events are the exception and
    // are tested as they are written.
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
    // The size is only a reservation: the vector would still grow if the estimate were short.
    // Small messages get room for 128 bytes.
    out.reserve(std::max<std::size_t>(128, encoded_size(message)));
    ByteWriter w(out);
    w.bytes(mesh::migration_prefix(kind_of(message), daemon_origin_of(message)));
    if (auto ok = std::visit(Body{w}, message); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

std::expected<MigrationMessage, MigrationError> decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return fail("empty message");
    const std::uint8_t type = bytes[0];
    // Must come before the lookups below, which use the type as an index into the minimum sizes
    // and the error texts.
    if (type >= kMessageKinds) return fail(fmt::format("unknown message type: {}", type));

    // Indexed by the type byte, so the texts must stay in the numeric order of the kinds; a text
    // in the wrong place would name another message in the error.
    static constexpr const char* kTruncated[kMessageKinds] = {
        "truncated TakeSnapshot",   "truncated SnapshotReady",          "truncated RestoreComplete",
        "truncated ReplayComplete", "truncated CutoverNotify",          "truncated CleanupComplete",
        "truncated MigrationFailed header", "truncated BufferedEvents", "truncated ActivateTarget",
        "truncated ActivateAck",
    };
    // Once this passes, the fixed fields are read below without further tests. Only variable
    // parts, such as texts, chunks and events, are tested again by their own decoders.
    if (bytes.size() < mesh::kMigrationMinSize[type]) return fail(kTruncated[type]);

    // Every kind's minimum holds the prefix.
    const std::uint64_t origin = mesh::read_migration_prefix(bytes)->daemon_origin;
    // Starts at the type byte and is moved past the prefix, so that the first read in a case below
    // gives the field Body wrote first.
    ByteReader r(bytes);
    (void)r.take(mesh::kMigrationPrefixSize);
    using Kind = mesh::MigrationKind;
    switch (static_cast<Kind>(type)) {
        case Kind::TakeSnapshot: {
            msg::TakeSnapshot k{origin, r.u64()};
            return k;
        }
        // Gets the whole input rather than the reader, as its header layout includes the prefix.
        case Kind::SnapshotReady: return wrap(decode_snapshot_ready(bytes, origin));
        case Kind::RestoreComplete: {
            msg::RestoreComplete k{origin, r.u64()};
            return k;
        }
        case Kind::ReplayComplete: {
            msg::ReplayComplete k{origin, r.u64()};
            return k;
        }
        case Kind::CutoverNotify: {
            msg::CutoverNotify k{origin, r.u64()};
            return k;
        }
        case Kind::CleanupComplete: return msg::CleanupComplete{origin};
        case Kind::MigrationFailed: {
            // The reader stands at the failure code here; the minimum size covers the code but not
            // a text or an attempts count after it.
            auto reason = decode_reason(r);
            if (!reason) return std::unexpected(std::move(reason.error()));
            return msg::MigrationFailed{origin, std::move(*reason)};
        }
        case Kind::BufferedEvents: return wrap(decode_buffered(r, origin));
        case Kind::ActivateTarget: return msg::ActivateTarget{origin};
        case Kind::ActivateAck: {
            msg::ActivateAck k{origin, r.u64()};
            return k;
        }
    }
    return fail(fmt::format("unknown message type: {}", type));  // not reached: checked above
}

std::expected<std::string, MigrationError> read_u16_string(ByteReader& in, std::string_view label) {
    // The label is put into the error: with "StateFailed message", input that ends early gives
    // "truncated StateFailed message length prefix" or "truncated StateFailed message body".
    if (in.remaining() < 2) return fail(fmt::format("truncated {} length prefix", label));
    const std::uint16_t len = in.u16();
    // The length counts bytes, not characters. If it states 5 and 3 bytes are left, the read fails
    // here instead of returning a shorter text.
    if (in.remaining() < len) return fail(fmt::format("truncated {} body", label));
    const auto body = in.take(len);
    std::string text(reinterpret_cast<const char*>(body.data()), body.size());
    if (auto bad = utf8::first_error(text)) {
        // With a length, the bytes at the index can't be UTF-8; without one, the text ends in the
        // middle of a sequence. Either way the whole text is refused, with no replacement of the
        // bad bytes.
        const std::string why =
            bad->length ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *bad->length, bad->index)
                        : fmt::format("incomplete utf-8 byte sequence from index {}", bad->index);
        return fail(fmt::format("{} is not valid UTF-8: {}", label, why));
    }
    return text;
}

}  // namespace kiv::compute::wire
