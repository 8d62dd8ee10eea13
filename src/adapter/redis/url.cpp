/*
 * Turns a connection URL into a ConnectionInfo without any network I/O, or into an invalid-config
 * error. Control starts in parse_url, which checks the characters and the scheme, cuts off the
 * fragment and the query, has parse_query decode the options, and then hands the rest to
 * parse_unix or parse_tcp. Text is split at its delimiters first and percent-decoded afterwards,
 * so an encoded delimiter inside a value cannot move a boundary. Passwords end up in SecretString,
 * whose assignments, moves and destructor clear the old bytes.
 */
#include "adapter/redis/url.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

namespace kiv::redis {

// The old secret is wiped before the assignment because the string may switch to a larger buffer
// and free the old one with its bytes intact. The self-assignment check matters: without it,
// wipe() would erase the very value about to be copied.
SecretString& SecretString::operator=(const SecretString& o) {
    if (this != &o) {
        wipe();
        s_ = o.s_;
    }
    return *this;
}

// Moving a short string copies its characters and can leave them behind in the source object, so
// the source is wiped as well.
SecretString::SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }

SecretString& SecretString::operator=(SecretString&& o) noexcept {
    if (this != &o) {
        wipe();
        s_ = std::move(o.s_);
        o.wipe();
    }
    return *this;
}

SecretString::~SecretString() { wipe(); }

// Uses sodium_memzero because the compiler may drop a plain memset on memory that is about to be
// freed. Clearing afterwards makes empty() true for a wiped secret.
void SecretString::wipe() noexcept {
    // Wipe the whole allocation (a short string lives in the object itself).
    if (s_.capacity() > 0) sodium_memzero(s_.data(), s_.capacity());
    s_.clear();
}

std::string ConnectionInfo::debug_string() const {
    std::string login;
    if (!user.empty() || !password.empty()) {
        login = user;
        if (!password.empty()) login += ":***";
        login += "@";
    }
    if (is_unix) return fmt::format("unix://{}{}?db={}", login, path, db);
    // The host is stored without brackets, so a colon in it marks an IPv6 literal that needs them
    // back to stay distinct from the port.
    bool v6 = host.find(':') != std::string::npos;
    return fmt::format("redis://{}{}{}{}:{}/{}", login, v6 ? "[" : "", host, v6 ? "]" : "", port, db);
}

namespace {

Error bad(std::string_view msg) { return Error::invalid_config(msg); }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; nullopt on a truncated or non-hex escape.
std::optional<std::string> pct_decode(std::string_view s) {
    std::string out;
    // Decoded text is never longer than its input, so this one reservation suffices and no partly
    // decoded password is left in a buffer freed by growth.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must lie inside the text: "%41" (size 3, i = 0) passes and yields 4 * 16 + 1
        // = 65, 'A', while "%4" fails. A '+' is kept as it is, not turned into a space.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// Characters a URL may hold at all: printable ASCII except space and a few delimiters
// that must be percent-encoded.
bool url_chars_ok(std::string_view s) {
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '{' || c == '|' || c == '}')
            return false;
    }
    return true;
}

// The whole text must be a number: "12x" fails because parsing stops before the end, and an
// overflowing value fails through ec. A leading '-' is accepted, so callers check the range
// themselves.
bool parse_i64(std::string_view s, std::int64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// The optionals keep a missing option apart from an empty one: without "db" the default stays,
// while "db=" is refused as a number by parse_unix.
struct Query {
    std::optional<std::string> db, user, protocol;
    std::optional<SecretString> pass;
};

// Empty items, as in "a=1&&b=2", are skipped, an option without '=' gets an empty value, and the
// last of several equal keys wins.
std::expected<Query, Error> parse_query(std::string_view q) {
    Query out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view item = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        auto key = pct_decode(item.substr(0, eq));
        auto val = pct_decode(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
        if (!key || !val) return std::unexpected(bad(kUrlDidNotParse));
        // The value may be a password: wipe the decoded copy when done with it.
        struct Wipe {
            std::string& s;
            ~Wipe() { sodium_memzero(s.data(), s.size()); }
        } wipe_val{*val};
        // Unknown options are ignored, like the settings of other clients sharing the URL.
        if (*key == "db") out.db = std::move(*val);
        else if (*key == "user") out.user = std::move(*val);
        else if (*key == "pass" || *key == "password") out.pass = SecretString(*val);
        else if (*key == "protocol") out.protocol = std::move(*val);
    }
    return out;
}

std::expected<void, Error> apply_common(const Query& q) {
    if (q.protocol) {
        std::string p = lower(*q.protocol);
        if (p == "resp3" || p == "3") return std::unexpected(bad("RESP3 is not supported by this client"));
        if (p != "resp2" && p != "2") return std::unexpected(bad("invalid protocol in Redis URL"));
    }
    return {};
}

std::expected<ConnectionInfo, Error> parse_unix(std::string_view rest, Query q) {
    ConnectionInfo info;
    info.is_unix = true;
    // Accept "//" with an empty (or localhost) authority, or the path right away.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        std::string_view auth = rest.substr(0, slash);
        if (!auth.empty() && lower(auth) != "localhost") return std::unexpected(bad(kUrlDidNotParse));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    auto path = pct_decode(rest);
    if (!path) return std::unexpected(bad(kUrlDidNotParse));
    if (path->empty() || path->front() != '/') return std::unexpected(bad("Missing socket path in Redis URL"));
    // "%00" decodes to a NUL, which would end the path early wherever it is used as a C string.
    if (path->find('\0') != std::string::npos) return std::unexpected(bad(kUrlDidNotParse));
    info.path = std::move(*path);
    if (q.db && !parse_i64(*q.db, info.db)) return std::unexpected(bad("Invalid database number"));
    if (info.db < 0) return std::unexpected(bad("Invalid database number"));
    if (q.user) info.user = std::move(*q.user);
    if (q.pass) info.password = std::move(*q.pass);
    if (auto r = apply_common(q); !r) return std::unexpected(r.error());
    return info;
}

// Of the query options only the protocol has an effect here; login and database come from the
// authority and the path.
std::expected<ConnectionInfo, Error> parse_tcp(std::string_view rest, Query q) {
    ConnectionInfo info;
    if (!rest.starts_with("//")) return std::unexpected(bad(kUrlDidNotParse));
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

    // The password may hold '@' when encoded; the last '@' ends the login.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view login = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The first ':' ends the user name, so a password may hold raw colons: "app:p:w" gives
        // user "app" and password "p:w". A login of ":pw" leaves the user empty.
        auto colon = login.find(':');
        auto user = pct_decode(login.substr(0, colon));
        if (!user) return std::unexpected(bad(kUrlDidNotParse));
        info.user = std::move(*user);
        if (colon != std::string_view::npos) {
            auto pass = pct_decode(login.substr(colon + 1));
            if (!pass) return std::unexpected(bad(kUrlDidNotParse));
            info.password = SecretString(*pass);
            sodium_memzero(pass->data(), pass->size());
        }
    }

    std::string_view host, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(bad(kUrlDidNotParse));
        // For "[::1]:7000" close is 4, so the host is the 3 characters "::1" and ":7000" remains
        // for the port.
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(bad(kUrlDidNotParse));
            port = after.substr(1);
            if (port.empty()) return std::unexpected(bad(kUrlDidNotParse));
        }
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return std::unexpected(bad(kUrlDidNotParse));
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return std::unexpected(bad(kUrlDidNotParse));
        }
        // Host names are not percent-decoded, so an escape is refused instead of being kept
        // literally.
        if (host.find('%') != std::string_view::npos) return std::unexpected(bad(kUrlDidNotParse));
    }
    if (host.empty()) return std::unexpected(bad("Missing hostname in Redis URL"));
    info.host = std::string(host);
    if (!port.empty()) {
        std::int64_t p = 0;
        // The sign check catches "-0", which would otherwise pass as 0. The range check makes the
        // cast below lossless.
        if (!parse_i64(port, p) || p < 0 || p > 65535 || port.front() == '-' || port.front() == '+')
            return std::unexpected(bad(kUrlDidNotParse));
        info.port = static_cast<std::uint16_t>(p);
    }

    // No path or a lone "/" keeps database 0. "/2" selects 2, and "/2/" fails because the number
    // must fill the rest of the path.
    if (path.size() > 1) {
        auto db = pct_decode(path.substr(1));
        if (!db || !parse_i64(*db, info.db) || info.db < 0) return std::unexpected(bad("Invalid database number"));
    }
    if (auto r = apply_common(q); !r) return std::unexpected(r.error());
    return info;
}

}  // namespace

std::expected<ConnectionInfo, Error> parse_url(std::string_view url) {
    if (!url_chars_ok(url)) return std::unexpected(bad(kUrlDidNotParse));
    // The scheme: a letter, then letters, digits, '+', '-', '.', then ':'.
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(bad(kUrlDidNotParse));
    std::string_view scheme_raw = url.substr(0, colon);
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(scheme_raw.front())) return std::unexpected(bad(kUrlDidNotParse));
    for (char c : scheme_raw) {
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return std::unexpected(bad(kUrlDidNotParse));
    }
    std::string scheme = lower(scheme_raw);
    std::string_view rest = url.substr(colon + 1);

    // Drop a fragment, split off the query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view query;
    // The fragment is already gone, so a '?' after '#' does not start a query. A raw '?' or '#' in
    // a password would cut the URL there, so both must be percent-encoded.
    if (auto qm = rest.find('?'); qm != std::string_view::npos) {
        query = rest.substr(qm + 1);
        rest = rest.substr(0, qm);
    }

    // Tested before the general scheme check so that TLS schemes get their own message.
    if (scheme == "rediss" || scheme == "valkeys") return std::unexpected(bad(kTlsNotEnabled));
    bool tcp = scheme == "redis" || scheme == "valkey";
    bool unix_sock = scheme == "unix" || scheme == "redis+unix" || scheme == "valkey+unix";
    if (!tcp && !unix_sock) return std::unexpected(bad(kNotRedisUrl));

    auto q = parse_query(query);
    if (!q) return std::unexpected(q.error());
    if (unix_sock) return parse_unix(rest, std::move(*q));
    return parse_tcp(rest, std::move(*q));
}

}  // namespace kiv::redis
