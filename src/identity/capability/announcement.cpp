/*
 * Writes an announcement as compact JSON and reads it back through a strict parser. One writer
 * makes both the text that is sent and the text that is signed, so the two cannot drift apart in
 * their shared fields. sign() and verify() build the signing text anew from the current members,
 * so changing a signed member after sign() makes verification fail. Reading checks form only: a
 * caller that needs proof of origin calls verify() on the result.
 */
#include "identity/capability/announcement.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "util/hex.hpp"

namespace kiv::capability {

CapabilityAnnouncement CapabilityAnnouncement::create(std::uint64_t node_id, const identity::EntityId& entity_id,
                                                      std::uint64_t version, std::uint32_t ttl_secs,
                                                      CapabilitySet capabilities,
                                                      std::optional<SocketAddress> reflex_addr) {
    CapabilityAnnouncement a;
    a.node_id = node_id;
    a.entity_id = entity_id;
    a.version = version;
    a.timestamp_ns = clock::unix_ns();
    a.ttl_secs = ttl_secs;
    a.capabilities = std::move(capabilities);
    a.reflex_addr = std::move(reflex_addr);
    return a;
}

namespace {

std::string write(const CapabilityAnnouncement& a, bool with_unsigned_fields) {
    using OJ = nlohmann::ordered_json;
    try {
        // ordered_json keeps the order of insertion, and the signature covers these exact bytes.
        // Reordering, renaming or reformatting a field here would make signatures made earlier
        // fail to verify.
        OJ o = OJ::object();
        o["node_id"] = a.node_id;
        o["entity_id"] = a.entity_id.hex();
        o["version"] = a.version;
        o["timestamp_ns"] = a.timestamp_ns;
        o["ttl_secs"] = a.ttl_secs;
        o["capabilities"] = to_json_value(a.capabilities);
        // The two unsigned fields are left out when they say nothing: no signature, or a hop count
        // of 0. The reader accepts their absence and keeps the member defaults, so the round trip
        // is exact.
        if (with_unsigned_fields && a.signature) o["signature"] = hex::encode(*a.signature);
        if (with_unsigned_fields && a.hop_count != 0) o["hop_count"] = a.hop_count;
        // Outside the with_unsigned_fields test because the address is signed: a forwarding node
        // that altered it would break the signature.
        if (a.reflex_addr) o["reflex_addr"] = a.reflex_addr->to_string();
        // The -1 asks for no line breaks or indentation, false leaves non-ASCII characters as
        // UTF-8, and strict throws on bytes that are not UTF-8, which the handler below turns into
        // an empty text.
        return o.dump(-1, ' ', false, OJ::error_handler_t::strict);
    } catch (...) {
        // Empty can stand for failure because a successful dump holds at least the braces of the
        // object.
        return {};
    }
}

// A view without a copy: the string has to outlive the span, which is why sign() and verify() keep
// the message in a named local.
std::span<const std::uint8_t> as_bytes(const std::string& s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string CapabilityAnnouncement::to_bytes() const { return write(*this, true); }
std::string CapabilityAnnouncement::signing_bytes() const { return write(*this, false); }

void CapabilityAnnouncement::sign(const identity::EntityKeypair& keypair) {
    const std::string msg = signing_bytes();
    signature = keypair.sign(as_bytes(msg));
}

std::expected<void, identity::EntityError> CapabilityAnnouncement::verify() const noexcept {
    if (!signature) return std::unexpected(identity::EntityError{identity::EntityErrorKind::InvalidSignature});
    try {
        // Built from the members, not from the bytes received, so whitespace and key order in an
        // incoming object do not matter, while the signed values do.
        const std::string msg = signing_bytes();
        return entity_id.verify(as_bytes(msg), std::span<const std::uint8_t, 64>(*signature));
    } catch (...) {
        // Only memory exhaustion gets here; an unverifiable announcement is not valid.
        return std::unexpected(identity::EntityError{identity::EntityErrorKind::InvalidSignature});
    }
}

CapabilityAnnouncement CapabilityAnnouncement::forwarded() const {
    CapabilityAnnouncement copy = *this;
    // Without the test 255 would wrap to 0, which the writer leaves out, and the copy would look
    // as if it had never been forwarded. The signature is carried along unchanged.
    if (copy.hop_count < 255) ++copy.hop_count;
    return copy;
}

// ---- reading ----

namespace {

using D = Decoder;
using V = StrictDocument::Value;
using Err = std::optional<JsonReadError>;

// Hexadecimal text of exactly N bytes, with the decoder's own messages.
template <std::size_t N>
ReadResult<std::array<std::uint8_t, N>> read_hex(V v, std::string_view length_message) {
    if (v.kind() != StrictDocument::Kind::String) return std::unexpected(D::invalid_type(v, "a string"));
    const std::string_view s = v.text();
    // The order of the checks decides which message is given. For 32 bytes, 63 digits are an odd
    // number, 62 characters with a "g" among them are an invalid character, and 62 good digits get
    // the length message.
    if (s.size() % 2 != 0) return std::unexpected(D::custom(v, "Odd number of digits"));
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) {
            // The cast keeps bytes from 0x80 up from turning negative where char is signed: the
            // first byte of "é" is shown as 0xc3. The position counts bytes, not characters.
            const auto u = static_cast<unsigned char>(c);
            std::string shown = (u >= 0x20 && u < 0x7f) ? std::string(1, c) : fmt::format("0x{:02x}", u);
            return std::unexpected(D::custom(v, fmt::format("Invalid character {} at position {}", shown, i)));
        }
    }
    if (s.size() != 2 * N) return std::unexpected(D::custom(v, std::string(length_message)));
    std::array<std::uint8_t, N> out{};
    // The digits and the length have been checked above, so the text fills `out` exactly.
    hex::decode_into(s, out);
    return out;
}

}  // namespace

ReadResult<CapabilityAnnouncement> CapabilityAnnouncement::read(StrictDocument::Value v) {
    // The index of a field in this table is the case number in the switch below and its place in
    // the array form, so a new field needs an entry and a case at the same index. Those marked
    // true may be missing.
    static constexpr D::FieldSpec kFields[] = {
        {"node_id"},  {"entity_id"},       {"version"},        {"timestamp_ns"},     {"ttl_secs"},
        {"capabilities"}, {"signature", true}, {"hop_count", true}, {"reflex_addr", true}};
    CapabilityAnnouncement a;
    // Bridges two conventions: the readers return a value or an error, while the record callback
    // returns an error or nothing. On failure `out` is left as it was.
    auto put_err = [](auto&& r, auto& out) -> Err {
        if (!r) return std::move(r.error());
        out = std::move(*r);
        return std::nullopt;
    };
    try {
        Err e = D::read_record(v, "CapabilityAnnouncement", kFields, [&](std::size_t i, V f) -> Err {
            switch (i) {
                case 0: return put_err(D::read_uint<std::uint64_t>(f), a.node_id);
                case 1: {
                    // Only the digits and the length are checked here; whether the bytes are a
                    // usable public key comes out in verify().
                    auto r = read_hex<32>(f, "entity_id must be 32 bytes");
                    if (!r) return std::move(r.error());
                    a.entity_id = identity::EntityId(*r);
                    return std::nullopt;
                }
                case 2: return put_err(D::read_uint<std::uint64_t>(f), a.version);
                case 3: return put_err(D::read_uint<std::uint64_t>(f), a.timestamp_ns);
                case 4: return put_err(D::read_uint<std::uint32_t>(f), a.ttl_secs);
                case 5: return put_err(read_capability_set(f), a.capabilities);
                case 6:
                    // The inner reader runs on the value when there is one, with the same
                    // hexadecimal rules as entity_id but for 64 bytes, or 128 digits.
                    return put_err(D::read_optional<identity::Signature>(
                                       f, [](V x) { return read_hex<64>(x, "signature must be 64 bytes"); }),
                                   a.signature);
                // The member is not optional, so a missing hop_count simply leaves the initial 0
                // in place.
                case 7: return put_err(D::read_uint<std::uint8_t>(f), a.hop_count);
                default:
                    return put_err(D::read_optional<SocketAddress>(f,
                                                                   [](V x) -> ReadResult<SocketAddress> {
                                                                       auto s = D::read_string(x);
                                                                       if (!s) return std::unexpected(std::move(s.error()));
                                                                       auto addr = SocketAddress::parse(*s);
                                                                       // The string itself has read well by now, so this
                                                                       // error concerns its content and is reported at the
                                                                       // same value.
                                                                       if (!addr)
                                                                           return std::unexpected(D::custom(
                                                                               x, "invalid socket address syntax"));
                                                                       return *addr;
                                                                   }),
                                   a.reflex_addr);
            }
        });
        // The partly filled `a` is dropped, so the caller gets either a whole announcement or an
        // error.
        if (e) return std::unexpected(std::move(*e));
        return a;
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported like a read error, at the offset of the value being
        // read. Other exceptions are not caught here.
        return std::unexpected(v.document()->error_at(v.offset(), "out of memory"));
    }
}

ReadResult<CapabilityAnnouncement> CapabilityAnnouncement::from_bytes(std::string_view json) {
    auto doc = StrictDocument::parse(json);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // A value refers back to its document, which read() also uses to place errors, so `doc` has to
    // stay alive until read() returns.
    return read(doc->root());
}

}  // namespace kiv::capability
