/*
 * Appends event batches to one Redis stream per shard and reads them back in pages. A write turns
 * the whole batch into a single MULTI, XADD, EXEC request, checks the replies one by one, and
 * sorts failures into transient and fatal. A poll runs XRANGE, decodes the documents where they
 * lie in the reply, and leaves what it walked in a window that the next poll can continue from.
 * init() must succeed before on_batch() (unless the batch is empty) or poll_shard(): it publishes
 * the shared connection manager, then the flag both of them test. Operations report failures as
 * values, while cancellation travels on as an exception.
 */
#include "adapter/redis/redis_adapter.hpp"

// GCC 12 misreads Asio's coroutine-frame allocator (its operator new/delete pair) once frames
// are inlined into each other, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <simdjson.h>

#include "adapter/redis/connection.hpp"
#include "runtime/time.hpp"
#include "util/utf8.hpp"

namespace kiv {

namespace {

using redis::ConnectionManager;
using redis::ErrorKind;
using redis::Reply;
using redis::ReplyType;

constexpr std::string_view kNotInitialized = "adapter not initialized";

// The client's fixed settings: none of them comes from the adapter's configuration.
redis::ManagerOptions manager_options() {
    redis::ManagerOptions o;
    o.retries = 6;
    o.backoff_initial = std::chrono::milliseconds(100);
    o.backoff_max = std::chrono::seconds(60);
    o.connection.connect_timeout = std::chrono::seconds(1);
    o.connection.response_timeout = std::chrono::milliseconds(500);
    return o;
}

// The exception type can only be learnt by throwing it again. Only a system_error carrying
// operation_aborted counts; any other exception gives false.
bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// What an unexpected exception inside an operation becomes: cancellation keeps travelling
// (a caller's time-out relies on it), anything else is a failure of the operation.
AdapterError failure_of(const std::exception_ptr& e) {
    // This must come before the mapping below, which would turn the abort into a fatal error
    // through its std::exception branch. The function can therefore throw instead of returning.
    if (is_cancellation(e)) std::rethrow_exception(e);
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return AdapterError::fatal("out of memory");
    } catch (const std::exception& ex) {
        return AdapterError::fatal(ex.what());
    } catch (...) {
        return AdapterError::fatal("unknown failure");
    }
}

// Changes ASCII letters only, independent of the locale; other bytes, including those of
// multi-byte UTF-8 characters, stay as they are.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
}

// Looks for the words anywhere in the text and in any letter case, because the text may have a
// prefix before the server's own wording.
bool keyword_says_transient(std::string_view text) {
    static constexpr std::array<std::string_view, 9> kWords = {
        "LOADING", "BUSY", "TRYAGAIN", "MASTERDOWN", "MOVED", "ASK", "READONLY", "CLUSTERDOWN", "NOREPLICAS"};
    std::string up = upper(text);
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view w) { return up.find(w) != std::string::npos; });
}

// Text of a reply for error messages: its type, never its content (which may be large).
std::string_view type_name(ReplyType t) {
    switch (t) {
        case ReplyType::String: return "bulk string";
        case ReplyType::Array: return "array";
        case ReplyType::Integer: return "integer";
        case ReplyType::Nil: return "nil";
        case ReplyType::Status: return "status";
        case ReplyType::Error: return "error";
    }
    return "unknown";
}


// These four are the only whitespace characters JSON allows; std::isspace would also accept
// vertical tab and form feed.
bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && is_json_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_json_ws(s.back())) s.remove_suffix(1);
    return s;
}

// A JSON unsigned integer as written (no sign, no leading zero, no fraction), fitting u64.
bool json_u64(std::string_view s, std::uint64_t& out) {
    // "0" passes, while "007" and the empty text are refused.
    if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    // from_chars reports an error for a number past 64 bits, such as 18446744073709551616, so an
    // oversized value is refused and not wrapped.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Decides whether a failed write is reported as transient or fatal. I/O errors are always
// transient, server errors depend on their code and then their text, and errors of configuration,
// protocol, reply shape or authentication are fatal.
AdapterError classify_write_error(const redis::Error& e) {
    switch (e.kind) {
        case ErrorKind::Io: return AdapterError::transient(e.display());
        case ErrorKind::Server: {
            static constexpr std::array<std::string_view, 7> kRetryCodes = {
                "LOADING", "MOVED", "ASK", "TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN", "READONLY"};
            if (std::find(kRetryCodes.begin(), kRetryCodes.end(), e.code) != kRetryCodes.end())
                return AdapterError::transient(e.display());
            // A code outside the list still gets the text search. BUSY and NOREPLICAS, for
            // instance, are found only there.
            [[fallthrough]];
        }
        case ErrorKind::ExecAborted:
            return keyword_says_transient(e.display()) ? AdapterError::transient(e.display())
                                                       : AdapterError::fatal(e.display());
        case ErrorKind::InvalidConfig:
        case ErrorKind::Protocol:
        case ErrorKind::UnexpectedReply:
        case ErrorKind::Auth: return AdapterError::fatal(e.display());
    }
    return AdapterError::fatal(e.display());
}

// ---------------------------------------------------------------------------------------------
// Reading stored documents.

struct DocumentReader::Impl {
    // Two parsers, because general() needs both results at once: the DOM tree stays valid only
    // until its parser is used again, and the on-demand parser yields the original text of a
    // value.
    simdjson::dom::parser dom;
    simdjson::ondemand::parser od;
    std::vector<char> buf;  // the document, padded as simdjson needs

    // Our own layout {"r":RAW,"t":T,"s":S}: only RAW needs parsing, to prove it is one JSON value.
    std::optional<DecodedDocument> fast(std::string_view doc) {
        // Works inwards from the end. For {"r":{"a":1},"t":5,"s":2}, 25 bytes long, s_pos is 18
        // and t_pos is 12, so s is "2", t is "5" and RAW is the 7 bytes from offset 5. A nullopt
        // here only means that general() has to try.
        doc = trim_ws(doc);
        constexpr std::string_view kHead = "{\"r\":";
        if (!doc.starts_with(kHead) || !doc.ends_with('}')) return std::nullopt;
        // Searched from the back because RAW may contain the same member names; the last ones
        // belong to the wrapper. The comparison with kHead.size() keeps the length subtractions
        // below from going under zero.
        auto s_pos = doc.rfind(",\"s\":");
        if (s_pos == std::string_view::npos || s_pos < kHead.size()) return std::nullopt;
        auto t_pos = doc.rfind(",\"t\":", s_pos);
        if (t_pos == std::string_view::npos || t_pos < kHead.size()) return std::nullopt;
        std::uint64_t t = 0, s = 0;
        if (!json_u64(doc.substr(s_pos + 5, doc.size() - 1 - (s_pos + 5)), s) || s > 0xFFFF) return std::nullopt;
        if (!json_u64(doc.substr(t_pos + 5, s_pos - (t_pos + 5)), t)) return std::nullopt;
        std::string_view raw = trim_ws(doc.substr(kHead.size(), t_pos - kHead.size()));
        if (raw.empty()) return std::nullopt;
        simdjson::dom::element ignored;
        // Parsing RAW alone also catches extra members: in {"r":1,"x":2,"t":5,"s":0} the cut gives
        // 1,"x":2, which is not one value, so general() takes over. The false stops simdjson from
        // copying the input, which requires readable padding after the document.
        if (dom.parse(raw.data(), raw.size(), false).get(ignored) != simdjson::SUCCESS) return std::nullopt;
        return DecodedDocument{raw, t, static_cast<std::uint16_t>(s)};
    }

    // Returns a value's text exactly as written. Objects and arrays have to be walked to find
    // their end; a scalar's token can include trailing whitespace, which the trim removes.
    static std::optional<std::string_view> raw_of(simdjson::ondemand::value v) {
        simdjson::ondemand::json_type type;
        if (v.type().get(type) != simdjson::SUCCESS) return std::nullopt;
        std::string_view raw;
        simdjson::error_code err;
        if (type == simdjson::ondemand::json_type::object) {
            simdjson::ondemand::object o;
            err = v.get_object().get(o);
            if (!err) err = o.raw_json().get(raw);
        } else if (type == simdjson::ondemand::json_type::array) {
            simdjson::ondemand::array a;
            err = v.get_array().get(a);
            if (!err) err = a.raw_json().get(raw);
        } else {
            raw = v.raw_json_token();
            err = simdjson::SUCCESS;
        }
        if (err) return std::nullopt;
        return trim_ws(raw);
    }

    // Fails for negative numbers, fractions and non-numbers, so such a "t" or "s" makes the whole
    // document unreadable.
    static bool read_u64(simdjson::dom::element e, std::uint64_t& out) {
        return e.get_uint64().get(out) == simdjson::SUCCESS;
    }

    // Any other shape: validate the whole document, then find the raw text of "r".
    std::optional<DecodedDocument> general(const char* p, std::size_t n) {
        simdjson::dom::element root;
        // On-demand parsing checks only what it visits, so this full parse is what guarantees that
        // the rest of the document is well formed.
        if (dom.parse(p, n, false).get(root) != simdjson::SUCCESS) return std::nullopt;
        DecodedDocument out;
        simdjson::ondemand::document doc;
        // The third argument is the allocated size. It promises that the padding after the
        // document is readable, a promise both public read functions have to make good.
        if (od.iterate(p, n, n + simdjson::SIMDJSON_PADDING).get(doc) != simdjson::SUCCESS) return std::nullopt;

        // Object form: "r" is required, "t" and "s" may be missing and then keep the defaults of
        // DecodedDocument, and unknown members are ignored. A repeated "r", "t" or "s" rejects the
        // document, since it would be unclear which one counts.
        if (root.is_object()) {
            bool has_r = false, has_t = false, has_s = false;
            simdjson::dom::object members;
            if (root.get_object().get(members) != simdjson::SUCCESS) return std::nullopt;
            for (auto field : members) {
                if (field.key == "r") {
                    if (has_r) return std::nullopt;
                    has_r = true;
                } else if (field.key == "t") {
                    if (has_t || !read_u64(field.value, out.insertion_ts)) return std::nullopt;
                    has_t = true;
                } else if (field.key == "s") {
                    std::uint64_t s = 0;
                    if (has_s || !read_u64(field.value, s) || s > 0xFFFF) return std::nullopt;
                    out.shard_id = static_cast<std::uint16_t>(s);
                    has_s = true;
                }
            }
            if (!has_r) return std::nullopt;
            simdjson::ondemand::object obj;
            if (doc.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
            // The second pass fetches only the text of "r". Its first match is its only one,
            // because the first pass refused duplicates.
            for (auto field : obj) {
                std::string_view key;
                if (field.unescaped_key().get(key) != simdjson::SUCCESS) return std::nullopt;
                if (key != "r") continue;
                auto raw = raw_of(field.value());
                if (!raw) return std::nullopt;
                out.raw = *raw;
                return out;
            }
            return std::nullopt;
        }
        // Array form, by position: raw value, then optional timestamp, then optional shard.
        // [{"a":1},5,2] gives timestamp 5 and shard 2; [{"a":1}] leaves both at their defaults.
        if (root.is_array()) {
            simdjson::dom::array arr;
            if (root.get_array().get(arr) != simdjson::SUCCESS) return std::nullopt;
            std::size_t size = arr.size();
            if (size < 1 || size > 3) return std::nullopt;
            simdjson::dom::element el;
            if (size >= 2 && (arr.at(1).get(el) != simdjson::SUCCESS || !read_u64(el, out.insertion_ts)))
                return std::nullopt;
            if (size >= 3) {
                std::uint64_t s = 0;
                if (arr.at(2).get(el) != simdjson::SUCCESS || !read_u64(el, s) || s > 0xFFFF) return std::nullopt;
                out.shard_id = static_cast<std::uint16_t>(s);
            }
            simdjson::ondemand::array a;
            if (doc.get_array().get(a) != simdjson::SUCCESS) return std::nullopt;
            // Returns on the first element, which is the raw value; the numbers after it were
            // already taken from the DOM tree.
            for (auto el : a) {
                simdjson::ondemand::value v;
                if (el.get(v) != simdjson::SUCCESS) return std::nullopt;
                auto raw = raw_of(v);
                if (!raw) return std::nullopt;
                out.raw = *raw;
                return out;
            }
            return std::nullopt;
        }
        return std::nullopt;
    }
};

DocumentReader::DocumentReader() : impl_(std::make_unique<Impl>()) {}
DocumentReader::~DocumentReader() = default;

// Copies the document into the reader's own padded buffer, for input that has no readable bytes
// after its end. The raw text in the result points into that buffer, so it holds only until the
// next read() on this reader.
std::optional<DecodedDocument> DocumentReader::read(std::string_view doc) {
    auto& b = impl_->buf;
    // The buffer grows to the largest document seen and is then reused without allocating.
    if (b.size() < doc.size() + simdjson::SIMDJSON_PADDING) b.resize(doc.size() + simdjson::SIMDJSON_PADDING);
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!doc.empty()) std::memcpy(b.data(), doc.data(), doc.size());
    // Clears what a longer earlier document may have left behind this one.
    std::memset(b.data() + doc.size(), 0, simdjson::SIMDJSON_PADDING);
    std::string_view copy(b.data(), doc.size());
    if (auto f = impl_->fast(copy)) return f;
    return impl_->general(b.data(), doc.size());
}

// read_in_place() parses inside the reply's arena without a copy, so the arena must keep at least
// simdjson's padding readable behind its last text.
static_assert(redis::ReplyArena::kTailRoom >= simdjson::SIMDJSON_PADDING);

// The caller must guarantee SIMDJSON_PADDING readable bytes after `doc` and keep its storage alive
// while the result is used, since the raw text in it points there.
std::optional<DecodedDocument> DocumentReader::read_in_place(std::string_view doc) {
    if (auto f = impl_->fast(doc)) return f;
    return impl_->general(doc.data(), doc.size());
}

// ---------------------------------------------------------------------------------------------

RedisAdapter::RedisAdapter(RedisAdapterConfig config, redis::ConnectionInfo client)
    : config_(std::move(config)), client_(std::move(client)) {}

RedisAdapter::~RedisAdapter() = default;

// Only parses the URL; no connection is made before init(). A URL that cannot be parsed is
// reported as a connection error.
std::expected<std::unique_ptr<RedisAdapter>, AdapterError> RedisAdapter::create(const RedisAdapterConfig& config) {
    try {
        auto info = redis::parse_url(config.url);
        if (!info) return std::unexpected(AdapterError::connection(info.error().display()));
        return std::unique_ptr<RedisAdapter>(new RedisAdapter(config, std::move(*info)));
    } catch (const std::bad_alloc&) {
        return std::unexpected(AdapterError::fatal("out of memory"));
    }
}

// Builds each shard's key once, such as "p:shard:3" for prefix "p", and hands out shared
// ownership, so a coroutine can hold the key across a suspension without holding the lock.
std::shared_ptr<const std::string> RedisAdapter::stream_key(std::uint16_t shard_id) {
    {
        std::shared_lock lk(keys_mu_);
        if (auto it = stream_keys_.find(shard_id); it != stream_keys_.end()) return it->second;
    }
    std::unique_lock lk(keys_mu_);
    // Another thread may have filled the slot between the two locks; a null pointer means this
    // call inserted it and has to build the key.
    auto& slot = stream_keys_[shard_id];
    if (!slot) slot = std::make_shared<const std::string>(fmt::format("{}:shard:{}", config_.prefix, shard_id));
    return slot;
}

rt::Task<AdapterResult<>> RedisAdapter::init() {
    // A repeated call does nothing while the adapter is initialized. After shutdown() the flag is
    // down, so a new call creates a new manager.
    if (initialized_.load(std::memory_order_acquire)) co_return AdapterResult<>{};
    std::exception_ptr failure;
    try {
        auto mgr = co_await ConnectionManager::create(client_, manager_options());
        if (!mgr) co_return std::unexpected(AdapterError::connection(mgr.error().display()));
        redis::Request ping;
        ping.add(std::string_view("PING"));
        auto r = co_await (*mgr)->request(std::move(ping));
        if (!r) co_return std::unexpected(AdapterError::connection(r.error().display()));
        const Reply& pong = r->front();
        if (pong.is_error()) co_return std::unexpected(AdapterError::connection(redis::Error::server(pong.str).display()));
        if (!pong.is_text())
            co_return std::unexpected(AdapterError::connection(
                redis::Error::unexpected(fmt::format("PING answered with {}", type_name(pong.type))).display()));
        // The connection is stored before the flag is raised, so whoever reads the flag as true
        // with acquire order also finds the connection.
        connection_.store(std::move(*mgr), std::memory_order_release);
        initialized_.store(true, std::memory_order_release);
        co_return AdapterResult<>{};
    } catch (...) {
        failure = std::current_exception();
    }
    co_return std::unexpected(failure_of(failure));
}

rt::Task<AdapterResult<>> RedisAdapter::flush() {
    // Every on_batch has finished its transaction before it returns: nothing is buffered here.
    co_return AdapterResult<>{};
}

rt::Task<AdapterResult<>> RedisAdapter::shutdown() {
    // Only refuses new work. The connection stays stored, and operations already past their check
    // go on with their own reference to it.
    initialized_.store(false, std::memory_order_release);
    co_return AdapterResult<>{};
}

rt::Task<bool> RedisAdapter::is_healthy() {
    if (!initialized_.load(std::memory_order_acquire)) co_return false;
    std::exception_ptr failure;
    try {
        // A probe connection of its own, so a wedged manager cannot make the adapter look healthy.
        const auto limit = config_.command_timeout;
        redis::ConnectionOptions opts;
        opts.connect_timeout = limit;
        // The outer limit covers the whole of opening the connection, not just the connect step.
        // The result has two layers: the first is empty on a time-out, the second on a failed
        // open.
        auto conn = co_await rt::timeout(limit, redis::Connection::open(client_, opts));
        if (!conn || !*conn) co_return false;
        redis::Request ping;
        ping.add(std::string_view("PING"));
        auto pong = co_await rt::timeout(limit, (**conn)->command(std::move(ping)));
        (**conn)->close();
        co_return pong && *pong && (*pong)->front().is_text();
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled probe says nothing about the server's health, so it is passed on and not
    // reported as false.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    co_return false;
}

namespace {

// Writes one bulk string made of several parts, without building it first.
void bulk_of_parts(std::string& out, std::initializer_list<std::string_view> parts) {
    // The protocol puts the byte length first, so the parts are summed before anything is written:
    // "abc" and "de" become $5, CRLF, abcde, CRLF.
    std::size_t len = 0;
    for (auto p : parts) len += p.size();
    // Room for '$' and the 20 digits a 64-bit number can have, so to_chars cannot run out of
    // space.
    char head[24];
    head[0] = '$';
    auto [e, ec] = std::to_chars(head + 1, head + sizeof head, len);
    (void)ec;
    out.append(head, static_cast<std::size_t>(e - head));
    out.append("\r\n", 2);
    for (auto p : parts) out.append(p);
    out.append("\r\n", 2);
}

// The returned view points into `buf`, which has to outlive its use.
std::string_view digits(char (&buf)[24], std::uint64_t v) {
    auto [e, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    return {buf, static_cast<std::size_t>(e - buf)};
}

// Checks the replies of MULTI, the queued XADDs and EXEC; the first failure wins.
std::optional<redis::Error> check_transaction(const redis::Replies& replies, std::size_t events) {
    // MULTI, each XADD and EXEC answer once: three events give five replies, where 0 to 3 are
    // statuses and 4 is the result of EXEC.
    if (replies.size() != events + 2) return redis::Error::unexpected("reply count does not match the transaction");
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
        const Reply& r = replies[i];
        // Queuing errors are looked at before EXEC because they name the real cause; the EXEC that
        // follows one only says that the transaction was discarded.
        if (r.is_error()) return redis::Error::server(r.str);
        if (r.type != ReplyType::Status)
            return redis::Error::unexpected(fmt::format("{} while queuing the transaction", type_name(r.type)));
    }
    const Reply& exec = replies.back();
    if (exec.is_error()) return redis::Error::server(exec.str);
    // There is no server code for this case, so classify_write_error() judges it by its text
    // alone.
    if (exec.type == ReplyType::Nil)
        return redis::Error{ErrorKind::ExecAborted, {}, "transaction aborted: EXEC answered nil"};
    if (!exec.is_array())
        return redis::Error::unexpected(fmt::format("EXEC answered {}", type_name(exec.type)));
    if (exec.elements.size() != events)
        return redis::Error::unexpected("EXEC answered the wrong number of results");
    // EXEC can succeed although a command inside it failed, so each XADD result is checked as
    // well.
    for (const Reply& r : exec.elements) {
        if (r.is_error()) return redis::Error::server(r.str);
        if (!r.is_text()) return redis::Error::unexpected(fmt::format("XADD answered {}", type_name(r.type)));
    }
    return std::nullopt;
}

}  // namespace

rt::Task<AdapterResult<>> RedisAdapter::on_batch(Batch batch) {
    // Tested before the initialized flag, so an empty batch succeeds even before init().
    if (batch.events.empty()) co_return AdapterResult<>{};
    if (!initialized_.load(std::memory_order_acquire)) co_return std::unexpected(AdapterError::fatal(std::string(kNotInitialized)));
    // This reference keeps the manager alive while the coroutine is suspended, even if init()
    // stores another one meanwhile.
    auto conn = connection_.load(std::memory_order_acquire);
    if (!conn) co_return std::unexpected(AdapterError::connection(std::string(kNotInitialized)));

    std::exception_ptr failure;
    try {
        auto key = stream_key(batch.shard_id);
        // Kept separately because the events are cleared before the replies are checked against
        // their number.
        const std::size_t n = batch.events.size();
        std::string maxlen;
        if (config_.max_stream_len) maxlen = fmt::format("{}", *config_.max_stream_len);
        // Start of each event's dedup_id: nonce 255, shard 3 and first sequence 40 give
        // "ff:3:40:", and event 2 of the batch gets "ff:3:40:2". Sending the same batch again
        // produces the same ids, although the stream assigns new entry ids.
        const std::string prefix = fmt::format("{:x}:{}:{}:", batch.producer_nonce, batch.shard_id, batch.first_sequence);
        char shard_buf[24];
        const std::string_view shard_text = digits(shard_buf, batch.shard_id);

        std::size_t bytes = 64;
        // An estimate to avoid regrowing the request; the constants leave room for command words,
        // lengths and digits.
        for (const auto& ev : batch.events) bytes += ev.raw.size() + key->size() + prefix.size() + 128;
        redis::Request req;
        req.reserve(bytes);
        req.add(std::string_view("MULTI"));
        for (std::size_t i = 0; i < n; ++i) {
            const InternalEvent& ev = batch.events[i];
            // The count must equal the arguments written below: XADD, key, *, d, document,
            // dedup_id and its value make 7, and MAXLEN ~ N adds 3. A mismatch would make the
            // server misread the rest of the request.
            req.begin(maxlen.empty() ? 7 : 10);
            req.arg(std::string_view("XADD")).arg(*key);
            // The "~" lets Redis trim in whole blocks, which is cheaper, so a stream can hold
            // somewhat more than the configured length.
            if (!maxlen.empty()) req.arg(std::string_view("MAXLEN")).arg(std::string_view("~")).arg(maxlen);
            req.arg(std::string_view("*")).arg(std::string_view("d"));
            char ts_buf[24];
            // Writes the layout DocumentReader's fast path recognises; a change to the order or
            // spacing here would send each read through the slower general path.
            bulk_of_parts(req.raw_bytes(), {"{\"r\":", ev.raw.view(), ",\"t\":", digits(ts_buf, ev.insertion_ts),
                                             ",\"s\":", shard_text, "}"});
            req.arg(std::string_view("dedup_id"));
            char idx_buf[24];
            bulk_of_parts(req.raw_bytes(), {prefix, digits(idx_buf, i)});
        }
        req.add(std::string_view("EXEC"));
        // The batch's bytes now live in the request; release the events early.
        batch.events.clear();
        batch.events.shrink_to_fit();

        auto r = co_await rt::timeout(config_.command_timeout, conn->request(std::move(req)));
        // After a time-out it is unknown whether the server ran the transaction.
        if (!r) co_return std::unexpected(AdapterError::transient("Redis command timeout"));
        if (!*r) co_return std::unexpected(classify_write_error(r->error()));
        if (auto err = check_transaction(**r, n)) co_return std::unexpected(classify_write_error(*err));
        co_return AdapterResult<>{};
    } catch (...) {
        failure = std::current_exception();
    }
    co_return std::unexpected(failure_of(failure));
}

namespace {

bool is_ascii(std::string_view s) noexcept {
    // Collects the bits of all bytes; the result reaches 0x80 only if some byte has its top bit
    // set.
    unsigned char any = 0;
    for (char c : s) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// A stream entry as walked by a read: nullopt when it has no usable id (a real server always
// gives one); without a readable "d" document it is walked but not returned. The event's
// bytes are a slice of the reply's own storage (`arena`), not a copy.
std::optional<redis::WalkedEntry> walk_entry(const Reply& entry, const redis::ReplyArena& arena,
                                             DocumentReader& reader) {
    if (!entry.is_array() || entry.elements.size() < 2 || !entry.elements[0].is_text()) return std::nullopt;
    const Reply& id = entry.elements[0];
    redis::WalkedEntry out;
    // Ids that are plain text are taken over unchanged; only other bytes need the conversion to
    // valid UTF-8.
    if (id.type == ReplyType::Status || is_ascii(id.str))
        out.event.id = id.str;
    else
        out.event.id = utf8::lossy(id.str);
    const Reply& fields = entry.elements[1];
    if (!fields.is_array() || fields.elements.size() < 2) return out;
    const Reply* payload = nullptr;
    // Fields come as name, value, name, value. The first "d" wins, and the f + 1 bound ignores a
    // trailing name without a value.
    for (std::size_t f = 0; f + 1 < fields.elements.size(); f += 2) {
        const Reply& name = fields.elements[f];
        if (name.is_text() && name.str == "d") {
            payload = &fields.elements[f + 1];
            break;
        }
    }
    if (payload == nullptr || payload->type != ReplyType::String) return out;
    auto doc = reader.read_in_place(payload->str);
    if (!doc) return out;
    out.event.raw = arena.share(doc->raw);
    // When the arena gives no slice for this text, the event gets its own copy, so a usable entry
    // does not lose its bytes.
    if (out.event.raw.empty()) out.event.raw = Bytes::copy_from(doc->raw);
    out.event.insertion_ts = doc->insertion_ts;
    out.event.shard_id = doc->shard_id;
    out.usable = true;
    return out;
}

// The reader of the calling thread, reused by every read on it (a parser's buffers outlive one
// read). Fetched anew after every suspension: a coroutine may resume on another thread, and the
// compiler may not see that a thread-local's address changed across it.
[[gnu::noinline]] DocumentReader& thread_reader() {
    thread_local DocumentReader reader;
    return reader;
}

bool starts_with_entry(const Reply& reply, std::string_view id) {
    if (!reply.is_array() || reply.elements.empty()) return false;
    const Reply& first = reply.elements[0];
    return first.is_array() && first.elements.size() >= 2 && first.elements[0].is_text() &&
           first.elements[0].str == id;
}

}  // namespace

rt::Task<AdapterResult<ShardPollResult>> RedisAdapter::poll_shard(std::uint16_t shard_id,
                                                                  std::optional<std::string> after,
                                                                  std::size_t limit) {
    if (!initialized_.load(std::memory_order_acquire)) co_return std::unexpected(AdapterError::fatal(std::string(kNotInitialized)));
    auto conn = connection_.load(std::memory_order_acquire);
    if (!conn) co_return std::unexpected(AdapterError::connection(std::string(kNotInitialized)));

    std::exception_ptr failure;
    try {
        auto key = stream_key(shard_id);
        // Captures by reference, which holds because `key` and `conn` live in this coroutine's
        // frame until the awaited request is done.
        auto xrange = [&](std::string start, std::uint64_t count) {
            redis::Request req;
            req.add(std::string_view("XRANGE"), *key, start, std::string_view("+"), std::string_view("COUNT"), count);
            return rt::timeout(config_.command_timeout, conn->request(std::move(req)));
        };
        auto failed = [](const auto& r) -> std::optional<AdapterError> {
            if (!r) return AdapterError::transient("Redis XRANGE timeout");
            if (!*r) return AdapterError::transient(r->error().display());
            const Reply& reply = (*r)->front();
            if (reply.is_error()) return AdapterError::transient(redis::Error::server(reply.str).display());
            return std::nullopt;
        };
        // One entry more than asked for shows whether the stream goes on after this page. At the
        // largest possible limit the addition would wrap to 0, so the limit is used as it is.
        const std::uint64_t ask =
            limit >= std::numeric_limits<std::size_t>::max() ? limit : static_cast<std::uint64_t>(limit) + 1;

        // Entries walked in stream order; those of a kept window come first. `known` counts the
        // entries seen after `after`, up to limit + 1, id or not.
        std::vector<redis::WalkedEntry> walked;
        // `counted` tracks how many entries were tried against the limit, including those without
        // an id; `known` also includes the extra entry that is never decoded.
        std::size_t known = 0, counted = 0;
        bool keepable = true;
        auto walk_reply = [&](const Reply& reply, const redis::ReplyArena& arena, std::size_t from) {
            if (!reply.is_array()) return;
            DocumentReader& reader = thread_reader();
            known += reply.elements.size() - std::min(from, reply.elements.size());
            walked.reserve(walked.size() + std::min(limit - std::min(limit, counted), reply.elements.size()));
            for (std::size_t i = from; i < reply.elements.size() && counted < limit; ++i, ++counted) {
                auto e = walk_entry(reply.elements[i], arena, reader);
                if (!e) {
                    // A window with a missing entry would hide it from the next poll, so nothing
                    // is kept after this read.
                    keepable = false;
                    continue;
                }
                walked.push_back(std::move(*e));
            }
        };

        // What the window holds up to `after` is released only once the request is out (with
        // this frame), so the server starts on it sooner.
        std::optional<redis::ReadWindows::Taken> kept;
        // The window leaves the cache here. If the request below fails, it is gone, and the next
        // poll reads from the server again.
        if (limit > 0) kept = windows_.take_whole(shard_id, after);
        bool served = false;
        if (kept && kept->start < kept->entries.size()) {
            // The window's last entry, read again (inclusive start) to prove the stream still
            // holds it, then what follows up to the limit and one more.
            const std::size_t have = kept->entries.size() - kept->start;
            const std::string last(kept->entries.back().event.id.view());
            // With limit 10 and 4 entries at hand, rest is 6 and count is 8: the last kept entry
            // again, 6 to fill the page and 1 to detect more. With exactly 10 at hand count is 2,
            // and with 12 it is 1, which only checks the stream. The UINT64_MAX test prevents rest
            // + 2 from overflowing.
            const std::uint64_t rest = limit - std::min(limit, have);
            const std::uint64_t count = have > limit ? 1 : rest > UINT64_MAX - 2 ? UINT64_MAX : rest + 2;
            auto r = co_await xrange(last, count);
            if (auto e = failed(r)) co_return std::unexpected(std::move(*e));
            const Reply& reply = (*r)->front();
            // If the last kept entry is no longer first in the reply, the window is ignored and
            // the full read below starts over from `after`.
            if (starts_with_entry(reply, last)) {
                walked = std::move(kept->entries);
                walked.erase(walked.begin(), walked.begin() + static_cast<std::ptrdiff_t>(kept->start));
                // The kept entries count towards the page, so walk_reply() adds at most limit -
                // have more. It starts at index 1 because index 0 repeats the last kept entry.
                known = counted = have;
                walk_reply(reply, (*r)->arena(), 1);
                served = true;
            }
        }
        if (!served) {
            // "(" makes the start exclusive, so the entry at the cursor is not returned twice; "-"
            // is the smallest possible id.
            std::string start = after ? "(" + *after : std::string("-");
            auto r = co_await xrange(std::move(start), ask);
            if (auto e = failed(r)) co_return std::unexpected(std::move(*e));
            walk_reply((*r)->front(), (*r)->arena(), 0);
        }

        ShardPollResult out;
        // A window can hold more than one page, so `walked` may be longer than the limit; the
        // surplus goes back into the window below.
        const std::size_t n = std::min(walked.size(), limit);
        out.events.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            if (walked[i].usable) out.events.push_back(walked[i].event.stored());
        // The cursor is the last entry walked, readable or not. A page made up only of unreadable
        // entries returns no events but still moves forward.
        if (n > 0) out.next_id = std::string(walked[n - 1].event.id.view());
        out.has_more = known > limit;
        // Must stay last, as it moves `after` and `walked` away. The whole run is kept, including
        // the entries just returned, so a poll from the old position or from next_id can both be
        // served.
        if (keepable && limit > 0) windows_.keep(shard_id, std::move(after), std::move(walked));
        co_return out;
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation leaves the coroutine here as an exception, before the change to transient.
    AdapterError e = failure_of(failure);
    // Every read failure is transient.
    co_return std::unexpected(e.kind() == AdapterError::Kind::Fatal ? AdapterError::transient(e.message()) : e);
}

}  // namespace kiv
