#pragma once
// Connection descriptions parsed from Redis URLs.
//
//   redis://[user[:password]@]host[:port][/db][?protocol=resp2]     (also "valkey")
//   unix:///path/to/socket[?db=N&user=U&pass=P&protocol=resp2]      (also "redis+unix", "valkey+unix";
//                                                                    "unix:/path" works too)
//
// Host names may be bracketed IPv6 literals; user, password and path are percent-decoded.
// The client speaks RESP2 only: "protocol=resp3" is refused.
// "rediss" and "valkeys" are recognised but refused: this client has no TLS.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "adapter/redis/error.hpp"

namespace kiv::redis {

// A password: wiped on destruction and on reassignment, never printed.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view s) : s_(s) {}
    SecretString(const SecretString& o) : s_(o.s_) {}
    SecretString& operator=(const SecretString& o);
    SecretString(SecretString&& o) noexcept;
    SecretString& operator=(SecretString&& o) noexcept;
    ~SecretString();

    std::string_view expose() const noexcept { return s_; }
    bool empty() const noexcept { return s_.empty(); }

private:
    void wipe() noexcept;
    std::string s_;
};

struct ConnectionInfo {
    bool is_unix = false;
    std::string host;       // TCP host name or address (IPv6 without brackets)
    std::uint16_t port = 6379;
    std::string path;       // Unix socket path
    std::int64_t db = 0;
    std::string user;       // empty: the default user
    SecretString password;  // empty: no AUTH

    // A readable form for logs and debugging: the password is shown as "***".
    std::string debug_string() const;
};

// Fixed messages of the parser (the display texts of its InvalidConfig errors).
inline constexpr std::string_view kUrlDidNotParse = "Redis URL did not parse";
inline constexpr std::string_view kNotRedisUrl = "URL provided is not a redis URL";
inline constexpr std::string_view kTlsNotEnabled = "can't connect with TLS, the feature is not enabled";

std::expected<ConnectionInfo, Error> parse_url(std::string_view url);

}  // namespace kiv::redis
