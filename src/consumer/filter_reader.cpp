// Reading a filter from its JSON form, and compiling it once for matching raw events.
#include <new>
#include <optional>

#include "consumer/filter.hpp"
#include "consumer/filter_program.hpp"

namespace kiv::consumer {

using json::Json;

// The forms are tried in a fixed order: $and, $or, $not, $eq, then a bare path and value. A form
// that does not read falls through to the next instead of failing the document, and members the
// chosen form does not use are ignored: {"$and": 5, "path": "a", "value": 1} reads as an EqWrapped
// leaf.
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
    // One unreadable element gives up the whole list, with the children already read: in {"$and":
    // [x, 5]} the 5 is not an object, so read() goes on to $or. An empty array succeeds and has no
    // children.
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
        // The value may be any JSON, null included, but it has to be present. The string check on
        // path keeps get_ref below from throwing.
        if (path == obj.end() || value == obj.end() || !path->is_string()) return std::nullopt;
        return EqCondition{path->get_ref<const std::string&>(), *value};
    }

    // Takes {"path": "a.b", "value": 1} or the pair ["a.b", 1]; an array of another length is
    // refused.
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

std::expected<Filter, std::string> Filter::from_json(const Json& doc) {
    try {
        // Measured before reading, because read() recurses once per nested filter. A depth equal
        // to kMaxDepth still passes.
        if (json::depth(doc) > json::kMaxDepth) return std::unexpected(std::string("recursion limit exceeded"));
        if (auto f = FilterReader::read(doc)) {
            // Only the root gets a program here: read() builds the nested filters without
            // compiling them.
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

}  // namespace kiv::consumer
