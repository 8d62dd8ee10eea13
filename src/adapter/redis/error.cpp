/*
 * Builds the client's errors, pairing each kind with a display text that starts with a fixed
 * prefix, except for server errors, which keep the reply verbatim.
 */
#include "adapter/redis/error.hpp"

namespace kiv::redis {

Error Error::io(std::string_view msg) {
    std::string t = "I/O error: ";
    t += msg;
    return {ErrorKind::Io, {}, std::move(t)};
}

Error Error::server(std::string_view reply_text) {
    // The code is the reply's first word; the whole reply is the text.
    auto sp = reply_text.find(' ');
    // With no space in the reply, `find` gives npos and the whole text becomes the code; "LOADING
    // wait" gives "LOADING".
    std::string code(reply_text.substr(0, sp));
    return {ErrorKind::Server, std::move(code), std::string(reply_text)};
}

Error Error::protocol(std::string_view msg) {
    std::string t = "protocol error: ";
    t += msg;
    return {ErrorKind::Protocol, {}, std::move(t)};
}

Error Error::unexpected(std::string_view msg) {
    std::string t = "unexpected reply: ";
    t += msg;
    return {ErrorKind::UnexpectedReply, {}, std::move(t)};
}

Error Error::auth(std::string_view server_text) {
    std::string t = "authentication failed: ";
    t += server_text;
    return {ErrorKind::Auth, {}, std::move(t)};
}

}  // namespace kiv::redis
