#pragma once
// The filter matched on a plain event without parsing it: one walk of the structural index that
// simdjson's first stage writes. What the walk may leave unchecked rests on what that stage
// checks, so it is built only with the release it was checked against (filter_in_place.hpp).
#include "consumer/filter_in_place.hpp"

#if KIV_FILTER_FAST_PATH

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

#include "consumer/filter_program.hpp"
#include "consumer/filter_text.hpp"

namespace kiv::consumer {

// An event read only as far as matching needs, for the common simple documents. simdjson's first
// stage indexes the structural characters and the starts of scalars, and checks the UTF-8, that
// every string ends and that none holds a control character; read() adds the grammar, the
// literals and the numbers, and finds the program's paths in the same walk. It vouches only for
// documents whose root is an object or array, with no backslash anywhere (so a string's bytes
// are its text), integers of at most 18 digits (so they fit a signed 64-bit integer; "-0" is 0
// there too), no exponent and at most kDepth levels; everything else goes to the full parse,
// which decides it as before.
class Structure {
public:
    static constexpr std::size_t kDepth = 64;

    // `text` must be padded past the document with NUL bytes, so that no scalar reads beyond it.
    Structure(const char* text, const std::uint32_t* index) noexcept : text_(text), index_(index) {}

    // Whether the n indexed structurals form one valid document this reading vouches for. On
    // success at[node] is the index of the event's value at each node of the program, or
    // kNoValue. The index must hold two more entries past n that point at the NUL after the
    // document, so that the walk stops there without checking its position against n at every
    // step.
    bool read(std::uint32_t n, const FilterProgram& p, std::size_t* at) const noexcept;

    char type(std::size_t i) const noexcept { return ch(i); }
    // A string inside a list: only white space stands between its closing quote and the next
    // structural, and it holds no backslash.
    std::string_view key(std::size_t i) const noexcept {
        const std::size_t begin = index_[i] + 1;
        std::size_t end = index_[i + 1];
        while (text_[--end] != '"') {
        }
        return {text_ + begin, end - begin};
    }
    std::string_view string(std::size_t i) const noexcept { return key(i); }

    const char* scalar(std::size_t i) const noexcept { return text_ + index_[i]; }

    static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

private:
    // The walk that read() makes: the grammar, the literals and the numbers, and where the
    // program's paths lead. Kept apart for reading, inlined back into read().
    [[gnu::always_inline]] bool walk(std::uint32_t n, const FilterProgram& p, std::size_t* at) const noexcept;

    char ch(std::size_t i) const noexcept { return text_[index_[i]]; }

    // What may follow a scalar inside a list.
    static bool ends_scalar(char c) noexcept { return kEndsScalar[static_cast<unsigned char>(c)]; }
    static constexpr auto kEndsScalar = [] {
        std::array<bool, 256> ends{};
        for (const char c : {',', ']', '}', ' ', '\n', '\r', '\t'}) ends[static_cast<unsigned char>(c)] = true;
        return ends;
    }();

    template <std::size_t N>
    bool literal(std::size_t k, const char (&word)[N]) const noexcept {
        const char* w = text_ + index_[k];
        return std::memcmp(w, word, N - 1) == 0 && ends_scalar(w[N - 1]);
    }

    static bool number(const char* p) noexcept {
        const char* q = p + (*p == '-');
        const char* digits = q;
        if (*q == '0') {
            ++q;
        } else {
            if (!is_digit(*q)) return false;
            while (is_digit(*q)) ++q;
        }
        if (q - digits > 18) return false;
        if (*q == '.') {
            if (!is_digit(*++q)) return false;
            while (is_digit(*q)) ++q;
        }
        return ends_scalar(*q);
    }

    const char* text_;
    const std::uint32_t* index_;
};

// A number read() vouched for against a scalar of the filter: an integer is a signed 64-bit
// one, a number with a fraction a double, as the full parse reads them.
inline bool number_equal(const char* p, const FilterProgram::Value& v) noexcept {
    using K = FilterProgram::ValueKind;
    const bool negative = *p == '-';
    const char* q = p + negative;
    std::int64_t x = 0;
    while (Structure::is_digit(*q)) x = x * 10 + (*q++ - '0');
    if (*q == '.') {
        if (v.kind != K::Double) return false;
        double d = 0;
        const char* end = q + 1;
        while (Structure::is_digit(*end)) ++end;
        return std::from_chars(p, end, d).ec == std::errc{} && d == v.d;
    }
    if (negative) x = -x;
    if (v.kind == K::Unsigned) return x >= 0 && static_cast<std::uint64_t>(x) == v.u;
    return v.kind == K::Signed && x == v.s;
}

// Whether the value at i equals the program's value v.
[[gnu::always_inline]] inline bool structure_value_equal(const FilterProgram& p, const Structure& s, std::size_t i,
                                                         const FilterProgram::Value& v) noexcept {
    using K = FilterProgram::ValueKind;
    const char type = s.type(i);
    switch (type) {
        case 'n':
            return v.kind == K::Null;
        case 't':
        case 'f':
            return v.kind == K::Bool && v.b == (type == 't');
        case '"':
            return v.kind == K::String && same_text(s.string(i), {p.names.data() + v.offset, v.size});
        case '{':
        case '[':
            return false;  // the program holds no list values (structural)
        default:
            return number_equal(s.scalar(i), v);
    }
}

}  // namespace kiv::consumer

#endif  // KIV_FILTER_FAST_PATH
