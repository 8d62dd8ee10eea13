/*
 * Compiles a filter into the flat tables that FilterProgram::run and the in-place readings use.
 * The builder turns the conditions into tests linked by jumps, while merging their paths into a
 * trie and sorting their values by kind. Once all tests are known, the trie is renumbered into the
 * final node table and the tests are pointed at the new numbers.
 */
#include "consumer/filter_program.hpp"

#include <map>
#include <utility>

#include "consumer/stream_id.hpp"

namespace kiv::consumer {

using json::Json;

struct FilterProgram::Builder {
    struct TrieNode {
        // A view into the filter's own path text, so the filter must stay alive during
        // compilation; flatten() copies the names into the program.
        std::string_view name;
        std::vector<std::size_t> children;
    };
    FilterProgram& p;
    std::vector<TrieNode> trie;
    std::map<std::pair<std::size_t, std::string_view>, std::size_t> child_of;  // (parent, name) -> node

    // Adds the tests of `f` so that they end at `yes` when it matches and at `no` when it
    // does not; returns where its evaluation starts (`no` for an empty list).
    std::size_t add(const Filter& f, std::size_t yes, std::size_t no) {
        const auto& members = f.children();
        std::size_t next = 0;
        switch (f.kind()) {
            case Filter::Kind::And:
                if (members.empty()) return no;
                next = yes;
                // Built from the last member backwards, because each test needs to know where its
                // successor starts. For And [A, B] at the top, B becomes test 0 (kTrue, kFalse)
                // and A test 1 (0, kFalse), and evaluation enters at 1.
                for (auto it = members.rbegin(); it != members.rend(); ++it) next = add(*it, next, no);
                return next;
            case Filter::Kind::Or:
                next = no;
                for (auto it = members.rbegin(); it != members.rend(); ++it) next = add(*it, yes, next);
                return next;
            case Filter::Kind::Not:
                // Negation costs no test of its own: the two targets are swapped.
                return add(members.front(), no, yes);
            case Filter::Kind::Eq:
            case Filter::Kind::EqWrapped:
                break;
        }
        p.tests.push_back({add_path(f.condition().path), add_value(f.condition().value), yes, no});
        return p.tests.size() - 1;
    }

    std::size_t add_path(std::string_view path) {
        std::size_t cur = 0;
        if (path.empty()) return cur;
        for_each_segment(path, [&](std::string_view seg) {
            // The id offered here is the index the new trie node gets from the push_back below, so
            // the two must stay in step. Paths a.b and a.c share the node for a.
            auto [it, fresh] = child_of.try_emplace({cur, seg}, trie.size());
            if (fresh) {
                trie.push_back({seg, {}});
                trie[cur].children.push_back(it->second);
            }
            cur = it->second;
            return true;
        });
        return cur;
    }

    std::size_t add_value(const Json& j) {
        Value v;
        switch (j.type()) {
            case Json::value_t::null:
                v.kind = ValueKind::Null;
                break;
            case Json::value_t::boolean:
                v.kind = ValueKind::Bool;
                v.b = j.get<bool>();
                break;
            case Json::value_t::number_unsigned:
                v.kind = ValueKind::Unsigned;
                v.u = j.get<std::uint64_t>();
                break;
            case Json::value_t::number_integer:
                // A non-negative signed value equals the same unsigned one.
                v.s = j.get<std::int64_t>();
                // One kind for both forms lets a signed 5 and an unsigned 5 compare as the same
                // integer; negative values stay Signed.
                v.kind = v.s >= 0 ? ValueKind::Unsigned : ValueKind::Signed;
                v.u = static_cast<std::uint64_t>(v.s);
                break;
            case Json::value_t::number_float:
                v.kind = ValueKind::Double;
                v.d = j.get<double>();
                break;
            case Json::value_t::string: {
                const auto& text = j.get_ref<const std::string&>();
                v.kind = ValueKind::String;
                // An offset rather than a pointer, because `names` may move as later values and
                // segment names are appended.
                v.offset = p.names.size();
                v.size = text.size();
                p.names += text;
                break;
            }
            default:
                v.kind = ValueKind::Tree;
                p.structural = false;
                v.offset = p.trees.size();
                p.trees.push_back(j);
        }
        p.values.push_back(v);
        return p.values.size() - 1;
    }

    // Numbers the trie breadth first, so that each node's children are consecutive.
    void flatten() {
        std::vector<std::size_t> order{0};         // trie ids in their new order
        std::vector<std::size_t> id(trie.size());  // trie id -> new id
        p.nodes.resize(trie.size());
        // `order` grows inside the loop and serves as the queue. With paths a.b and then c, trie
        // ids 0 to 3 are root, a, b, c; the new order is root, a, c, b, so the root's children sit
        // at 1 and 2. `p.nodes` already has its full size, so references into it stay valid.
        for (std::size_t i = 0; i < order.size(); ++i) {
            const TrieNode& t = trie[order[i]];
            Node& n = p.nodes[i];
            n.first_child = order.size();
            n.child_count = t.children.size();
            for (std::size_t c : t.children) {
                id[c] = order.size();
                order.push_back(c);
                Node& child = p.nodes[id[c]];
                child.name_offset = p.names.size();
                child.name_size = trie[c].name.size();
                p.names += trie[c].name;
                child.parent = i;
                child.index = parse_unsigned(trie[c].name);
                // Capped at 63 because a shift by 64 or more is undefined. Names of one and three
                // bytes set bits 1 and 3, giving 10.
                n.name_sizes |= std::uint64_t{1} << std::min<std::size_t>(child.name_size, 63);
                if (child.index) {
                    // Compares with the earlier siblings only, which is enough to catch each pair
                    // once.
                    for (std::size_t other = n.first_child; other < id[c]; ++other)
                        if (p.nodes[other].index == child.index) p.structural = false;
                    if (*child.index > n.last_index) n.last_index = *child.index;
                }
            }
        }
        // Until now the tests held trie ids. This must run once, after the whole trie is numbered;
        // the root keeps id 0.
        for (Test& t : p.tests) t.node = id[t.node];
    }
};

std::shared_ptr<const FilterProgram> FilterProgram::compile(const Filter& f) {
    auto p = std::make_shared<FilterProgram>();
    Builder b{*p, {}, {}};
    // The root has to exist before add(), since each path starts from trie node 0.
    b.trie.emplace_back();
    p->entry = b.add(f, kTrue, kFalse);
    b.flatten();
    return p;
}

}  // namespace kiv::consumer
