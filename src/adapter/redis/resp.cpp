#include "adapter/redis/resp.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include <hiredis/read.h>

namespace kiv::redis {

void CommandWriter::header(char tag, std::size_t n) {
    char buf[24];
    buf[0] = tag;
    auto [p, ec] = std::to_chars(buf + 1, buf + sizeof buf - 2, n);
    (void)ec;
    *p++ = '\r';
    *p++ = '\n';
    out_.append(buf, static_cast<std::size_t>(p - buf));
}

void CommandWriter::begin(std::size_t nargs) { header('*', nargs); }

void CommandWriter::arg(std::string_view a) {
    header('$', a.size());
    out_.append(a);
    out_.append("\r\n", 2);
}

void CommandWriter::arg(std::uint64_t v) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    arg(std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

Reply* ReplyArena::nodes(std::size_t n) {
    if (n > node_left_) {
        std::size_t cap = std::max(n, node_next_);
        node_blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(cap * sizeof(Reply)));
        node_cur_ = reinterpret_cast<Reply*>(node_blocks_.back().get());
        node_left_ = cap;
        nodes_held_ += cap;
        node_next_ = std::min<std::size_t>(node_next_ * 2, 65536);
    }
    static_assert(std::is_trivially_destructible_v<Reply>, "node blocks are freed without destroying nodes");
    Reply* out = std::uninitialized_default_construct_n(node_cur_, n) - n;
    node_cur_ += n;
    node_left_ -= n;
    return out;
}

std::string_view ReplyArena::bytes(const char* p, std::size_t n) {
    if (n == 0) return {};
    if (n > byte_left_) {
        std::size_t cap = std::max(n, byte_next_);
        byte_blocks_.push_back({std::make_shared_for_overwrite<char[]>(cap + kTailRoom), cap});
        byte_cur_ = byte_blocks_.back().data.get();
        byte_left_ = cap;
        byte_next_ = std::min<std::size_t>(byte_next_ * 2, std::size_t{1} << 20);
    }
    std::memcpy(byte_cur_, p, n);
    std::string_view out(byte_cur_, n);
    byte_cur_ += n;
    byte_left_ -= n;
    return out;
}

Bytes ReplyArena::share(std::string_view text) const noexcept {
    if (text.empty()) return {};
    auto holds = [&](const ByteBlock& b) {
        // Compared as integers: the text may belong to another allocation altogether.
        const auto p = reinterpret_cast<std::uintptr_t>(text.data());
        const auto base = reinterpret_cast<std::uintptr_t>(b.data.get());
        return p >= base && p - base <= b.size && text.size() <= b.size - (p - base);
    };
    std::size_t i = last_shared_;
    if (i >= byte_blocks_.size() || !holds(byte_blocks_[i])) {
        for (i = 0; i < byte_blocks_.size() && !holds(byte_blocks_[i]); ++i) {
        }
        if (i == byte_blocks_.size()) return {};
        last_shared_ = i;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return Bytes::from_shared(std::shared_ptr<const std::uint8_t>(byte_blocks_[i].data, p), text.size());
}

struct ReplyReader::State {
    // An array of the reply being read whose elements are still arriving. Its slots grow as
    // elements come, never past the length its header declared.
    struct OpenArray {
        Reply* reply;
        std::size_t declared;
        std::size_t capacity;
    };

    Limits limits;
    ReplyArena* arena = nullptr;
    std::size_t nodes = 0;  // nodes of the reply being read
    bool over_limit = false;
    std::vector<OpenArray> open;  // the chain of arrays the next element can belong to, innermost last
};

namespace {

ReplyReader::State* state_of(const redisReadTask* t) {
    // Every task of a reply shares the reader's privdata.
    return static_cast<ReplyReader::State*>(t->privdata);
}

// Slots an array takes at first; it doubles from there up to its declared length.
constexpr std::size_t kFirstSlots = 16;

// The slot for element `idx` of an open array, growing the array's storage when it is full.
// Elements arrive in order and a full array's earlier elements are complete subtrees that
// nothing else points at, so they can move to the larger block.
Reply* slot(ReplyReader::State& st, ReplyReader::State::OpenArray& a, std::size_t idx) {
    if (idx != a.reply->elements.size() || idx >= a.declared) return nullptr;
    if (idx == a.capacity) {
        const std::size_t grown = std::min(a.declared, std::max(kFirstSlots, a.capacity * 2));
        Reply* fresh = st.arena->nodes(grown);
        std::copy(a.reply->elements.begin(), a.reply->elements.end(), fresh);
        a.reply->elements = std::span<const Reply>(fresh, idx);
        a.capacity = grown;
    }
    Reply* data = const_cast<Reply*>(a.reply->elements.data());
    a.reply->elements = std::span<const Reply>(data, idx + 1);
    return data + idx;
}

// Creates the node for a task: a new root, or the next slot of its parent array. Array
// lengths are counted against the node budget when the header arrives, so a reply can never
// make us hold more than max_nodes values however its headers lie; the slots themselves are
// only allocated as elements arrive, so a header alone costs nothing.
Reply* place(const redisReadTask* t) noexcept {
    auto* st = state_of(t);
    try {
        if (t->parent != nullptr) {
            auto* parent = static_cast<Reply*>(t->parent->obj);
            // Arrays nested deeper than the parent are complete once a sibling arrives.
            while (!st->open.empty() && st->open.back().reply != parent) st->open.pop_back();
            if (st->open.empty() || t->idx < 0) return nullptr;
            return slot(*st, st->open.back(), static_cast<std::size_t>(t->idx));
        }
        st->open.clear();
        if (++st->nodes > st->limits.max_nodes) {
            st->over_limit = true;
            return nullptr;
        }
        return st->arena->nodes(1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* create_string(const redisReadTask* t, char* s, std::size_t len) {
    Reply* r = place(t);
    if (r == nullptr) return nullptr;
    try {
        r->type = static_cast<ReplyType>(t->type);
        r->str = state_of(t)->arena->bytes(s, len);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return r;
}

void* create_array(const redisReadTask* t, int n) {
    auto* st = state_of(t);
    if (n < 0 || static_cast<std::size_t>(n) > st->limits.max_array_elements ||
        (st->nodes += static_cast<std::size_t>(n)) > st->limits.max_nodes) {
        st->over_limit = true;
        return nullptr;
    }
    Reply* r = place(t);
    if (r == nullptr) return nullptr;
    try {
        r->type = ReplyType::Array;
        r->elements = {};
        if (n > 0) st->open.push_back({r, static_cast<std::size_t>(n), 0});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return r;
}

void* create_integer(const redisReadTask* t, long long v) {
    Reply* r = place(t);
    if (r == nullptr) return nullptr;
    r->type = ReplyType::Integer;
    r->integer = v;
    return r;
}

void* create_nil(const redisReadTask* t) {
    Reply* r = place(t);
    if (r == nullptr) return nullptr;
    r->type = ReplyType::Nil;
    return r;
}

// Nodes belong to the arena, which outlives the reader's use of them.
void free_object(void*) {}

redisReplyObjectFunctions kFunctions = {create_string, create_array, create_integer, create_nil, free_object};

}  // namespace

ReplyReader::ReplyReader(Limits limits) : st_(std::make_unique<State>()), limits_(limits) {
    st_->limits = limits;
    r_ = redisReaderCreateWithFunctions(&kFunctions);
    if (r_ == nullptr) throw std::bad_alloc();
    r_->privdata = st_.get();
}

ReplyReader::~ReplyReader() {
    if (r_ != nullptr) redisReaderFree(r_);
}

std::size_t ReplyReader::buffered() const noexcept { return r_->len - r_->pos; }

std::expected<void, Error> ReplyReader::feed(const char* data, std::size_t len) {
    if (r_->err != 0) return std::unexpected(Error::protocol(r_->errstr));
    if (buffered() + len > limits_.max_buffered) return std::unexpected(Error::protocol("reply exceeds the reader's size limit"));
    if (redisReaderFeed(r_, data, len) != REDIS_OK) return std::unexpected(Error::protocol("out of memory"));
    return {};
}

std::expected<const Reply*, Error> ReplyReader::next(ReplyArena& arena) {
    st_->arena = &arena;
    void* obj = nullptr;
    if (redisReaderGetReply(r_, &obj) != REDIS_OK) {
        if (st_->over_limit) return std::unexpected(Error::protocol("reply exceeds the reader's element limit"));
        return std::unexpected(Error::protocol(r_->errstr));
    }
    if (obj == nullptr) return nullptr;
    st_->nodes = 0;
    return static_cast<const Reply*>(obj);
}

}  // namespace kiv::redis
