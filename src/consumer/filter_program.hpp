#pragma once
// A filter compiled for matching many events in place (see EventMatcher): the paths of all its
// conditions merged into one tree of segments, so that each object on the way is walked once
// however many conditions look into it (every member must be looked at anyway: the last of
// duplicate names wins), and the conditions' values sorted by kind once instead of per event.
// The readings that find where each path leads in an event are filter_tape and filter_structure;
// this is the layout, its compiler and the run of its tests once a reading is done.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consumer/filter.hpp"
#include "consumer/filter_text.hpp"
#include "util/json.hpp"

namespace kiv::consumer {

// Where a path leads to no value.
inline constexpr std::size_t kNoValue = SIZE_MAX;

class FilterProgram {
public:
    // One path segment. Node 0 is the whole event; a node's children are consecutive and come
    // after it, so one pass in order resolves parents before their children.
    struct Node {
        std::size_t parent = 0;
        std::size_t first_child = 0;
        std::size_t child_count = 0;
        std::size_t name_offset = 0;  // in names
        std::size_t name_size = 0;
        std::optional<std::uint64_t> index;  // the segment read as an array index
        std::uint64_t last_index = 0;        // the largest index among the children
        // Bit k set: a child's name is k bytes long (bit 63: 63 bytes or more). A member whose
        // name length has no bit is passed over without looking at the children.
        std::uint64_t name_sizes = 0;
    };
    enum class ValueKind : std::uint8_t { Null, Bool, Unsigned, Signed, Double, String, Tree };
    struct Value {
        ValueKind kind = ValueKind::Null;
        bool b = false;
        std::uint64_t u = 0;
        std::int64_t s = 0;
        double d = 0;
        std::size_t offset = 0;  // String: in names; Tree: in trees
        std::size_t size = 0;
    };
    // The conditions, laid out so that And, Or and Not become jumps: after a test, go on with
    // test on_true or on_false, until one of them is kTrue or kFalse. Members are tried in
    // order and a list stops at the first member that decides it, as in the filter itself.
    static constexpr std::size_t kTrue = SIZE_MAX - 1;
    static constexpr std::size_t kFalse = SIZE_MAX;
    struct Test {
        std::size_t node = 0;   // where the value is
        std::size_t value = 0;  // what it must equal
        std::size_t on_true = kTrue;
        std::size_t on_false = kFalse;
    };

    std::string names;
    std::vector<Node> nodes;
    std::vector<Value> values;
    std::vector<json::Json> trees;
    std::vector<Test> tests;
    std::size_t entry = kFalse;
    // The structural reading can decide every test: no array or object among the values, and
    // no two siblings naming the same index ("1" and "01").
    bool structural = true;
    static constexpr std::size_t kNoNode = SIZE_MAX;

    static std::shared_ptr<const FilterProgram> compile(const Filter& f);

    // The child of `node` named `key`, or kNoNode. A member whose name length no child has is
    // passed over without comparing.
    std::size_t child_named(const Node& node, std::string_view key) const noexcept {
        if ((node.name_sizes & (std::uint64_t{1} << std::min<std::size_t>(key.size(), 63))) == 0) return kNoNode;
        for (std::size_t c = node.first_child, end = c + node.child_count; c < end; ++c)
            if (nodes[c].name_size == key.size() && same_bytes(key.data(), names.data() + nodes[c].name_offset, key.size()))
                return c;
        return kNoNode;
    }

    // The filter's answer once a reading has put in at[node] where the event's value at each
    // node is (kNoValue: nowhere); equal(where, value) compares the event's value there with a
    // condition's value.
    template <class Equal>
    bool run(const std::size_t* at, Equal&& equal) const noexcept {
        std::size_t pc = entry;
        while (pc < tests.size()) {
            const Test& test = tests[pc];
            const std::size_t v = at[test.node];
            pc = v != kNoValue && equal(v, values[test.value]) ? test.on_true : test.on_false;
        }
        return pc == kTrue;
    }

private:
    struct Builder;
};

}  // namespace kiv::consumer
