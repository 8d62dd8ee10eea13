// Matching a filter against an event already read into a value tree: the rules themselves, which
// every faster reading of raw events must agree with.
#include "consumer/filter.hpp"

#include "consumer/filter_text.hpp"
#include "consumer/stream_id.hpp"

namespace kiv::consumer {

using json::Json;

const Json* json_path_get(const Json& v, std::string_view path) noexcept {
    if (path.empty()) return &v;
    const Json* cur = &v;
    // Returning false from the callback stops the walk and makes the whole path lead nowhere.
    const bool found = for_each_segment(path, [&](std::string_view seg) {
        if (cur->is_object()) {
            auto it = cur->find(seg);
            if (it == cur->end()) return false;
            cur = &*it;
            return true;
        }
        // The value reached decides how a segment is read: "1" is a member name in an object and
        // an index in an array. In {"a":[5,7]}, a.1 gives 7 and a.2 gives nullptr.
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
            // An empty And matches nothing, just like an empty Or, so a Not around either matches.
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
            // A path that leads nowhere differs from a JSON null found there: it fails even a
            // comparison with null.
            return x != nullptr && json::exact_equal(*x, cond_.value);
        }
    }
    return false;
}

bool Filter::matches(const Json& event) const noexcept {
    // Checked once for the whole event, since matches_unchecked calls itself for each member.
    if (json::depth(event) > json::kMaxDepth) return false;
    return matches_unchecked(event);
}

}  // namespace kiv::consumer
