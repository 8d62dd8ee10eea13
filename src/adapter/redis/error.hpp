#pragma once
// Failures of the Redis client. Display texts never carry a password: nothing here
// formats a URL or a login.
#include <string>
#include <string_view>

namespace kiv::redis {

enum class ErrorKind {
    InvalidConfig,   // the URL or the client settings are unusable
    Io,              // the connection failed: refused, reset, closed, response or connect time-out
    Server,          // the server answered with an error reply
    Protocol,        // the byte stream is not valid RESP, or a reply exceeds the reader's bounds
    UnexpectedReply, // a well-formed reply of a type the command does not allow
    Auth,            // the server refused the login
    ExecAborted,     // a transaction was discarded (EXEC answered null)
};

struct Error {
    ErrorKind kind = ErrorKind::Io;
    // For Server errors: the error code (the first word of the reply, e.g. "LOADING").
    std::string code;
    // The full text shown by display().
    std::string text;

    static Error invalid_config(std::string_view msg) { return {ErrorKind::InvalidConfig, {}, std::string(msg)}; }
    static Error io(std::string_view msg);
    static Error server(std::string_view reply_text);
    static Error protocol(std::string_view msg);
    static Error unexpected(std::string_view msg);
    static Error auth(std::string_view server_text);

    bool is_io() const noexcept { return kind == ErrorKind::Io; }
    const std::string& display() const noexcept { return text; }
};

}  // namespace kiv::redis
