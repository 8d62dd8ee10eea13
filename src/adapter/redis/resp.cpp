#include "adapter/redis/resp.hpp"

#include <charconv>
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

struct ReplyReader::State {
    Limits limits;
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
        return &parent->elements[static_cast<std::size_t>(t->idx)];
    }
    auto* st = state_of(t);
    if (st != nullptr && ++st->nodes > st->limits.max_nodes) {
        st->over_limit = true;
        return nullptr;
    }
    return new (std::nothrow) Reply();
}

void* create_string(const redisReadTask* t, char* s, std::size_t len) {
    Reply* r = place(t);
    if (r == nullptr) return nullptr;
    try {
        r->type = static_cast<ReplyType>(t->type);
        r->str.assign(s, len);
    } catch (const std::bad_alloc&) {
        if (t->parent == nullptr) delete r;
        return nullptr;
    }
    return r;
}

void* create_array(const redisReadTask* t, int n) {
    auto* st = state_of(t);
    if (n < 0 || (st != nullptr && (static_cast<std::size_t>(n) > st->limits.max_array_elements ||
                                    (st->nodes += static_cast<std::size_t>(n)) > st->limits.max_nodes))) {
        if (st != nullptr) st->over_limit = true;
        return nullptr;
    }
    Reply* r = place(t);
    if (r == nullptr) return nullptr;
    try {
        r->type = ReplyType::Array;
        r->elements.resize(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        if (t->parent == nullptr) delete r;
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

// Called by the reader for the root of a reply only: children live inside it.
void free_object(void* obj) { delete static_cast<Reply*>(obj); }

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

std::expected<std::optional<Reply>, Error> ReplyReader::next() {
    void* obj = nullptr;
    if (redisReaderGetReply(r_, &obj) != REDIS_OK) {
        if (st_->over_limit) return std::unexpected(Error::protocol("reply exceeds the reader's element limit"));
        return std::unexpected(Error::protocol(r_->errstr));
    }
    if (obj == nullptr) return std::optional<Reply>{};
    std::unique_ptr<Reply> root(static_cast<Reply*>(obj));
    st_->nodes = 0;
    return std::optional<Reply>(std::move(*root));
}

}  // namespace kiv::redis
