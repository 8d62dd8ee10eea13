#include "consumer/filter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <map>
#include <new>
#include <optional>

#include <simdjson.h>

#include "consumer/stream_id.hpp"

namespace kiv::consumer {

using json::Json;

namespace {

// Calls fn(segment) for each "."-separated segment; stops early when fn returns false.
template <class Fn>
bool for_each_segment(std::string_view path, Fn&& fn) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        if (!fn(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reading

class FilterReader {
public:
    // Each form reads only its own members, so every sub-document is read at most once
    // per attempt of its parent: reading is linear in the document. Depth is bounded by
    // the caller.
    static std::optional<Filter> read(const Json& doc) {
        if (!doc.is_object()) return std::nullopt;
        if (auto f = read_list(doc, "$and", Filter::Kind::And)) return f;
        if (auto f = read_list(doc, "$or", Filter::Kind::Or)) return f;
        if (auto it = doc.find("$not"); it != doc.end()) {
            if (auto inner = read(*it)) {
                Filter f;
                f.kind_ = Filter::Kind::Not;
                f.children_.push_back(std::move(*inner));
                return f;
            }
        }
        if (auto it = doc.find("$eq"); it != doc.end()) {
            if (auto c = read_condition(*it)) return leaf(Filter::Kind::Eq, std::move(*c));
        }
        if (auto c = read_path_value(doc)) return leaf(Filter::Kind::EqWrapped, std::move(*c));
        return std::nullopt;
    }

private:
    static std::optional<Filter> read_list(const Json& doc, std::string_view name, Filter::Kind kind) {
        auto it = doc.find(name);
        if (it == doc.end() || !it->is_array()) return std::nullopt;
        Filter f;
        f.kind_ = kind;
        f.children_.reserve(it->size());
        for (const Json& element : *it) {
            auto child = read(element);
            if (!child) return std::nullopt;
            f.children_.push_back(std::move(*child));
        }
        return f;
    }

    static std::optional<EqCondition> read_path_value(const Json& obj) {
        if (!obj.is_object()) return std::nullopt;
        auto path = obj.find("path");
        auto value = obj.find("value");
        if (path == obj.end() || value == obj.end() || !path->is_string()) return std::nullopt;
        return EqCondition{path->get_ref<const std::string&>(), *value};
    }

    static std::optional<EqCondition> read_condition(const Json& c) {
        if (c.is_object()) return read_path_value(c);
        if (c.is_array() && c.size() == 2 && c[0].is_string())
            return EqCondition{c[0].get_ref<const std::string&>(), c[1]};
        return std::nullopt;
    }

    static Filter leaf(Filter::Kind kind, EqCondition c) {
        Filter f;
        f.kind_ = kind;
        f.cond_ = std::move(c);
        return f;
    }
};

// ---------------------------------------------------------------------------------------
// Matching a value tree


const Json* json_path_get(const Json& v, std::string_view path) noexcept {
    if (path.empty()) return &v;
    const Json* cur = &v;
    const bool found = for_each_segment(path, [&](std::string_view seg) {
        if (cur->is_object()) {
            auto it = cur->find(seg);
            if (it == cur->end()) return false;
            cur = &*it;
            return true;
        }
        if (cur->is_array()) {
            auto idx = parse_unsigned(seg);
            if (!idx || *idx >= cur->size()) return false;
            cur = &(*cur)[static_cast<std::size_t>(*idx)];
            return true;
        }
        return false;
    });
    return found ? cur : nullptr;
}

bool Filter::matches_unchecked(const Json& event) const noexcept {
    switch (kind_) {
        case Kind::And:
            if (children_.empty()) return false;
            for (const Filter& f : children_)
                if (!f.matches_unchecked(event)) return false;
            return true;
        case Kind::Or:
            for (const Filter& f : children_)
                if (f.matches_unchecked(event)) return true;
            return false;
        case Kind::Not:
            return !children_.front().matches_unchecked(event);
        case Kind::Eq:
        case Kind::EqWrapped: {
            const Json* x = json_path_get(event, cond_.path);
            return x != nullptr && json::exact_equal(*x, cond_.value);
        }
    }
    return false;
}

bool Filter::matches(const Json& event) const noexcept {
    if (json::depth(event) > json::kMaxDepth) return false;
    return matches_unchecked(event);
}

// ---------------------------------------------------------------------------------------
// Matching raw bytes through simdjson's DOM, comparing in place against the filter's values

namespace {

// Byte equality of two texts of the same length, inline: member names are short, and a call
// to memcmp costs more than comparing them.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    auto load8 = [](const char* q) {
        std::uint64_t v;
        std::memcpy(&v, q, 8);
        return v;
    };
    auto load4 = [](const char* q) {
        std::uint32_t v;
        std::memcpy(&v, q, 4);
        return v;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (load8(a + i) != load8(b + i)) return false;
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    if (n == 0) return true;
    return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

}  // namespace

// A filter laid out for matching many events: the paths of all its conditions merged into one
// tree of segments, so that each object on the way is walked once however many conditions look
// into it (every member must be looked at anyway: the last of duplicate names wins), and the
// conditions' values sorted by kind once instead of per event.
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
        std::size_t node = 0;  // where the value is
        std::size_t value = 0;  // what it must equal
        std::size_t on_true = kTrue;
        std::size_t on_false = kFalse;
    };

    std::string names;
    std::vector<Node> nodes;
    std::vector<Value> values;
    std::vector<Json> trees;
    std::vector<Test> tests;
    std::size_t entry = kFalse;
    // The structural reading can decide every test: no array or object among the values, and
    // no two siblings naming the same index ("1" and "01").
    bool structural = true;
    static constexpr std::size_t kNoNode = SIZE_MAX;

    // The child of `node` named `key`, or kNoNode. A member whose name length no child has is
    // passed over without comparing.
    std::size_t child_named(const Node& node, std::string_view key) const noexcept {
        if ((node.name_sizes & (std::uint64_t{1} << std::min<std::size_t>(key.size(), 63))) == 0) return kNoNode;
        for (std::size_t c = node.first_child, end = c + node.child_count; c < end; ++c)
            if (nodes[c].name_size == key.size() && same_bytes(key.data(), names.data() + nodes[c].name_offset, key.size()))
                return c;
        return kNoNode;
    }

    static std::shared_ptr<const FilterProgram> compile(const Filter& f) {
        auto p = std::make_shared<FilterProgram>();
        Builder b{*p, {}, {}};
        b.trie.emplace_back();
        p->entry = b.add(f, kTrue, kFalse);
        b.flatten();
        return p;
    }

private:
    struct Builder {
        struct TrieNode {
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
                    for (auto it = members.rbegin(); it != members.rend(); ++it) next = add(*it, next, no);
                    return next;
                case Filter::Kind::Or:
                    next = no;
                    for (auto it = members.rbegin(); it != members.rend(); ++it) next = add(*it, yes, next);
                    return next;
                case Filter::Kind::Not:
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
            std::vector<std::size_t> order{0};      // trie ids in their new order
            std::vector<std::size_t> id(trie.size());  // trie id -> new id
            p.nodes.resize(trie.size());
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
                    n.name_sizes |= std::uint64_t{1} << std::min<std::size_t>(child.name_size, 63);
                    if (child.index) {
                        for (std::size_t other = n.first_child; other < id[c]; ++other)
                            if (p.nodes[other].index == child.index) p.structural = false;
                        if (*child.index > n.last_index) n.last_index = *child.index;
                    }
                }
            }
            for (Test& t : p.tests) t.node = id[t.node];
        }
    };
};

std::expected<Filter, std::string> Filter::from_json(const Json& doc) {
    try {
        if (json::depth(doc) > json::kMaxDepth) return std::unexpected(std::string("recursion limit exceeded"));
        if (auto f = FilterReader::read(doc)) {
            f->program_ = FilterProgram::compile(*f);
            return std::move(*f);
        }
        return std::unexpected(std::string(kFilterNoVariant));
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory while reading the filter"));
    }
}

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
    try {
        auto doc = json::parse(text);
        if (!doc) return std::unexpected(std::move(doc.error()));
        return from_json(*doc);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory while reading the filter"));
    }
}

namespace {

namespace dom = simdjson::dom;

// Parsed documents larger than this give their buffers back after the call.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;

// A parsed document read straight from simdjson's tape (its documented layout: one 64-bit word
// per value, the type character in the top byte; "{" and "[" hold the index just past their
// closing word; numbers keep their value in the next word; strings hold an offset into the
// string buffer, where a 32-bit length precedes the bytes). Walking the words directly keeps
// the two base pointers in registers; the element API reloads them for every member.
class Tape {
public:
    explicit Tape(const dom::document& doc) noexcept : words_(doc.tape.get()), strings_(doc.string_buf.get()) {}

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

    static bool same_text(std::string_view a, std::string_view b) noexcept {
        return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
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
            return type == '"' && Tape::same_text(t.string(i), *j.get_ptr<const Json::string_t*>());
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
                if (member == 0 || !tape_equal(t, member, *it)) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

// Where a path leads to no value.
constexpr std::size_t kNoValue = SIZE_MAX;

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
    // success at[node] is the index of the event's value at each node of the program, or kNone.
    // The index must hold two more entries past n that point at the NUL after the document, so
    // that the walk stops there without checking k against n at every step.
    bool read(std::uint32_t n, const FilterProgram& p, std::size_t* at) noexcept {
        if (n == 0 || (ch(0) != '{' && ch(0) != '[')) return false;
        const FilterProgram::Node* nodes = p.nodes.data();
        std::fill_n(at, p.nodes.size(), kNone);
        struct Frame {
            bool object;
            std::size_t node;     // whose children are looked for in this list, or kNoNode
            std::uint64_t index;  // in an array: the current element's
        };
        Frame frames[kDepth];
        Frame* f = frames;  // the innermost open list
        std::size_t depth = 0;
        std::size_t node = 0;  // the value at k is this node's (kNoNode: no node's)
        std::uint32_t k = 0;
        auto open = [&](bool object) noexcept {
            f = &frames[depth++];
            *f = {object, node != kNoNode && nodes[node].child_count != 0 ? node : kNoNode, 0};
        };
        auto element = [&]() noexcept {
            node = kNoNode;
            if (f->node == kNoNode || f->index > nodes[f->node].last_index) return;
            for (std::size_t c = nodes[f->node].first_child, end = c + nodes[f->node].child_count; c < end; ++c)
                if (nodes[c].index == f->index) node = c;
        };

    value:
        if (node != kNoNode) at[node] = k;  // a later duplicate replaces it
        switch (ch(k)) {
            case '{':
                if (depth == kDepth) return false;
                open(true);
                if (ch(++k) == '}') goto list_end;
                goto name;
            case '[':
                if (depth == kDepth) return false;
                open(false);
                if (ch(++k) == ']') goto list_end;
                element();
                goto value;
            case '"':
                break;
            case 't':
                if (!literal(k, "true")) return false;
                break;
            case 'f':
                if (!literal(k, "false")) return false;
                break;
            case 'n':
                if (!literal(k, "null")) return false;
                break;
            default:
                if (!number(text_ + index_[k])) return false;
        }
        ++k;
    after_value:
        if (ch(k) == ',') {
            ++k;
            if (f->object) goto name;
            ++f->index;
            element();
            goto value;
        }
        if (ch(k) != (f->object ? '}' : ']')) return false;
    list_end:
        ++k;
        if (--depth != 0) {
            f = &frames[depth - 1];
            goto after_value;
        }
        if (k != n) return false;
        // A node found inside an earlier occurrence of its parent's name is not there.
        for (std::size_t i = 1; i < p.nodes.size(); ++i) {
            const std::size_t parent = at[nodes[i].parent];
            if (parent == kNone || at[i] < parent) at[i] = kNone;
        }
        return true;

    name:
        if (ch(k) != '"' || ch(k + 1) != ':') return false;
        node = f->node == kNoNode ? kNoNode : p.child_named(nodes[f->node], key(k));
        k += 2;
        goto value;
    }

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

    static constexpr std::size_t kNone = kNoValue;
    static constexpr std::size_t kNoNode = FilterProgram::kNoNode;
    const char* text_;
    const std::uint32_t* index_;
};

// A number read() vouched for against a scalar of the filter: an integer is a signed 64-bit
// one, a number with a fraction a double, as the full parse reads them.
bool number_equal(const char* p, const FilterProgram::Value& v) noexcept {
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

}  // namespace

struct EventMatcher::Impl {
    static constexpr std::size_t kNone = kNoValue;

    dom::parser parser;
    bool allocated = false;
    // Per node of the program: the index of the event's value there (kNone: none).
    std::vector<std::size_t> at;
    // For the structural reading: the event copied with the padding the first stage reads
    // past its end.
    std::unique_ptr<char[]> text;
    std::size_t text_capacity = 0;

    // Walks each object (or array) the paths go through once, filling `at`.
    void resolve(const FilterProgram& p, const Tape& t) {
        const std::size_t n = p.nodes.size();
        if (at.size() < n) at.resize(n);
        std::size_t* values = at.data();
        values[0] = Tape::kRoot;
        // Parents come before their children: each slot is cleared by its parent's turn
        // before anything reads it.
        for (std::size_t i = 0; i < n; ++i) {
            const FilterProgram::Node& node = p.nodes[i];
            if (node.child_count == 0) continue;
            const std::size_t first = node.first_child, last = first + node.child_count;
            for (std::size_t c = first; c < last; ++c) values[c] = kNone;
            const std::size_t v = values[i];
            if (v == kNone) continue;
            switch (t.type(v)) {
                case '{':
                    for (std::size_t k = v + 1, end = t.close(v); k < end; k = t.after(k + 1))
                        if (const std::size_t c = p.child_named(node, t.string(k)); c != FilterProgram::kNoNode)
                            values[c] = k + 1;  // a later duplicate replaces it
                    break;
                case '[': {
                    std::uint64_t index = 0;
                    for (std::size_t k = v + 1, end = t.close(v); k < end; k = t.after(k)) {
                        for (std::size_t c = first; c < last; ++c)
                            if (p.nodes[c].index == index) values[c] = k;
                        if (index++ == node.last_index) break;
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }

    [[gnu::always_inline]] static bool equal(const FilterProgram& p, const Tape& t, std::size_t i,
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
                return type == '"' && Tape::same_text(t.string(i), std::string_view(p.names).substr(v.offset, v.size));
            case K::Tree:
                return tape_equal(t, i, p.trees[v.offset]);
        }
        return false;
    }

    [[gnu::always_inline]] static bool equal(const FilterProgram& p, const Structure& s, std::size_t i,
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
                return v.kind == K::String && Tape::same_text(s.string(i), {p.names.data() + v.offset, v.size});
            case '{':
            case '[':
                return false;  // the program holds no list values (structural)
            default:
                return number_equal(s.scalar(i), v);
        }
    }

    template <class Doc>
    bool run(const FilterProgram& p, const Doc& d) const noexcept {
        std::size_t pc = p.entry;
        while (pc < p.tests.size()) {
            const FilterProgram::Test& test = p.tests[pc];
            const std::size_t v = at[test.node];
            pc = v != kNone && equal(p, d, v, p.values[test.value]) ? test.on_true : test.on_false;
        }
        return pc == FilterProgram::kTrue;
    }

    // The answer from the structural reading, or nothing when it does not vouch for the event.
    std::optional<bool> match_simple(std::string_view raw, const FilterProgram& p) {
        const std::size_t size = raw.size();
        // The first stage may only be given documents smaller than the parser's capacity.
        if (!p.structural || size >= parser.capacity()) return std::nullopt;
        if (std::memchr(raw.data(), '\\', size) != nullptr) return std::nullopt;
        if (text_capacity < parser.capacity()) {
            text.reset(new char[parser.capacity() + simdjson::SIMDJSON_PADDING]());
            text_capacity = parser.capacity();
        }
        std::memcpy(text.get(), raw.data(), size);
        std::memset(text.get() + size, 0, 16);  // ends any scalar or literal cut off by the end
        auto& stages = *parser.implementation;
        if (stages.stage1(reinterpret_cast<const std::uint8_t*>(text.get()), size, simdjson::stage1_mode::regular) !=
            simdjson::SUCCESS)
            return std::nullopt;
        if (at.size() < p.nodes.size()) at.resize(p.nodes.size());
        // The first stage leaves room for these two (its index holds more entries than the
        // document has bytes), and writes the same itself.
        const std::uint32_t n = stages.n_structural_indexes;
        stages.structural_indexes[n] = stages.structural_indexes[n + 1] = static_cast<std::uint32_t>(size);
        Structure s(text.get(), stages.structural_indexes.get());
        if (!s.read(n, p, at.data())) return std::nullopt;
        return run(p, s);
    }
};

EventMatcher::EventMatcher() = default;
EventMatcher::~EventMatcher() = default;

bool EventMatcher::matches(std::string_view raw, const Filter& filter) noexcept {
    if (raw.empty()) return false;  // not a JSON document (and may carry no buffer at all)
    try {
        if (!impl_) impl_ = std::make_unique<Impl>();
        if (!impl_->allocated) {
            // Depth is fixed here and kept when the parser grows for a larger document. The
            // parser counts one level more than the value-tree reader for the same nesting.
            if (impl_->parser.allocate(4096, json::kMaxDepth + 1) != simdjson::SUCCESS) return false;
            impl_->allocated = true;
        }
        std::shared_ptr<const FilterProgram> own;
        const FilterProgram* program = filter.program_.get();
        if (program == nullptr) {
            own = FilterProgram::compile(filter);
            program = own.get();
        }
        if (const auto simple = impl_->match_simple(raw, *program)) return *simple;
        bool result = false;
        auto parsed = impl_->parser.parse(raw.data(), raw.size(), /*realloc_if_needed=*/true);
        switch (parsed.error()) {
            case simdjson::SUCCESS: {
                const Tape tape(impl_->parser.doc);
                impl_->resolve(*program, tape);
                result = impl_->run(*program, tape);
                break;
            }
            case simdjson::DEPTH_ERROR:
            case simdjson::CAPACITY:
            case simdjson::MEMALLOC:
                result = false;
                break;
            default: {
                // simdjson refuses a few documents the value-tree reader accepts (integers
                // beyond 64 bits, which are doubles here); let that reader decide.
                auto doc = json::parse(raw);
                result = doc && filter.matches_unchecked(*doc);
            }
        }
        if (impl_->parser.capacity() > kKeepCapacity) impl_.reset();
        return result;
    } catch (...) {
        impl_.reset();
        return false;
    }
}

bool event_matches_filter(std::string_view raw, const Filter& filter) noexcept {
    thread_local EventMatcher matcher;
    return matcher.matches(raw, filter);
}

}  // namespace kiv::consumer
