/*
 * Turns text and kernel socket addresses into one tagged value and back. The family field at the
 * front of the union decides which member the other functions read; with neither IPv4 nor IPv6
 * they fall through to zero, or to a fixed word in the text form. Ports and addresses stay in
 * network byte order in the storage, and a port is converted only when it is parsed or read.
 * Equality and hash cover the same fields, so equal addresses have equal hashes.
 */
#include "transport/address.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>

#include "util/keyed_id_hash.hpp"
#include "util/little_endian.hpp"

namespace kiv::transport {

// The whole union is cleared first, so bytes that a parse does not set, such as the IPv6 flow
// label, are zero rather than indeterminate.
SocketAddr::SocketAddr() noexcept {
    std::memset(&storage_, 0, sizeof storage_);
    storage_.any.sa_family = AF_UNSPEC;
}

namespace {

// Digits only, and all of the text must be used: "+80" and "80x" fail. "65536" passes the length
// check and fails the range check; "000080" fails on length although its value would fit.
std::optional<std::uint16_t> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    SocketAddr out;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The bound is tested before the index: for "[::1]" close + 1 equals the length, so there
        // is no character to compare.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        std::string host(text.substr(1, close - 1));
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        std::uint32_t scope = 0;
        // inet_pton takes no numeric scope here, so it is split off: "fe80::1%3" gives scope 3 and
        // host "fe80::1". sc is a view into host and must be read before host is cut.
        if (auto pct = host.find('%'); pct != std::string::npos) {
            std::string_view sc = std::string_view(host).substr(pct + 1);
            auto [p, ec] = std::from_chars(sc.data(), sc.data() + sc.size(), scope);
            if (sc.empty() || ec != std::errc() || p != sc.data() + sc.size()) return std::nullopt;
            host.resize(pct);
        }
        out.storage_.v6.sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, host.c_str(), &out.storage_.v6.sin6_addr) != 1) return std::nullopt;
        out.storage_.v6.sin6_port = htons(*port);
        out.storage_.v6.sin6_scope_id = scope;
        return out;
    }
    // The last colon splits, so an IPv6 address without brackets such as "::1:80" gives host
    // "::1", which the IPv4 parse then refuses.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    out.storage_.v4.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &out.storage_.v4.sin_addr) != 1) return std::nullopt;
    out.storage_.v4.sin_port = htons(*port);
    return out;
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) noexcept {
    // The length must cover the family field before that field may be read.
    if (sa == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
    SocketAddr out;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&out.storage_.v4, sa, sizeof(sockaddr_in));
        return out;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&out.storage_.v6, sa, sizeof(sockaddr_in6));
        return out;
    }
    return std::nullopt;
}

std::uint16_t SocketAddr::port() const noexcept {
    if (is_v4()) return ntohs(storage_.v4.sin_port);
    if (is_v6()) return ntohs(storage_.v6.sin6_port);
    return 0;
}

socklen_t SocketAddr::size() const noexcept {
    if (is_v4()) return sizeof(sockaddr_in);
    if (is_v6()) return sizeof(sockaddr_in6);
    return 0;
}

std::string SocketAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (is_v4()) {
        ::inet_ntop(AF_INET, &storage_.v4.sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(port());
    }
    if (is_v6()) {
        ::inet_ntop(AF_INET6, &storage_.v6.sin6_addr, buf, sizeof buf);
        std::string s = "[";
        s += buf;
        if (storage_.v6.sin6_scope_id != 0) s += "%" + std::to_string(storage_.v6.sin6_scope_id);
        return s + "]:" + std::to_string(port());
    }
    return "unspecified";
}

bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept {
    if (a.storage_.any.sa_family != b.storage_.any.sa_family) return false;
    if (a.is_v4()) {
        return a.storage_.v4.sin_port == b.storage_.v4.sin_port &&
               a.storage_.v4.sin_addr.s_addr == b.storage_.v4.sin_addr.s_addr;
    }
    if (a.is_v6()) {
        return a.storage_.v6.sin6_port == b.storage_.v6.sin6_port &&
               a.storage_.v6.sin6_scope_id == b.storage_.v6.sin6_scope_id &&
               std::memcmp(&a.storage_.v6.sin6_addr, &b.storage_.v6.sin6_addr, sizeof(in6_addr)) == 0;
    }
    return true;
}

std::size_t SocketAddr::hash() const noexcept {
    // Hash exactly the fields that equality compares, as whole words (unused bytes stay zero) for
    // the inlined form of the keyed hash.
    std::uint8_t key[2 + 2 + 4 + 16] = {};
    // Layout of the key: family in bytes 0-1, port in 2-3, then the IPv4 address or the IPv6 scope
    // in 4-7, and the IPv6 address in 8-23.
    std::uint16_t fam = storage_.any.sa_family;
    std::memcpy(key, &fam, 2);
    if (is_v4()) {
        std::memcpy(key + 2, &storage_.v4.sin_port, 2);
        std::memcpy(key + 4, &storage_.v4.sin_addr, 4);
    } else if (is_v6()) {
        std::memcpy(key + 2, &storage_.v6.sin6_port, 2);
        std::memcpy(key + 4, &storage_.v6.sin6_scope_id, 4);
        std::memcpy(key + 8, &storage_.v6.sin6_addr, 16);
    }
    const auto word = [&](int i) { return kiv::le::get_u64(key + 8 * i); };
    // An IPv4 key fits in the first word, so only that one is hashed.
    return static_cast<std::size_t>(is_v6() ? kiv::keyed::words(word(0), word(1), word(2)) : kiv::keyed::words(word(0)));
}

}  // namespace kiv::transport
