/*
 * Wraps nlohmann's parser and serializer so that their failures come back as short messages
 * instead of exceptions. parse() stops at a nesting limit and refuses text with a NUL byte. The
 * library's exception texts go through split_reader_text(), then reader_fault(), which rewords two
 * cases, and reader_message(), which puts the position back. exact_equal() and depth() walk
 * finished values recursively.
 */
#include "util/json.hpp"

#include <cstring>

#include <fmt/format.h>

namespace kiv::json {
namespace {
struct DepthExceeded {};
}  // namespace

std::expected<Json, std::string> parse(std::string_view text, std::size_t max_depth) {
    // The callback sees the depth of each container as it opens; abandon the parse
    // as soon as it goes past the limit so nothing deeper is ever built.
    Json::parser_callback_t cb = [max_depth](int depth, Json::parse_event_t ev, Json&) {
        // The outermost container opens at depth 0, so a limit of 2 admits [[1]] and stops at the
        // third bracket of [[[1]]]. A limit of 0 still lets a bare scalar through.
        if ((ev == Json::parse_event_t::object_start || ev == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth)
            throw DepthExceeded{};
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
        // nlohmann takes a NUL outside a string for the end of input and would ignore whatever
        // follows it. Inside a string it is a syntax error, so a NUL found after a successful
        // parse stands behind the value.
        if (auto nul = find_nul(text)) return std::unexpected(nul_after_value_message(text, *nul));
        return value;
    } catch (const DepthExceeded&) {
        return std::unexpected(std::string("recursion limit exceeded"));
    } catch (const Json::exception& e) {
        return std::unexpected(reader_message(e));
    }
}

std::optional<std::size_t> find_nul(std::string_view text) noexcept {
    // An empty view may hold a null pointer, which memchr must not be given.
    if (text.empty()) return std::nullopt;
    const void* at = std::memchr(text.data(), '\0', text.size());
    if (at == nullptr) return std::nullopt;
    return static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

std::string nul_after_value_message(std::string_view text, std::size_t offset) {
    // nlohmann counts lines from 1 and columns as the characters read on the line, the
    // offending one included.
    const std::string_view before = text.substr(0, offset);
    std::size_t line = 1;
    for (char c : before)
        if (c == '\n') ++line;
    const std::size_t nl = before.rfind('\n');
    // With the last newline at offset 3, a NUL at offset 5 is in column 2; with no newline it is
    // in column 6.
    const std::size_t column = nl == std::string_view::npos ? offset + 1 : offset - nl;
    return fmt::format("{} at line {} column {}", kNulAfterValue, line, column);
}

namespace {

// nlohmann words a fault "[json.exception.<kind>.<id>] <text>", and a syntax fault's text
// "parse error at line L, column C: <detail>".
struct ReaderText {
    // These views point into the exception's own text and must not outlive it.
    std::string_view detail;
    std::string_view line, column;  // empty without a position
};

ReaderText split_reader_text(std::string_view w) {
    if (w.starts_with("[json.exception.")) {
        if (auto close = w.find("] "); close != std::string_view::npos) w.remove_prefix(close + 2);
    }
    ReaderText t{w, {}, {}};
    constexpr std::string_view kAt = "parse error at line ";
    if (!w.starts_with(kAt)) {
        if (w.starts_with("parse error")) {
            if (auto colon = w.find(": "); colon != std::string_view::npos) t.detail = w.substr(colon + 2);
        }
        return t;
    }
    const std::string_view rest = w.substr(kAt.size());
    const std::size_t comma = rest.find(", column ");
    const std::size_t colon = rest.find(": ");
    if (comma == std::string_view::npos || colon == std::string_view::npos || colon < comma) return t;
    t.line = rest.substr(0, comma);
    t.column = rest.substr(comma + 9, colon - comma - 9);
    t.detail = rest.substr(colon + 2);
    return t;
}

}  // namespace

std::string reader_fault(const nlohmann::json::exception& e) {
    const std::string_view d = split_reader_text(e.what()).detail;
    // The library ends its text this way when a complete value is followed by more, as in "1 2".
    if (d.ends_with("expected end of input")) return std::string(kNulAfterValue);
    if (d.find("unexpected end of input") != std::string_view::npos) return "EOF while parsing a value";
    return std::string(d);
}

std::string reader_message(const nlohmann::json::exception& e) {
    const ReaderText t = split_reader_text(e.what());
    std::string fault = reader_fault(e);
    if (t.line.empty()) return fault;
    return fmt::format("{} at line {} column {}", fault, t.line, t.column);
}

bool exact_equal(const Json& a, const Json& b) noexcept {
    using T = Json::value_t;
    const T ta = a.type(), tb = b.type();
    auto is_int = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
    // nlohmann's == casts the unsigned side to signed, which would equate -1 with
    // 18446744073709551615. It also treats 1 and 1.0 as equal, which the type check below
    // prevents.
    if (is_int(ta) && is_int(tb)) {
        if (ta == tb) return a == b;
        // One signed, one unsigned: equal only when the signed one is non-negative and values match.
        const Json& s = ta == T::number_integer ? a : b;
        const Json& u = ta == T::number_integer ? b : a;
        auto sv = s.get<std::int64_t>();
        return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    if (ta != tb) return false;
    switch (ta) {
        case T::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                // Equal sizes and unique keys make a lookup in one direction enough.
                auto jt = b.find(it.key());
                if (jt == b.end() || !exact_equal(*it, *jt)) return false;
            }
            return true;
        }
        case T::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!exact_equal(a[i], b[i])) return false;
            return true;
        }
        default:
            return a == b;
    }
}

// A scalar counts 0, [] counts 1 and [[1]] counts 2. The limit bounds both the recursion and the
// result: a return equal to limit means at least that deep, so testing for more than n levels
// takes a limit of n + 1.
std::size_t depth(const Json& v, std::size_t limit) noexcept {
    if (!v.is_structured() || limit == 0) return 0;
    std::size_t deepest = 0;
    for (const auto& child : v) {
        std::size_t d = depth(child, limit - 1);
        if (d > deepest) deepest = d;
        if (deepest + 1 >= limit) break;
    }
    return deepest + 1;
}

std::expected<std::string, std::string> dump_compact(const Json& v) {
    try {
        // The strict handler makes invalid UTF-8 in a string throw instead of being replaced or
        // dropped.
        return v.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        return std::unexpected(reader_message(e));
    }
}

}  // namespace kiv::json
