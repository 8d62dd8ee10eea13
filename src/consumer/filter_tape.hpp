#pragma once
// The filter matched on an event that simdjson has parsed, read straight from its tape. Built
// only with the simdjson release the tape layout below was checked against (filter_in_place.hpp).
#include "consumer/filter_in_place.hpp"

#if KIV_FILTER_FAST_PATH

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "consumer/filter_program.hpp"
#include "consumer/filter_text.hpp"
#include "util/json.hpp"

namespace kiv::consumer {

// A parsed document read straight from simdjson's tape (its documented layout: one 64-bit word
// per value, the type character in the top byte; "{" and "[" hold the index just past their
// closing word; numbers keep their value in the next word; strings hold an offset into the
// string buffer, where a 32-bit length precedes the bytes). Walking the words directly keeps
// the two base pointers in registers; the element API reloads them for every member.
class Tape {
public:
    explicit Tape(const simdjson::dom::document& doc) noexcept : words_(doc.tape.get()), strings_(doc.string_buf.get()) {}

    static constexpr std::size_t kRoot = 1;  // word 0 is the document's own root marker

    char type(std::size_t i) const noexcept { return static_cast<char>(words_[i] >> 56); }
    // The index of the value after the one at i.
    std::size_t after(std::size_t i) const noexcept {
        const std::uint64_t w = words_[i];
        const std::uint8_t step = kStep[w >> 56];
        return step != 0 ? i + step : static_cast<std::uint32_t>(w);
    }
    // A "{" or "[" at i: the index of its closing word.
    std::size_t close(std::size_t i) const noexcept { return static_cast<std::uint32_t>(words_[i]) - 1; }
    std::string_view string(std::size_t i) const noexcept {
        const std::uint8_t* p = strings_ + (words_[i] & kPayload);
        std::uint32_t size;
        std::memcpy(&size, p, sizeof size);
        return {reinterpret_cast<const char*>(p + sizeof size), size};
    }
    std::uint64_t bits(std::size_t i) const noexcept { return words_[i + 1]; }
    std::int64_t int64(std::size_t i) const noexcept { return static_cast<std::int64_t>(bits(i)); }
    double real(std::size_t i) const noexcept { return std::bit_cast<double>(bits(i)); }

    // The value of member `name` of the object at i (0 when absent). Duplicate names: the last
    // occurrence wins, as in the value-tree reader.
    std::size_t member(std::size_t i, std::string_view name) const noexcept {
        std::size_t found = 0;
        for (std::size_t k = i + 1, end = close(i); k < end; k = after(k + 1))
            if (same_text(string(k), name)) found = k + 1;
        return found;
    }

private:
    static constexpr std::uint64_t kPayload = 0x00FF'FFFF'FFFF'FFFF;
    // Words taken by a value of each type: numbers two, "{" and "[" up to their closing word
    // (0 here), everything else one.
    static constexpr auto kStep = [] {
        std::array<std::uint8_t, 256> step{};
        step.fill(1);
        step['{'] = step['['] = 0;
        step['l'] = step['u'] = step['d'] = 2;
        return step;
    }();
    const std::uint64_t* words_;
    const std::uint8_t* strings_;
};

// Whether the value at i equals j under the filter's equality (1 and 1.0 differ).
bool tape_equal(const Tape& t, std::size_t i, const json::Json& j) noexcept;

// Walks each object (or array) the program's paths go through once, putting in at[node] the
// tape index of the event's value at each node (kNoValue: none). `at` holds one entry per node.
void resolve(const FilterProgram& p, const Tape& t, std::size_t* at) noexcept;

// Whether the value at i equals the program's value v.
[[gnu::always_inline]] inline bool tape_value_equal(const FilterProgram& p, const Tape& t, std::size_t i,
                                                    const FilterProgram::Value& v) noexcept {
    using K = FilterProgram::ValueKind;
    const char type = t.type(i);
    switch (v.kind) {
        case K::Null:
            return type == 'n';
        case K::Bool:
            return type == (v.b ? 't' : 'f');
        case K::Unsigned:
            if (type == 'l') return t.int64(i) >= 0 && static_cast<std::uint64_t>(t.int64(i)) == v.u;
            return type == 'u' && t.bits(i) == v.u;
        case K::Signed:
            return type == 'l' && t.int64(i) == v.s;
        case K::Double:
            return type == 'd' && t.real(i) == v.d;
        case K::String:
            return type == '"' && same_text(t.string(i), std::string_view(p.names).substr(v.offset, v.size));
        case K::Tree:
            return tape_equal(t, i, p.trees[v.offset]);
    }
    return false;
}

}  // namespace kiv::consumer

#endif  // KIV_FILTER_FAST_PATH
