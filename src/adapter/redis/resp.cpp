#include "adapter/redis/resp.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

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
        node_blocks_.push_back(std::make_unique<Reply[]>(cap));
        node_cur_ = node_blocks_.back().get();
        node_left_ = cap;
        node_next_ = std::min<std::size_t>(node_next_ * 2, 65536);
    }
    Reply* out = node_cur_;
    node_cur_ += n;
    node_left_ -= n;
    return out;
}

std::string_view ReplyArena::bytes(const char* p, std::size_t n) {
    if (n == 0) return {};
    if (n > byte_left_) {
        std::size_t cap = std::max(n, byte_next_);
        byte_blocks_.push_back(std::make_unique_for_overwrite<char[]>(cap));
        byte_cur_ = byte_blocks_.back().get();
        byte_left_ = cap;
        byte_next_ = std::min<std::size_t>(byte_next_ * 2, std::size_t{1} << 20);
    }
    std::memcpy(byte_cur_, p, n);
    std::string_view out(byte_cur_, n);
    byte_cur_ += n;
    byte_left_ -= n;
    return out;
}

struct ReplyReader::State {
    Limits limits;
    ReplyArena* arena = nullptr;
    std::size_t nodes = 0;  // nodes of the reply being read
    bool over_limit = false;
};

namespace {

ReplyReader::State* state_of(const redisReadTask* t) {
    // Every task of a reply shares the reader's privdata.
    return static_cast<ReplyReader::State*>(t->privdata);
}

// Creates the node for a task: a new root, or the parent's pre-sized slot. Array slots are
// counted against the node budget when the array is sized, so a reply can never make us
// allocate more than max_nodes values, however its headers lie.
Reply* place(const redisReadTask* t) noexcept {
    if (t->parent != nullptr) {
        auto* parent = static_cast<Reply*>(t->parent->obj);
        if (t->idx < 0 || static_cast<std::size_t>(t->idx) >= parent->elements.size()) return nullptr;
        return const_cast<Reply*>(&parent->elements[static_cast<std::size_t>(t->idx)]);
    }
    auto* st = state_of(t);
    if (++st->nodes > st->limits.max_nodes) {
        st->over_limit = true;
        return nullptr;
    }
    try {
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
        r->elements = std::span<const Reply>(st->arena->nodes(static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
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
