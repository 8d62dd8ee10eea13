#pragma once
// RESP on the wire: commands go out as arrays of bulk strings; replies are read with
// hiredis's redisReader into our own reply tree, with bounds on what a reply may allocate.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/redis/error.hpp"
#include "util/bytes.hpp"

struct redisReader;

namespace kiv::redis {

enum class ReplyType : std::uint8_t { String = 1, Array = 2, Integer = 3, Nil = 4, Status = 5, Error = 6 };

// One reply value. Its text and elements live in the ReplyArena it was read into.
struct Reply {
    ReplyType type = ReplyType::Nil;
    long long integer = 0;
    std::string_view str;             // String, Status, Error
    std::span<const Reply> elements;  // Array

    bool is_text() const noexcept { return type == ReplyType::String || type == ReplyType::Status; }
    bool is_error() const noexcept { return type == ReplyType::Error; }
    bool is_array() const noexcept { return type == ReplyType::Array; }
};

// Storage for replies: nodes and bytes in a few growing blocks, so that reading a large reply
// costs a handful of allocations instead of several per value.
class ReplyArena {
public:
    // Every text handed out is followed by at least this many allocated bytes (of any content),
    // so a reader that loads past the end in wide blocks may parse it where it lies.
    static constexpr std::size_t kTailRoom = 64;

    ReplyArena() = default;
    ReplyArena(const ReplyArena&) = delete;
    ReplyArena& operator=(const ReplyArena&) = delete;

    // n contiguous default nodes.
    Reply* nodes(std::size_t n);
    // A copy of the bytes.
    std::string_view bytes(const char* p, std::size_t n);
    // A text this arena handed out (or a part of one) as Bytes sharing the arena's block: no
    // copy, and the block outlives the arena as long as such Bytes hold it. Empty for a text
    // that is not the arena's.
    Bytes share(std::string_view text) const noexcept;
    // Nodes allocated so far, handed out or not.
    std::size_t nodes_held() const noexcept { return nodes_held_; }

private:
    struct ByteBlock {
        std::shared_ptr<char[]> data;
        std::size_t size;  // usable bytes, the tail room not counted
    };

    // Node storage is raw: nodes are built as they are handed out, so a large block costs
    // no pass over memory that is never used.
    std::vector<std::unique_ptr<std::byte[]>> node_blocks_;
    Reply* node_cur_ = nullptr;
    std::size_t node_left_ = 0;
    std::size_t node_next_ = 16;
    std::size_t nodes_held_ = 0;
    std::vector<ByteBlock> byte_blocks_;
    mutable std::size_t last_shared_ = 0;  // the block share() found last: texts are shared in order
    char* byte_cur_ = nullptr;
    std::size_t byte_left_ = 0;
    std::size_t byte_next_ = 1024;
};

// The replies to one request, in order, with the arena that holds them. Movable; the
// references it hands out stay valid as long as it lives.
class Replies {
public:
    Replies() : arena_(std::make_unique<ReplyArena>()) {}

    std::size_t size() const noexcept { return roots_.size(); }
    bool empty() const noexcept { return roots_.empty(); }
    const Reply& operator[](std::size_t i) const noexcept { return *roots_[i]; }
    const Reply& front() const noexcept { return *roots_.front(); }
    const Reply& back() const noexcept { return *roots_.back(); }

    ReplyArena& arena() noexcept { return *arena_; }
    void reserve(std::size_t n) { roots_.reserve(n); }
    void add(const Reply* r) { roots_.push_back(r); }

private:
    std::unique_ptr<ReplyArena> arena_;
    std::vector<const Reply*> roots_;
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
    // The next complete reply, read into `arena` (nullptr when more bytes are needed), or a
    // protocol error (after which the reader is unusable). A reply read over several calls
    // must be given the same arena each time.
    std::expected<const Reply*, Error> next(ReplyArena& arena);
    // Bytes fed but not yet consumed by a complete reply.
    std::size_t buffered() const noexcept;

    struct State;  // internal: node accounting shared with the reader callbacks

private:
    redisReader* r_ = nullptr;
    std::unique_ptr<State> st_;
    Limits limits_;
};

}  // namespace kiv::redis
