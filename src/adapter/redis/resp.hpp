#pragma once
// RESP on the wire: commands go out as arrays of bulk strings; replies are read with
// hiredis's redisReader into our own reply tree, with bounds on what a reply may allocate.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/redis/error.hpp"

struct redisReader;

namespace kiv::redis {

enum class ReplyType : std::uint8_t { String = 1, Array = 2, Integer = 3, Nil = 4, Status = 5, Error = 6 };

struct Reply {
    ReplyType type = ReplyType::Nil;
    long long integer = 0;
    std::string str;              // String, Status, Error
    std::vector<Reply> elements;  // Array

    bool is_text() const noexcept { return type == ReplyType::String || type == ReplyType::Status; }
    bool is_error() const noexcept { return type == ReplyType::Error; }
    bool is_array() const noexcept { return type == ReplyType::Array; }
};

// Appends commands to a buffer as RESP arrays of bulk strings.
class CommandWriter {
public:
    explicit CommandWriter(std::string& out) noexcept : out_(out) {}

    // Starts a command of `nargs` arguments (the command name counts as one).
    void begin(std::size_t nargs);
    void arg(std::string_view a);
    void arg(std::uint64_t v);

    template <class... Args>
    void command(const Args&... args) {
        begin(sizeof...(Args));
        (arg(args), ...);
    }

private:
    void header(char tag, std::size_t n);
    std::string& out_;
};

// Bounds on what one reply may make the reader allocate.
struct ReaderLimits {
    std::size_t max_array_elements = std::size_t{1} << 21;  // elements of one array
    std::size_t max_nodes = std::size_t{1} << 22;           // values in one reply, nested ones included
    std::size_t max_buffered = std::size_t{1} << 30;        // bytes held while a reply is incomplete
};

// Incremental reply reader. Feed it bytes as they arrive; take complete replies out.
class ReplyReader {
public:
    using Limits = ReaderLimits;

    explicit ReplyReader(Limits limits = {});
    ~ReplyReader();
    ReplyReader(const ReplyReader&) = delete;
    ReplyReader& operator=(const ReplyReader&) = delete;

    std::expected<void, Error> feed(const char* data, std::size_t len);
    // The next complete reply, nullopt when more bytes are needed, or a protocol error
    // (after which the reader is unusable).
    std::expected<std::optional<Reply>, Error> next();
    // Bytes fed but not yet consumed by a complete reply.
    std::size_t buffered() const noexcept;

    struct State;  // internal: node accounting shared with the reader callbacks

private:
    redisReader* r_ = nullptr;
    std::unique_ptr<State> st_;
    Limits limits_;
};

}  // namespace kiv::redis
