/*
 * Reads JSON text into a flat array of nodes linked by index, then turns those nodes into typed
 * values or positioned errors. StrictDocument::parse first records the line feeds, then runs the
 * SAX parser over an iterator that counts characters, and the builder uses that count to stamp
 * each node with offsets. Value handles walk the finished nodes through first() and next().
 * Decoder checks a value's kind before reading it and sends its failures to error_at, which turns
 * an offset into line and column.
 */
#include "identity/capability/strict_json.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace kiv::capability {

std::string JsonReadError::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

namespace {

// An input iterator that counts the characters the JSON lexer has taken, so that every
// SAX event knows where in the text it happened.
struct CountingIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // A pointer, so that copies of the iterator advance one shared total, which the builder reads
    // as well.
    std::size_t* taken = nullptr;

    reference operator*() const noexcept { return *p; }
    CountingIter& operator++() noexcept {
        ++p;
        ++*taken;
        return *this;
    }
    CountingIter operator++(int) noexcept {
        CountingIter old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIter& o) const noexcept { return p == o.p; }
};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

// The parser calls one method per event, and a false return stops it. key() leaves its index in
// pending_key for the value that follows, open() and close() keep the stack in step with the
// brackets, and nodes are appended through add().
struct StrictSaxBuilder {
    using Kind = StrictDocument::Kind;
    using number_integer_t = std::int64_t;
    using number_unsigned_t = std::uint64_t;
    using number_float_t = double;
    using string_t = std::string;
    using binary_t = nlohmann::json::binary_t;
    static constexpr std::uint32_t kNone = StrictDocument::kNone;

    struct Frame {
        std::uint32_t node;
        std::uint32_t last_child = kNone;
        bool is_object = false;
        std::unordered_set<std::string_view> keys;
    };

    StrictDocument& doc;
    std::string_view text;
    const std::size_t& taken;
    std::size_t max_depth;
    std::vector<Frame> stack;
    std::uint32_t pending_key = kNone;
    bool failed = false;
    std::string message;
    std::size_t error_offset = 0;

    bool fail(std::string msg, std::size_t offset) {
        failed = true;
        message = std::move(msg);
        error_offset = offset;
        return false;
    }

    // Appends a node as the next child of the innermost open container.
    bool add(Kind k, std::uint64_t number, std::uint32_t str, std::size_t offset, std::size_t end) {
        // kNone stands for "no node" in the links, so a real index must stay below it.
        if (doc.nodes_.size() >= kNone - 1) return fail("document too large", taken);
        StrictDocument::Node n;
        n.kind = k;
        n.number = number;
        n.str = str;
        n.key = pending_key;
        n.offset = static_cast<std::uint32_t>(offset);
        n.end = static_cast<std::uint32_t>(end);
        // Clearing the key here keeps it off later nodes: in {"a":[1]} the array gets "a" and the
        // 1 gets none.
        pending_key = kNone;
        const auto idx = static_cast<std::uint32_t>(doc.nodes_.size());
        doc.nodes_.push_back(n);
        if (!stack.empty()) {
            // Links are indices because push_back may move the nodes. For [1,2] the array is node
            // 0: node 1 becomes its first, node 2 becomes the next of node 1, and count ends at 2.
            // The top-level value has no open container and skips this.
            Frame& f = stack.back();
            if (f.last_child == kNone) doc.nodes_[f.node].first = idx;
            else doc.nodes_[f.last_child].next = idx;
            f.last_child = idx;
            ++doc.nodes_[f.node].count;
        }
        return true;
    }
    bool scalar(Kind k, std::uint64_t number = 0, std::uint32_t str = kNone) { return add(k, number, str, taken, taken); }
    std::uint32_t keep(std::string&& s) {
        doc.strings_.push_back(std::move(s));
        return static_cast<std::uint32_t>(doc.strings_.size() - 1);
    }
    // The lexer reads one character past a number unless the text ends there.
    std::size_t number_end() const {
        if (taken == 0 || taken > text.size()) return taken;
        // A JSON number ends in a digit, so any other character here is the extra one. In "[12,3]"
        // the 12 is reported with taken at 4, on the comma, and ends at 3; a text that is just
        // "12" has taken at 2 and ends there.
        return is_digit(text[taken - 1]) ? taken : taken - 1;
    }
    bool number(Kind k, std::uint64_t bits, std::uint32_t str = kNone) {
        const std::size_t end = number_end();
        return add(k, bits, str, end, end);
    }

    bool null() { return scalar(Kind::Null); }
    bool boolean(bool v) { return scalar(Kind::Bool, v ? 1 : 0); }
    bool number_integer(std::int64_t v) {
        // Non-negative integers always arrive as number_unsigned; this one is negative.
        return number(Kind::Negative, static_cast<std::uint64_t>(v));
    }
    bool number_unsigned(std::uint64_t v) { return number(Kind::Unsigned, v); }
    // The double is dropped and the literal kept, because read_uint needs the digits to tell an
    // oversized integer from a fraction, and describe() quotes them as written.
    bool number_float(double, const std::string& literal) { return number(Kind::Float, 0, keep(std::string(literal))); }
    bool string(std::string& s) { return scalar(Kind::String, 0, keep(std::move(s))); }
    bool binary(binary_t&) { return fail("unexpected binary value", taken); }

    bool open(Kind k) {
        // Tested before the push, so max_depth containers may be open at once: with a limit of 2,
        // "[[1]]" is read and the third bracket of "[[[1]]]" fails.
        if (stack.size() >= max_depth) return fail("recursion limit exceeded", taken);
        if (!add(k, 0, kNone, taken, taken)) return false;
        stack.push_back(Frame{static_cast<std::uint32_t>(doc.nodes_.size() - 1), kNone, k == Kind::Object, {}});
        return true;
    }
    bool close() {
        // Until now end held the position just after the opening bracket, as set by open(). Length
        // and missing-field errors point at this final value.
        doc.nodes_[stack.back().node].end = static_cast<std::uint32_t>(taken);
        stack.pop_back();
        return true;
    }
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        const std::uint32_t idx = keep(std::move(k));
        const std::string& stored = doc.strings_[idx];
        if (!stack.back().keys.insert(std::string_view(stored)).second)
            return fail(fmt::format("duplicate field `{}`", stored), taken);
        pending_key = idx;
        return true;
    }
    // The position comes from taken, the count the builder's other errors use, and the library's
    // own position argument is ignored.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        return fail(json::reader_fault(ex), taken);
    }
};

ReadResult<StrictDocument> StrictDocument::parse(std::string_view text, std::size_t max_depth) {
    StrictDocument doc;
    try {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const void* nl = std::memchr(text.data() + i, '\n', text.size() - i);
            if (!nl) break;
            // Moving i to the line feed lets the loop's ++i resume just after it: "a\nb\n" gives
            // offsets 1 and 3. The table has to be complete before parsing starts, since error_at
            // searches it.
            i = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
            doc.newlines_.push_back(i);
        }
        // Nodes keep offsets in 32 bits; past this test the casts in add() and close() lose
        // nothing.
        if (text.size() >= kNone) return std::unexpected(doc.error_at(0, "document too large"));
        std::size_t taken = 0;
        StrictSaxBuilder sax{doc, text, taken, max_depth, {}, kNone, false, {}, 0};
        CountingIter first{text.data(), &taken};
        CountingIter last{text.data() + text.size(), &taken};
        const bool ok = nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
        if (!ok || sax.failed) {
            if (!sax.failed) return std::unexpected(doc.error_at(taken, "invalid JSON"));
            return std::unexpected(doc.error_at(sax.error_offset, std::move(sax.message)));
        }
        // root() refers to node 0, so a document without nodes must not be handed out.
        if (doc.nodes_.empty()) return std::unexpected(doc.error_at(taken, "EOF while parsing a value"));
        // The lexer stopped at a NUL as if the text ended there; the NUL is after the value.
        if (auto nul = json::find_nul(text)) return std::unexpected(doc.error_at(*nul + 1, std::string(json::kNulAfterValue)));
        // A Value carries the address of its document. Call root() once the document is in its
        // final place, because moving it afterwards leaves earlier handles pointing at the old
        // object.
        return doc;
    } catch (const std::bad_alloc&) {
        return std::unexpected(JsonReadError{"out of memory", 1, 0});
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(JsonReadError{json::reader_fault(e), 1, 0});
    } catch (const std::exception& e) {
        return std::unexpected(JsonReadError{e.what(), 1, 0});
    }
}

JsonReadError StrictDocument::error_at(std::size_t offset, std::string message) const {
    JsonReadError e;
    e.message = std::move(message);
    // The position is that of the last byte read: 1-based line and column.
    if (offset == 0) return e;
    const std::size_t last = offset - 1;
    const auto before = static_cast<std::size_t>(std::lower_bound(newlines_.begin(), newlines_.end(), last) - newlines_.begin());
    e.line = before + 1;
    e.column = before > 0 ? last - newlines_[before - 1] : last + 1;
    return e;
}

// ---- Value ----

StrictDocument::Kind StrictDocument::Value::kind() const noexcept { return doc_->nodes_[index_].kind; }
bool StrictDocument::Value::as_bool() const noexcept { return doc_->nodes_[index_].number != 0; }
// The kind is not checked: on a Negative node this returns the raw bits, so test kind() first.
std::uint64_t StrictDocument::Value::as_unsigned() const noexcept { return doc_->nodes_[index_].number; }
// Undoes the cast made in number_integer: -5 is held as 2^64 - 5 and comes back as -5.
std::int64_t StrictDocument::Value::as_negative() const noexcept {
    return static_cast<std::int64_t>(doc_->nodes_[index_].number);
}
std::string_view StrictDocument::Value::text() const noexcept {
    const auto s = doc_->nodes_[index_].str;
    return s == kNone ? std::string_view() : std::string_view(doc_->strings_[s]);
}
std::size_t StrictDocument::Value::size() const noexcept { return doc_->nodes_[index_].count; }
StrictDocument::Value StrictDocument::Value::first() const noexcept {
    const auto f = doc_->nodes_[index_].first;
    // The invalid handle ends a sibling loop through valid(). It has no document, so kind(),
    // text() and the other node readers must not be called on it.
    return f == kNone ? Value() : Value(doc_, f);
}
StrictDocument::Value StrictDocument::Value::next() const noexcept {
    const auto n = doc_->nodes_[index_].next;
    return n == kNone ? Value() : Value(doc_, n);
}
std::string_view StrictDocument::Value::key() const noexcept {
    const auto k = doc_->nodes_[index_].key;
    return k == kNone ? std::string_view() : std::string_view(doc_->strings_[k]);
}
std::size_t StrictDocument::Value::offset() const noexcept { return doc_->nodes_[index_].offset; }
std::size_t StrictDocument::Value::end_offset() const noexcept { return doc_->nodes_[index_].end; }

// ---- Decoder ----

std::string Decoder::describe(Value v) {
    switch (v.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::Negative: return fmt::format("integer `{}`", v.as_negative());
        case Kind::Unsigned: return fmt::format("integer `{}`", v.as_unsigned());
        case Kind::Float: return fmt::format("floating point `{}`", v.text());
        case Kind::String: return fmt::format("string \"{}\"", v.text());
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

// Meant for a value of the wrong kind; invalid_value is for the right kind with a value out of
// range. Both point at offset(), which for a container is just past its opening bracket.
JsonReadError Decoder::invalid_type(Value v, std::string_view expected) {
    return custom(v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}
JsonReadError Decoder::invalid_value(Value v, std::string_view expected) {
    return custom(v, fmt::format("invalid value: {}, expected {}", describe(v), expected));
}
JsonReadError Decoder::invalid_length(Value v, std::size_t n, std::string_view expected) {
    // The length is settled only when the container closes, so this points at its end and not at
    // offset() as custom() does.
    return v.document()->error_at(v.end_offset(), fmt::format("invalid length {}, expected {}", n, expected));
}
JsonReadError Decoder::missing_field(Value object, std::string_view field) {
    return object.document()->error_at(object.end_offset(), fmt::format("missing field `{}`", field));
}
JsonReadError Decoder::custom(Value v, std::string message) { return v.document()->error_at(v.offset(), std::move(message)); }

std::string Decoder::record_expectation(std::string_view record_name, std::size_t n) {
    return fmt::format("struct {} with {} elements", record_name, n);
}

ReadResult<std::uint64_t> Decoder::read_uint(Value v, std::uint64_t max, std::string_view type_name) {
    switch (v.kind()) {
        case Kind::Unsigned:
            // With max 255 and type name "u8", 300 is refused here, which is what makes the
            // narrowing cast in the templated read_uint lossless.
            if (v.as_unsigned() > max) return std::unexpected(invalid_value(v, type_name));
            return v.as_unsigned();
        case Kind::Negative: return std::unexpected(invalid_value(v, type_name));
        case Kind::Float: {
            // An integer literal beyond 64 bits arrives as a float; it is out of range, not a fraction.
            std::string_view lit = v.text();
            std::string_view digits = lit.starts_with('-') ? lit.substr(1) : lit;
            // 18446744073709551616, one past the 64-bit range, is all digits and is reported as an
            // integer. 1.0 and 1e3 hold other characters and are refused as floating point,
            // although their values are whole.
            if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit))
                return std::unexpected(custom(v, fmt::format("invalid value: integer `{}`, expected {}", lit, type_name)));
            return std::unexpected(invalid_type(v, type_name));
        }
        default: return std::unexpected(invalid_type(v, type_name));
    }
}

ReadResult<bool> Decoder::read_bool(Value v) {
    if (v.kind() != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    return v.as_bool();
}

ReadResult<std::string> Decoder::read_string(Value v) {
    if (v.kind() != Kind::String) return std::unexpected(invalid_type(v, "a string"));
    // Copied out of the document, so the result may outlive it.
    return std::string(v.text());
}

ReadResult<std::pair<std::string, std::string>> Decoder::read_pair(Value v) {
    constexpr std::string_view kExpect = "a tuple of size 2";
    if (v.kind() != Kind::Array) return std::unexpected(invalid_type(v, kExpect));
    // The count must be tested before the elements are read: with one element, first().next() is
    // an invalid handle and read_string would follow its null document pointer.
    if (v.size() != 2) return std::unexpected(invalid_length(v, v.size(), kExpect));
    auto a = read_string(v.first());
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = read_string(v.first().next());
    if (!b) return std::unexpected(std::move(b.error()));
    return std::pair<std::string, std::string>(std::move(*a), std::move(*b));
}

ReadResult<std::size_t> Decoder::read_variant(Value v, std::span<const std::string_view> names,
                                              std::string_view enum_name) {
    if (v.kind() != Kind::String) return std::unexpected(invalid_type(v, fmt::format("enum {}", enum_name)));
    const std::string_view s = v.text();
    // The result is a position in names, so a caller that maps it to an enumeration must keep both
    // in the same order. If a name is listed twice, the first position wins.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == s) return i;
    // Built only after the search has failed, so a match does not pay for the error text.
    std::string expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) expected += ", ";
        expected += '`';
        expected += names[i];
        expected += '`';
    }
    return std::unexpected(custom(v, fmt::format("unknown variant `{}`, expected {}", s, expected)));
}

}  // namespace kiv::capability
