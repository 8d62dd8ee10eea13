#pragma once
// Channel names as they arrive from hosts and peers, the reasons one is refused, and the
// channel id (name plus 16-bit hash) that identifies a channel on the wire.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kiv::mesh {

class ChannelError {
public:
    enum class Kind : std::uint8_t { Empty, TooLong, InvalidChar, InvalidFormat };

    static ChannelError empty() { return ChannelError(Kind::Empty); }
    static ChannelError too_long(std::size_t len, std::size_t max);
    static ChannelError invalid_char(char32_t c);
    static ChannelError invalid_format(std::string message);

    Kind kind() const noexcept { return kind_; }
    // TooLong: the given byte length and the maximum.
    std::size_t len() const noexcept { return len_; }
    std::size_t max() const noexcept { return max_; }
    // InvalidChar: the first refused character (U+FFFD for bytes that are not UTF-8).
    char32_t character() const noexcept { return char_; }
    // InvalidFormat: what is wrong with the layout.
    const std::string& message() const noexcept { return message_; }
    std::string display() const;

    friend bool operator==(const ChannelError&, const ChannelError&) = default;

private:
    explicit ChannelError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::size_t len_ = 0;
    std::size_t max_ = 0;
    char32_t char_ = 0;
    std::string message_;
};

// A name of 1 to 255 bytes from [A-Za-z0-9._/-], without a leading or trailing '/', without
// an empty segment and without a "." or ".." segment.
class ChannelName {
public:
    static constexpr std::size_t kMaxLen = 255;

    // Checks in a fixed order and reports the first failure: empty, too long (before any
    // character is looked at), '/' at either end, "//", a refused character, a reserved segment.
    static std::expected<ChannelName, ChannelError> create(std::string_view text);

    const std::string& str() const noexcept { return name_; }
    std::string_view view() const noexcept { return name_; }
    const std::string& display() const noexcept { return name_; }

    friend bool operator==(const ChannelName&, const ChannelName&) = default;
    friend auto operator<=>(const ChannelName&, const ChannelName&) = default;

private:
    explicit ChannelName(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// The low 16 bits of XXH3-64 (seed 0) of the name's bytes; peers and hosts compare it.
std::uint16_t channel_hash(std::string_view name) noexcept;

// A channel's identity: its name and hash. Different names may share a hash, so equality and
// table hashing use both.
class ChannelId {
public:
    explicit ChannelId(ChannelName name) : name_(std::move(name)), hash_(channel_hash(name_.view())) {}

    const ChannelName& name() const noexcept { return name_; }
    std::uint16_t hash() const noexcept { return hash_; }

    friend bool operator==(const ChannelId&, const ChannelId&) = default;

private:
    ChannelName name_;
    std::uint16_t hash_;
};

}  // namespace kiv::mesh

template <>
struct std::hash<kiv::mesh::ChannelId> {
    std::size_t operator()(const kiv::mesh::ChannelId& id) const noexcept;
};
