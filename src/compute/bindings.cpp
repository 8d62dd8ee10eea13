/*
 * Turns a subscription ledger into bytes for a snapshot and back. Encoding stops the process on a
 * count or length that its field cannot hold, while decoding treats its input as untrusted and
 * answers nullopt at the first fault. Decoding tests the remaining bytes before each read, because
 * the reader itself does not fail on short input.
 */
#include "compute/bindings.hpp"

#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "compute/byte_io.hpp"
#include "util/fatal.hpp"

namespace kiv::compute {

namespace {

constexpr std::size_t kU16Max = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kMinBinding = 11;  // key, name length, flag: an empty name without a token

}  // namespace

std::vector<std::uint8_t> DaemonBindings::to_bytes() const {
    if (entries.size() > std::numeric_limits<std::uint32_t>::max()) die("subscription ledger exceeds 4 billion entries");
    // The exact output size, so the vector grows once: 4 for the count, then for a 5-byte name
    // with a 3-byte token 11 + 5 + 2 + 3 = 21, giving 25.
    std::size_t total = 4;
    for (const auto& b : entries) total += kMinBinding + b.channel.str().size() + (b.token ? 2 + b.token->size() : 0);
    std::vector<std::uint8_t> out;
    out.reserve(total);
    ByteWriter w(out);
    w.u32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& b : entries) {
        const auto& name = b.channel.str();
        if (name.size() > kU16Max) die("channel name validation already caps at u16");
        w.u64(b.binding_key);
        w.u16(static_cast<std::uint16_t>(name.size()));
        w.bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
        if (!b.token) {
            w.u8(0);
            continue;
        }
        if (b.token->size() > kU16Max) die("token bytes exceed u16::MAX \xE2\x80\x94 caller bug");
        w.u8(1);
        w.u16(static_cast<std::uint16_t>(b.token->size()));
        w.bytes(*b.token);
    }
    return out;
}

std::optional<DaemonBindings> DaemonBindings::decode(std::span<const std::uint8_t> bytes) {
    DaemonBindings out;
    if (bytes.empty()) return out;
    ByteReader r(bytes);
    if (r.remaining() < 4) return std::nullopt;
    const std::uint32_t count = r.u32();
    // Bounds the count before reserve, so a few bytes cannot ask for a huge allocation. With 40
    // bytes left at most 40 / 11 = 3 bindings fit, and a count of 4 is refused.
    if (count > r.remaining() / kMinBinding) return std::nullopt;
    out.entries.reserve(count);
    // Position of each (key, name) in `entries`, for collapsing repeats. Ordered: the names
    // come from peers.
    std::map<std::pair<std::uint64_t, std::string_view>, std::size_t> seen;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (r.remaining() < 10) return std::nullopt;
        const std::uint64_t key = r.u64();
        const std::size_t name_len = r.u16();
        if (name_len >= r.remaining()) return std::nullopt;  // the flag byte must follow
        const auto raw = r.take(name_len);
        const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
        auto name = mesh::ChannelName::create(text);  // refuses anything but printable ASCII
        if (!name) return std::nullopt;
        const std::uint8_t flag = r.u8();
        std::optional<std::vector<std::uint8_t>> token;
        if (flag == 1) {
            if (r.remaining() < 2) return std::nullopt;
            const std::size_t token_len = r.u16();
            if (token_len > r.remaining()) return std::nullopt;
            const auto t = r.take(token_len);
            token.emplace(t.begin(), t.end());
        } else if (flag != 0) {
            return std::nullopt;
        }
        DaemonBinding b{key, std::move(*name), std::move(token)};
        // The view in the key points into the input bytes, not into the binding moved below, so it
        // stays valid while entries grows.
        auto [it, fresh] = seen.try_emplace({key, text}, out.entries.size());
        if (fresh) {
            out.entries.push_back(std::move(b));
        } else {
            // A repeat takes the place of the earlier entry, token included, so the order of first
            // appearance is kept.
            out.entries[it->second] = std::move(b);
        }
    }
    // Trailing bytes refuse the list too.
    if (r.remaining() != 0) return std::nullopt;
    return out;
}

}  // namespace kiv::compute
