#pragma once
// A strict JSON reader for capability data (and the front ends' own capability inputs).
//
// The text is read once through nlohmann's SAX interface into a compact, read-only tree
// that remembers where each value ended, so typed readers can report
// "<message> at line L column C". The reader refuses a key given twice in one object,
// nesting deeper than the limit and anything after the top-level value. Typed helpers
// (`Decoder`) turn values into integers of a given width, texts, booleans, enumerations,
// lists, pairs and records given either as objects or as arrays of all their fields.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiv::capability {

// A reading failure: the message and where reading stopped (1-based line, column).
struct JsonReadError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    // "<message> at line <line> column <column>"
    std::string display() const;
};

template <class T>
using ReadResult = std::expected<T, JsonReadError>;

class StrictDocument {
public:
    enum class Kind : std::uint8_t { Null, Bool, Negative, Unsigned, Float, String, Array, Object };

    // A handle to one value of a document; valid while the document lives.
    class Value {
    public:
        Value() = default;
        Kind kind() const noexcept;
        bool as_bool() const noexcept;
        std::uint64_t as_unsigned() const noexcept;
        std::int64_t as_negative() const noexcept;
        // The text of a string, or the literal of a floating-point number.
        std::string_view text() const noexcept;
        // Number of elements of an array or members of an object.
        std::size_t size() const noexcept;
        // First element / member, or an invalid handle; next sibling likewise.
        Value first() const noexcept;
        Value next() const noexcept;
        bool valid() const noexcept { return doc_ != nullptr; }
        // The member's key (objects' members only).
        std::string_view key() const noexcept;
        // Byte offset where errors about this value are reported.
        std::size_t offset() const noexcept;
        // Byte offset just past the value (the closing bracket of a container).
        std::size_t end_offset() const noexcept;
        const StrictDocument* document() const noexcept { return doc_; }

    private:
        friend class StrictDocument;
        Value(const StrictDocument* d, std::uint32_t i) : doc_(d), index_(i) {}
        const StrictDocument* doc_ = nullptr;
        std::uint32_t index_ = 0;
    };

    static constexpr std::size_t kDefaultMaxDepth = 128;

    // Reads one JSON text. Fails on malformed JSON, a duplicate key ("duplicate field `k`"),
    // nesting deeper than max_depth ("recursion limit exceeded"), or memory exhaustion.
    static ReadResult<StrictDocument> parse(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

    Value root() const noexcept { return Value(this, 0); }
    // An error located at a byte offset of the text that was read.
    JsonReadError error_at(std::size_t offset, std::string message) const;

    StrictDocument(StrictDocument&&) = default;
    StrictDocument& operator=(StrictDocument&&) = default;

private:
    friend class Value;
    friend struct StrictSaxBuilder;
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    struct Node {
        std::uint64_t number = 0;         // unsigned value, negative value bits, or bool
        std::uint32_t first = kNone;      // first child
        std::uint32_t next = kNone;       // next sibling
        std::uint32_t key = kNone;        // index of the member key in strings_
        std::uint32_t str = kNone;        // index of the string / float literal in strings_
        std::uint32_t count = 0;          // children
        std::uint32_t offset = 0;         // where errors about this value point
        std::uint32_t end = 0;            // just past the value
        Kind kind = Kind::Null;
    };
    StrictDocument() = default;

    std::vector<Node> nodes_;
    std::deque<std::string> strings_;     // stable addresses: keys are checked for duplicates by view
    std::vector<std::size_t> newlines_;   // offsets of the line feeds of the text, for positions
};

// Typed reading with the reader's fixed error texts.
class Decoder {
public:
    using Value = StrictDocument::Value;
    using Kind = StrictDocument::Kind;

    // "invalid type: <what the value is>, expected <expected>"
    static JsonReadError invalid_type(Value v, std::string_view expected);
    // "invalid value: <what the value is>, expected <expected>"
    static JsonReadError invalid_value(Value v, std::string_view expected);
    // "invalid length <n>, expected <expected>"
    static JsonReadError invalid_length(Value v, std::size_t n, std::string_view expected);
    static JsonReadError missing_field(Value object, std::string_view field);
    static JsonReadError custom(Value v, std::string message);
    // How a value is described in type and value errors.
    static std::string describe(Value v);

    // Unsigned integers of a given width; `type_name` is "u8", "u16", "u32" or "u64".
    static ReadResult<std::uint64_t> read_uint(Value v, std::uint64_t max, std::string_view type_name);
    template <class U>
    static ReadResult<U> read_uint(Value v) {
        static_assert(std::is_unsigned_v<U> && !std::is_same_v<U, bool>);
        auto r = read_uint(v, std::numeric_limits<U>::max(), uint_name<U>());
        if (!r) return std::unexpected(std::move(r.error()));
        return static_cast<U>(*r);
    }
    static ReadResult<bool> read_bool(Value v);
    static ReadResult<std::string> read_string(Value v);
    // A JSON array of exactly two strings.
    static ReadResult<std::pair<std::string, std::string>> read_pair(Value v);
    // A string equal to one of `names` (case-sensitive); its position is the result.
    static ReadResult<std::size_t> read_variant(Value v, std::span<const std::string_view> names,
                                                std::string_view enum_name);

    // A JSON array whose elements are read by `elem(Value) -> ReadResult<T>`.
    template <class T, class F>
    static ReadResult<std::vector<T>> read_list(Value v, F&& elem) {
        if (v.kind() != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (Value e = v.first(); e.valid(); e = e.next()) {
            auto r = elem(e);
            if (!r) return std::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }

    // null gives an absent value; anything else is read by `read`.
    template <class T, class F>
    static ReadResult<std::optional<T>> read_optional(Value v, F&& read) {
        if (v.kind() == Kind::Null) return std::optional<T>{};
        auto r = read(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }

    struct FieldSpec {
        std::string_view name;
        bool optional = false;
    };
    // Reads a record given as an object keyed by field name (unknown keys skipped, the first
    // missing required field in declaration order reported) or as an array of all its fields
    // in declaration order. `read_field(index, value)` returns an empty optional or an error.
    // `record_name` is e.g. "GpuInfo"; errors name "struct GpuInfo".
    template <class F>
    static std::optional<JsonReadError> read_record(Value v, std::string_view record_name,
                                                    std::span<const FieldSpec> fields, F&& read_field) {
        if (v.kind() == Kind::Object) {
            std::uint64_t seen_mask = 0;  // records have far fewer than 64 fields
            for (Value m = v.first(); m.valid(); m = m.next()) {
                std::size_t idx = field_index(fields, m.key());
                if (idx == fields.size()) continue;
                seen_mask |= std::uint64_t{1} << idx;
                if (auto e = read_field(idx, m)) return e;
            }
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (!(seen_mask & (std::uint64_t{1} << i)) && !fields[i].optional)
                    return missing_field(v, fields[i].name);
            return std::nullopt;
        }
        if (v.kind() == Kind::Array) {
            if (v.size() != fields.size())
                return invalid_length(v, v.size(), record_expectation(record_name, fields.size()));
            std::size_t i = 0;
            for (Value e = v.first(); e.valid(); e = e.next(), ++i)
                if (auto err = read_field(i, e)) return err;
            return std::nullopt;
        }
        return invalid_type(v, std::string("struct ") + std::string(record_name));
    }

    // "struct <name> with <n> elements"
    static std::string record_expectation(std::string_view record_name, std::size_t n);

private:
    static std::size_t field_index(std::span<const FieldSpec> fields, std::string_view key) noexcept {
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].name == key) return i;
        return fields.size();
    }
    template <class U>
    static constexpr std::string_view uint_name() {
        if constexpr (sizeof(U) == 1) return "u8";
        else if constexpr (sizeof(U) == 2) return "u16";
        else if constexpr (sizeof(U) == 4) return "u32";
        else return "u64";
    }
};

}  // namespace kiv::capability
