/*
 * Turns raw text into a checked channel name, words the reason when one is refused, and computes
 * the two hashes of a name. ChannelName::create stops at the first failed check and returns a
 * ChannelError that fills in just the fields of its kind, which display() later reads. The 16-bit
 * channel hash is unkeyed so that nodes agree on it, while the table hash is keyed.
 */
#include "mesh/channel_name.hpp"

#include <fmt/format.h>

#include "util/hash.hpp"
#include "util/keyed_id_hash.hpp"
#include "util/utf8.hpp"

namespace kiv::mesh {

ChannelError ChannelError::too_long(std::size_t len, std::size_t max) {
    ChannelError e(Kind::TooLong);
    e.len_ = len;
    e.max_ = max;
    return e;
}

ChannelError ChannelError::invalid_char(char32_t c) {
    ChannelError e(Kind::InvalidChar);
    e.char_ = c;
    return e;
}

ChannelError ChannelError::invalid_format(std::string message) {
    ChannelError e(Kind::InvalidFormat);
    e.message_ = std::move(message);
    return e;
}

std::string ChannelError::display() const {
    switch (kind_) {
        case Kind::Empty: return "channel name is empty";
        case Kind::TooLong: return fmt::format("channel name too long ({} > {})", len_, max_);
        case Kind::InvalidChar: return fmt::format("invalid character '{}' in channel name", utf8::encode(char_));
        case Kind::InvalidFormat: return fmt::format("invalid channel name format: {}", message_);
    }
    // Reached only if the kind holds a value outside the enum.
    return {};
}

namespace {

constexpr bool allowed(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '/';
}

}  // namespace

std::expected<ChannelName, ChannelError> ChannelName::create(std::string_view text) {
    if (text.empty()) return std::unexpected(ChannelError::empty());
    if (text.size() > kMaxLen) return std::unexpected(ChannelError::too_long(text.size(), kMaxLen));
    if (text.front() == '/' || text.back() == '/')
        return std::unexpected(ChannelError::invalid_format("must not start or end with '/'"));
    if (text.find("//") != std::string_view::npos)
        return std::unexpected(ChannelError::invalid_format("must not contain '//'"));
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Allowed characters are all single ASCII bytes, so a bytewise scan is enough. At the
        // first refused byte everything before it was ASCII, so i is where that character starts
        // and the whole scalar can be decoded for the error.
        if (!allowed(c)) return std::unexpected(ChannelError::invalid_char(utf8::scalar_at(text, i)));
    }
    std::size_t start = 0;
    // Only a whole segment is reserved, so "a..b" passes and "a/../b" does not. For "a/b" the
    // segments start at 0 and 2; after the last one start becomes 4, past the size of 3, and the
    // loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view segment = text.substr(start, end - start);
        if (segment == "." || segment == "..")
            return std::unexpected(ChannelError::invalid_format(fmt::format("segment \"{}\" is reserved", segment)));
        start = end + 1;
    }
    return ChannelName(std::string(text));
}

std::uint16_t channel_hash(std::string_view name) noexcept {
    return static_cast<std::uint16_t>(hash::xxh3_64(name) & 0xFFFF);
}

}  // namespace kiv::mesh

std::size_t std::hash<kiv::mesh::ChannelId>::operator()(const kiv::mesh::ChannelId& id) const noexcept {
    // Keyed: peers choose the names they subscribe to. The channel hash follows from the name.
    const auto name = id.name().view();
    return static_cast<std::size_t>(kiv::keyed::bytes(name.data(), name.size()));
}
