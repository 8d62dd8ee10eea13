#include "consumer/filter_structure.hpp"

#if KIV_FILTER_FAST_PATH

#include <algorithm>

namespace kiv::consumer {

bool Structure::read(std::uint32_t n, const FilterProgram& p, std::size_t* at) const noexcept {
    if (n == 0 || (ch(0) != '{' && ch(0) != '[')) return false;
    std::fill_n(at, p.nodes.size(), kNoValue);
    if (!walk(n, p, at)) return false;
    // A node found inside an earlier occurrence of its parent's name is not there.
    for (std::size_t i = 1; i < p.nodes.size(); ++i) {
        const std::size_t parent = at[p.nodes[i].parent];
        if (parent == kNoValue || at[i] < parent) at[i] = kNoValue;
    }
    return true;
}

// Each turn of the outer loop reads one value: the root, a member's value or an element. Past a
// value, the inner loop closes every list that ends there, until a comma leads on to the next
// member or element, or the root's end ends the walk. Any character out of place refuses the
// event, the NUL after the document included, so a walk that runs off the end stops there.
inline bool Structure::walk(std::uint32_t n, const FilterProgram& p, std::size_t* at) const noexcept {
    constexpr std::size_t kNoNode = FilterProgram::kNoNode;
    const FilterProgram::Node* nodes = p.nodes.data();
    struct List {
        bool object;
        std::size_t node;     // whose children are looked for in this list, or kNoNode
        std::uint64_t index;  // in an array: the current element's
    };
    List lists[kDepth];
    List* list = nullptr;  // the innermost open list
    std::size_t depth = 0;
    std::size_t node = 0;  // the program's node for the value at k (kNoNode: none); the root is node 0
    std::uint32_t k = 0;

    // k is at "{" or "[": opens its list and moves to what follows.
    auto open = [&](bool object) noexcept {
        if (depth == kDepth) return false;
        list = &lists[depth++];
        *list = {object, node != kNoNode && nodes[node].child_count != 0 ? node : kNoNode, 0};
        ++k;
        return true;
    };
    // k is at a member's name: checks the colon after it, finds the member's node and moves to
    // its value.
    auto name = [&]() noexcept {
        if (ch(k) != '"' || ch(k + 1) != ':') return false;
        node = list->node == kNoNode ? kNoNode : p.child_named(nodes[list->node], key(k));
        k += 2;
        return true;
    };
    // The node of the innermost array's current element.
    auto element = [&]() noexcept {
        node = kNoNode;
        if (list->node == kNoNode || list->index > nodes[list->node].last_index) return;
        for (std::size_t c = nodes[list->node].first_child, end = c + nodes[list->node].child_count; c < end; ++c)
            if (nodes[c].index == list->index) node = c;
    };

    for (;;) {
        if (node != kNoNode) at[node] = k;  // a later duplicate replaces it
        switch (ch(k)) {
            case '{':
                if (!open(true)) return false;
                if (ch(k) == '}') break;  // empty: k is at its end
                if (!name()) return false;
                continue;  // with the first member's value
            case '[':
                if (!open(false)) return false;
                if (ch(k) == ']') break;  // empty: k is at its end
                element();
                continue;  // with the first element
            case '"':  // the first stage saw it end, without control characters
                ++k;
                break;
            case 't':
                if (!literal(k, "true")) return false;
                ++k;
                break;
            case 'f':
                if (!literal(k, "false")) return false;
                ++k;
                break;
            case 'n':
                if (!literal(k, "null")) return false;
                ++k;
                break;
            default:
                if (!number(text_ + index_[k])) return false;
                ++k;
        }
        while (ch(k) != ',') {
            if (ch(k) != (list->object ? '}' : ']')) return false;
            ++k;
            if (--depth == 0) return k == n;
            --list;  // back to the enclosing list
        }
        ++k;
        if (list->object) {
            if (!name()) return false;
        } else {
            ++list->index;
            element();
        }
    }
}

}  // namespace kiv::consumer

#endif  // KIV_FILTER_FAST_PATH
