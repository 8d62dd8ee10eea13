/*
 * Converts membership messages to bytes and back, keeping no state between calls. Encoding appends
 * fields in wire order to a growing vector, which is then moved into the returned buffer. Decoding
 * walks the input from the front, checks that a field's bytes are present before reading them, and
 * stops at the first failure with a short reason. Both directions share the kind codes and the
 * low-byte-first integer order, so a change to one side needs the matching change to the other.
 */
#include "mesh/membership.hpp"

#include <algorithm>
#include <vector>

#include "util/utf8.hpp"

namespace kiv::mesh::membership {
namespace {

constexpr std::uint8_t kSubscribe = 0, kUnsubscribe = 1, kAck = 2;
constexpr std::size_t kHeader = 10;  // kind, request id, name length
constexpr std::size_t kAckSize = 11;
constexpr std::size_t kInitialCapacity = 64;

// Shifting makes the order independent of the host's: 0x0102 goes out as 02 01 and six zero bytes.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads eight bytes unchecked, so callers test the length first. It starts at p[7], which leaves
// p[0] as the lowest byte.
std::uint64_t get_u64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void put_name(std::vector<std::uint8_t>& out, std::uint8_t kind, std::uint64_t id, const ChannelName& name) {
    out.push_back(kind);
    put_u64(out, id);
    // A ChannelName holds 1 to 255 bytes.
    out.push_back(static_cast<std::uint8_t>(name.view().size()));
    out.insert(out.end(), name.view().begin(), name.view().end());
}

// DecodeError keeps only a view of the reason, so pass string literals or other text that outlives
// the error.
std::unexpected<DecodeError> fail(std::string_view reason) { return std::unexpected(DecodeError{reason}); }

// The result borrows b's memory and copies nothing; decode turns the queue group into a
// std::string for that reason.
std::string_view as_text(std::span<const std::uint8_t> b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

std::string_view reason_debug(std::optional<AckReason> reason) noexcept {
    if (!reason) return "None";
    switch (*reason) {
        case AckReason::Unauthorized: return "Some(Unauthorized)";
        case AckReason::UnknownChannel: return "Some(UnknownChannel)";
        case AckReason::RateLimited: return "Some(RateLimited)";
        case AckReason::TooManyChannels: return "Some(TooManyChannels)";
    }
    // Reached only by a value that no enumerator names, which a cast from a raw code can produce.
    return "None";
}

Bytes encode(const MembershipMessage& message) {
    std::vector<std::uint8_t> out;
    out.reserve(kInitialCapacity);
    if (const auto* s = std::get_if<Subscribe>(&message)) {
        put_name(out, kSubscribe, s->request_id, s->channel);
        // Longer tokens than a u16 counts are cut at its limit; a valid token has 159 bytes.
        const std::size_t t = s->token ? std::min<std::size_t>(s->token->size(), 0xFFFF) : 0;
        // Low byte first: a 300-byte token gives 2C 01.
        out.push_back(static_cast<std::uint8_t>(t));
        out.push_back(static_cast<std::uint8_t>(t >> 8));
        if (t) out.insert(out.end(), s->token->data(), s->token->data() + t);
        if (s->queue_group) {
            const std::size_t q = std::min<std::size_t>(s->queue_group->size(), 255);
            out.push_back(static_cast<std::uint8_t>(q));
            out.insert(out.end(), s->queue_group->begin(), s->queue_group->begin() + static_cast<std::ptrdiff_t>(q));
        }
    } else if (const auto* u = std::get_if<Unsubscribe>(&message)) {
        put_name(out, kUnsubscribe, u->request_id, u->channel);
    } else {
        const auto& a = std::get<MembershipAck>(message);
        out.push_back(kAck);
        put_u64(out, a.request_id);
        out.push_back(a.accepted ? 1 : 0);
        // AckReason starts at 1, so 0 stays free to mean that no reason was given.
        out.push_back(a.reason ? static_cast<std::uint8_t>(*a.reason) : 0);
    }
    return Bytes::from_vector(std::move(out));
}

std::expected<MembershipMessage, DecodeError> decode(std::span<const std::uint8_t> b) {
    if (b.empty()) return fail("empty");
    const std::uint8_t kind = b[0];
    if (kind == kAck) {
        // This must come before the next check, which reads bytes 9 and 10.
        if (b.size() < kAckSize) return fail("ack");
        if (b[9] > 1 || b[10] > 4) return fail("invalid value");
        if (b.size() > kAckSize) return fail("trailing bytes after ack");
        MembershipAck a;
        a.request_id = get_u64(b.data() + 1);
        a.accepted = b[9] == 1;
        if (b[10] != 0) a.reason = static_cast<AckReason>(b[10]);
        return a;
    }
    if (kind != kSubscribe && kind != kUnsubscribe) return fail("invalid kind");
    if (b.size() < kHeader) return fail("subscribe header");
    const std::uint64_t id = get_u64(b.data() + 1);
    const std::size_t n = b[9];
    if (n == 0) return fail("empty channel name");
    // The subtraction cannot wrap, as at least kHeader bytes are known to be there. With 15 bytes
    // in all, a name length of 5 passes and 6 is refused.
    if (b.size() - kHeader < n) return fail("truncated name");
    const std::string_view text = as_text(b.subspan(kHeader, n));
    if (!utf8::valid(text)) return fail("non-utf8 channel name");
    auto name = ChannelName::create(text);
    if (!name) return fail("invalid channel name");
    auto rest = b.subspan(kHeader + n);

    if (kind == kUnsubscribe) {
        if (!rest.empty()) return fail("trailing bytes after unsubscribe");
        return Unsubscribe{id, std::move(*name)};
    }
    Subscribe s{id, std::move(*name), std::nullopt, std::nullopt};
    // A Subscribe may end right after the name, although encode always writes a token length; it
    // then has neither token nor group.
    if (rest.empty()) return s;
    if (rest.size() == 1) return fail("subscribe token length prefix");
    const std::size_t t = std::size_t{rest[0]} | (std::size_t{rest[1]} << 8);
    rest = rest.subspan(2);
    if (rest.size() < t) return fail("truncated token");
    // A zero length leaves the token unset, so an empty token that was encoded comes back as none.
    if (t) s.token = Bytes::copy_from(rest.first(t));
    rest = rest.subspan(t);
    if (rest.empty()) return s;
    const std::size_t q = rest[0];
    rest = rest.subspan(1);
    if (rest.size() < q) return fail("truncated queue group");
    if (q) {
        const std::string_view group = as_text(rest.first(q));
        if (!utf8::valid(group)) return fail("non-utf8 subscribe queue-group name");
        s.queue_group = std::string(group);
    }
    // Also holds for a zero group length: the group stays unset, and any byte after the length is
    // refused.
    if (rest.size() > q) return fail("trailing bytes after subscribe queue-group");
    return s;
}

}  // namespace kiv::mesh::membership
