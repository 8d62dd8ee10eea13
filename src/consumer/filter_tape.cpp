/*
 * Finds the values a filter program asks for on a simdjson tape and compares tape values with JSON
 * trees. resolve() runs first and fills one slot per program node; the value comparison then reads
 * the tape at those slots, and tape_equal() serves the conditions that hold a whole tree. Both
 * step over nested values without visiting their contents, and both let the last of duplicate
 * names win.
 */
#include "consumer/filter_tape.hpp"

#if KIV_FILTER_FAST_PATH

namespace kiv::consumer {

using json::Json;

bool tape_equal(const Tape& t, std::size_t i, const Json& j) noexcept {
    using T = Json::value_t;
    const char type = t.type(i);
    switch (j.type()) {
        case T::null:
            return type == 'n';
        case T::boolean:
            return type == (*j.get_ptr<const Json::boolean_t*>() ? 't' : 'f');
        case T::number_unsigned: {
            const std::uint64_t u = *j.get_ptr<const Json::number_unsigned_t*>();
            if (type == 'u') return t.bits(i) == u;
            // Both number types can hold the same integer, so they are compared across types.
            // Without the sign check, -1 would convert to 18446744073709551615 and equal that
            // unsigned value.
            return type == 'l' && t.int64(i) >= 0 && static_cast<std::uint64_t>(t.int64(i)) == u;
        }
        case T::number_integer: {
            const std::int64_t s = *j.get_ptr<const Json::number_integer_t*>();
            if (type == 'l') return t.int64(i) == s;
            return type == 'u' && s >= 0 && t.bits(i) == static_cast<std::uint64_t>(s);
        }
        case T::number_float:
            return type == 'd' && t.real(i) == *j.get_ptr<const Json::number_float_t*>();
        case T::string:
            return type == '"' && same_text(t.string(i), *j.get_ptr<const Json::string_t*>());
        case T::array: {
            if (type != '[') return false;
            std::size_t n = 0;
            for (std::size_t k = i + 1, end = t.close(i); k < end; k = t.after(k), ++n)
                if (n >= j.size() || !tape_equal(t, k, j[n])) return false;
            return n == j.size();
        }
        case T::object: {
            if (type != '{') return false;
            // Same member names: every name of the event is in the condition, and every
            // name of the condition is in the event (compared at its last occurrence).
            for (std::size_t k = i + 1, end = t.close(i); k < end; k = t.after(k + 1))
                if (j.find(t.string(k)) == j.end()) return false;
            for (auto it = j.begin(); it != j.end(); ++it) {
                const std::size_t member = t.member(i, it.key());
                // 0 can stand for absent because a member's value never sits at word 0.
                if (member == 0 || !tape_equal(t, member, *it)) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

// Works down the program level by level, so a path is followed only through the value its parent
// ended up with. For a.b in {"a":{"b":1},"a":{"c":2}}, the slot of a is the second object and b
// has no value.
void resolve(const FilterProgram& p, const Tape& t, std::size_t* at) noexcept {
    const std::size_t n = p.nodes.size();
    at[0] = Tape::kRoot;
    // Parents come before their children: each slot is cleared by its parent's turn
    // before anything reads it.
    for (std::size_t i = 0; i < n; ++i) {
        const FilterProgram::Node& node = p.nodes[i];
        if (node.child_count == 0) continue;
        const std::size_t first = node.first_child, last = first + node.child_count;
        // Cleared before the parent is looked at, so a missing or scalar parent leaves its
        // children without a value.
        for (std::size_t c = first; c < last; ++c) at[c] = kNoValue;
        const std::size_t v = at[i];
        if (v == kNoValue) continue;
        switch (t.type(v)) {
            case '{':
                for (std::size_t k = v + 1, end = t.close(v); k < end; k = t.after(k + 1))
                    if (const std::size_t c = p.child_named(node, t.string(k)); c != FilterProgram::kNoNode)
                        at[c] = k + 1;  // a later duplicate replaces it
                break;
            case '[': {
                std::uint64_t index = 0;
                for (std::size_t k = v + 1, end = t.close(v); k < end; k = t.after(k)) {
                    for (std::size_t c = first; c < last; ++c)
                        if (p.nodes[c].index == index) at[c] = k;
                    // The test comes after the element was matched: with last_index 2, elements 0,
                    // 1 and 2 are seen and the rest skipped.
                    if (index++ == node.last_index) break;
                }
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace kiv::consumer

#endif  // KIV_FILTER_FAST_PATH
