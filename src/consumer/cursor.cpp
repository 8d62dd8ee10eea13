/*
 * Turns a composite cursor into base64 JSON text and back, and compares two cursors. Encoding
 * writes the JSON by hand straight from the shard map. Decoding runs base64 to bytes, then one SAX
 * pass that collects the members, then a check of each shard key before it enters a new cursor, so
 * a fault at any of these stages yields a message and no cursor. The iterator and the SAX handler
 * share one pointer owned by decode_impl: the iterator moves it forward as bytes are read, and the
 * handler turns it into a line and column.
 */
#include "consumer/cursor.hpp"

#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "consumer/stream_id.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace kiv::consumer {
namespace {

using Json = nlohmann::json;

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0f]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// A key as it appears in error texts: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

// Iterator over the decoded bytes that publishes how far the JSON reader has read, so
// that type faults found by the SAX handler can name a line and column too.
class TrackingIter {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // `live` is the address of a pointer held by the caller, so copies of the iterator made inside
    // the JSON library still report to the same place. It may be null, as for the end iterator,
    // which then reports nothing.
    TrackingIter(const char* p, const char** live) : p_(p), live_(live) {}
    reference operator*() const { return *p_; }
    TrackingIter& operator++() {
        ++p_;
        if (live_) *live_ = p_;
        return *this;
    }
    TrackingIter operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    // Compares positions only, so the reading iterator meets the end iterator although their
    // `live_` differ.
    friend bool operator==(const TrackingIter& a, const TrackingIter& b) { return a.p_ == b.p_; }

private:
    const char* p_;
    const char** live_;
};

// Accepts exactly one object whose member values are all strings.
class CursorReader : public nlohmann::json_sax<Json> {
public:
    CursorReader(const char* begin, const char* const* live) : begin_(begin), live_(live) {}

    // A list rather than a map, so that document order and duplicate keys survive:
    // {"1":"a","1":"b"} gives two entries, and decode_impl, storing them in order, ends with "b".
    std::vector<std::pair<std::string, std::string>> members;
    std::string error;

    bool null() override { return type_fault("null"); }
    bool boolean(bool) override { return type_fault("a boolean"); }
    bool number_integer(number_integer_t) override { return type_fault("a number"); }
    bool number_unsigned(number_unsigned_t) override { return type_fault("a number"); }
    bool number_float(number_float_t, const string_t&) override { return type_fault("a number"); }
    bool binary(binary_t&) override { return type_fault("binary data"); }
    bool string(string_t& s) override {
        if (!in_object_) return type_fault("a string");
        // The parser reports a member's key just before its value, so `key_` belongs to this
        // string and can be moved out.
        members.emplace_back(std::move(key_), std::move(s));
        return true;
    }
    bool start_object(std::size_t) override {
        // A second level of object is refused here, while `in_object_` is still set, so the
        // message asks for a string as member value.
        if (in_object_ || done_) return type_fault("an object");
        in_object_ = true;
        return true;
    }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        in_object_ = false;
        done_ = true;
        return true;
    }
    bool start_array(std::size_t) override { return type_fault("an array"); }
    bool end_array() override { return type_fault("an array"); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = json::reader_message(ex);
        return false;
    }

private:
    bool type_fault(std::string_view found) {
        const char* at = *live_;
        std::size_t line = 1;
        const char* line_start = begin_;
        for (const char* p = begin_; p < at; ++p) {
            if (*p == '\n') {
                ++line;
                line_start = p + 1;
            }
        }
        error = fmt::format("invalid type: found {}, expected {} at line {} column {}", found,
                            in_object_ ? "a string as member value" : "an object of strings", line, at - line_start);
        return false;
    }

    const char* begin_;
    const char* const* live_;
    std::string key_;
    bool in_object_ = false;
    bool done_ = false;
};

std::expected<CompositeCursor, std::string> decode_impl(std::string_view text) {
    auto bytes = base64::decode(text);
    if (!bytes) return std::unexpected(bytes.error().display());

    // `begin`, `live` and `decoded` below all point into `bytes`, which must stay alive and
    // unchanged until the function returns.
    const char* begin = reinterpret_cast<const char*>(bytes->data());
    const char* end = begin + bytes->size();
    const char* live = begin;
    CursorReader reader(begin, &live);
    bool ok = false;
    try {
        // Strict mode makes anything but white space after the object a parse error. A false
        // result means that a handler callback refused the input and normally left its text in
        // `reader.error`.
        ok = Json::sax_parse(TrackingIter(begin, &live), TrackingIter(end, nullptr), &reader,
                             nlohmann::detail::input_format_t::json, /*strict=*/true);
    } catch (const Json::exception& e) {
        return std::unexpected(json::reader_message(e));
    }
    if (!ok) return std::unexpected(reader.error.empty() ? std::string("invalid JSON") : reader.error);
    const std::string_view decoded(begin, bytes->size());
    // The JSON library takes a NUL byte for the end of input, so strict mode does not notice one
    // after the object or what follows it. A NUL anywhere earlier has already failed the parse,
    // hence the search only after success.
    if (auto nul = json::find_nul(decoded)) return std::unexpected(json::nul_after_value_message(decoded, *nul));

    CompositeCursor cursor;
    for (auto& [key, id] : reader.members) {
        auto shard = parse_unsigned(key, UINT16_MAX);
        if (!shard) return std::unexpected(fmt::format("shard key {} is not a valid u16", debug_quoted(key)));
        // Each shard has one accepted spelling: a key that parses to 7 but is written "07" differs
        // from "7" and is refused.
        const std::string canonical = std::to_string(*shard);
        if (canonical != key)
            return std::unexpected(fmt::format("non-canonical shard key {} (parses to {}, canonical form is {})",
                                               debug_quoted(key), *shard, canonical));
        cursor.set(static_cast<std::uint16_t>(*shard), std::move(id));  // later duplicates win
    }
    return cursor;
}

}  // namespace

const PositionId& CompositeCursor::get(std::uint16_t shard) const noexcept {
    // The result is a reference, so a missing shard needs a null id that outlives the call. A
    // reference to a stored id holds only until that shard is removed or the cursor is destroyed.
    static const PositionId kNone;
    auto it = positions_.find(shard);
    return it == positions_.end() ? kNone : it->second;
}

std::string CompositeCursor::encode() const {
    std::string json = "{";
    bool first = true;
    // The map is unordered, so equal cursors may encode to different texts; compare cursors with
    // operator==, not their encoded forms.
    for (const auto& [shard, id] : positions_) {
        if (!first) json.push_back(',');
        first = false;
        json.push_back('"');
        json += std::to_string(shard);
        json += "\":";
        // A null id is written as "". It decodes to a pointer to an empty string, which operator==
        // treats as equal to null, so the round trip still compares equal.
        append_json_string(json, id ? std::string_view(*id) : std::string_view());
    }
    json.push_back('}');
    return base64::encode(json);
}

std::expected<CompositeCursor, std::string> CompositeCursor::decode(std::string_view text) {
    try {
        // Exceptions of the JSON library are dealt with inside decode_impl; what is left to turn
        // into an error here is a failed allocation.
        return decode_impl(text);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory while reading the cursor"));
    }
}

bool operator==(const CompositeCursor& a, const CompositeCursor& b) noexcept {
    // With equal sizes and unique keys, finding each shard of `a` in `b` proves that the key sets
    // are the same, so no second pass over `b` is needed.
    if (a.positions_.size() != b.positions_.size()) return false;
    for (const auto& [shard, id] : a.positions_) {
        auto it = b.positions_.find(shard);
        if (it == b.positions_.end()) return false;
        const std::string_view x = id ? std::string_view(*id) : std::string_view();
        const std::string_view y = it->second ? std::string_view(*it->second) : std::string_view();
        if (x != y) return false;
    }
    return true;
}

}  // namespace kiv::consumer
