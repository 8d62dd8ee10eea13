/*
 * Converts socket addresses to and from text. Parsing cuts the text into host, optional scope and
 * port, decodes the numbers itself, leaves the address to inet_pton and builds the result through
 * v4 or v6. Formatting goes the other way, with ipv6_to_string choosing the zero run to shorten.
 * Parsing takes more spellings than formatting writes: "[0:0:0:0:0:0:0:1]:080" comes back as
 * "[::1]:80".
 */
#include "identity/capability/socket_address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace kiv::capability {

namespace {

// Decimal digits only, no sign, at most `max`.
template <class U>
std::optional<U> parse_decimal(std::string_view s, std::uint64_t max) noexcept {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps v at or below max before the next multiplication, so a
        // long digit string stops early instead of wrapping round. With max 65535, "65536" reaches
        // 6553, then 65536, and is refused.
        if (v > max) return std::nullopt;
    }
    return static_cast<U>(v);
}

}  // namespace

SocketAddress SocketAddress::v4(const std::array<std::uint8_t, 4>& a, std::uint16_t port) noexcept {
    SocketAddress s;
    s.family = Family::V4;
    // The other 12 bytes and scope_id keep their zero defaults, so equal IPv4 addresses also match
    // in the member-wise ==.
    std::memcpy(s.ip.data(), a.data(), 4);
    s.port = port;
    return s;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& a, std::uint16_t port, std::uint32_t scope_id) noexcept {
    SocketAddress s;
    s.family = Family::V6;
    s.ip = a;
    s.port = port;
    s.scope_id = scope_id;
    return s;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) noexcept {
    // inet_pton needs a terminated string; no valid address part is anywhere near this long.
    char buf[64];
    auto terminated = [&](std::string_view part) -> const char* {
        if (part.size() >= sizeof buf) return nullptr;
        std::memcpy(buf, part.data(), part.size());
        buf[part.size()] = '\0';
        return buf;
    };
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // The length test comes before the index, so "[::1]" with no port is refused without
        // reading past the end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        std::string_view host = text.substr(1, close - 1);
        const auto port = parse_decimal<std::uint16_t>(text.substr(close + 2), 65535);
        if (!port) return std::nullopt;
        std::uint32_t scope = 0;
        // The scope has to come off before inet_pton, which takes a bare address. It must be a
        // number: "%3" gives 3, while "%eth0" or a lone "%" is refused.
        if (auto pct = host.find('%'); pct != std::string_view::npos) {
            const auto s = parse_decimal<std::uint32_t>(host.substr(pct + 1), 0xFFFFFFFFu);
            if (!s) return std::nullopt;
            scope = *s;
            host = host.substr(0, pct);
        }
        const char* h = terminated(host);
        std::array<std::uint8_t, 16> a{};
        if (!h || inet_pton(AF_INET6, h, a.data()) != 1) return std::nullopt;
        return v6(a, *port, scope);
    }
    // An unbracketed "::1:80" splits into "::1" and "80" here and is then refused as IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    const char* h = terminated(text.substr(0, colon));
    std::array<std::uint8_t, 4> a{};
    // glibc's inet_pton takes exactly four decimal parts and refuses leading zeros.
    if (!h || inet_pton(AF_INET, h, a.data()) != 1) return std::nullopt;
    return v4(a, *port);
}

std::string ipv6_to_string(const std::array<std::uint8_t, 16>& a) {
    std::array<std::uint16_t, 8> w{};
    for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
    const bool mapped = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff;
    if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
    // The first longest run of at least two zero groups is shortened.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0) ++j;
        // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 has runs
        // of 2 at groups 2 and 5 and becomes 2001:db8::1:0:0:1.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // The loop's own ++i steps over the last group of the run.
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", w[i]);
    }
    return out;
}

std::string SocketAddress::to_string() const {
    if (family == Family::V4) return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
    if (scope_id != 0) return fmt::format("[{}%{}]:{}", ipv6_to_string(ip), scope_id, port);
    return fmt::format("[{}]:{}", ipv6_to_string(ip), port);
}

}  // namespace kiv::capability
