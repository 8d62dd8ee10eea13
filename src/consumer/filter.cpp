#include "consumer/filter.hpp"

#include <new>
#include <optional>

#include <simdjson.h>

#include "consumer/stream_id.hpp"

namespace kiv::consumer {

using json::Json;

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

std::expected<Filter, std::string> Filter::from_json(const Json& doc) {
    try {
        if (json::depth(doc) > json::kMaxDepth) return std::unexpected(std::string("recursion limit exceeded"));
        if (auto f = FilterReader::read(doc)) return std::move(*f);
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

// ---------------------------------------------------------------------------------------
// Matching a value tree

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

namespace dom = simdjson::dom;

// Parsed documents larger than this give their buffers back after the call.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;

// Duplicate member names: the last occurrence wins, as in the value-tree reader.
bool dom_member(dom::object obj, std::string_view name, dom::element& out) noexcept {
    bool found = false;
    for (dom::key_value_pair field : obj) {
        if (field.key == name) {
            out = field.value;
            found = true;
        }
    }
    return found;
}

bool dom_path_get(dom::element v, std::string_view path, dom::element& out) noexcept {
    out = v;
    if (path.empty()) return true;
    return for_each_segment(path, [&](std::string_view seg) {
        switch (out.type()) {
            case dom::element_type::OBJECT:
                return dom_member(out.get_object().value_unsafe(), seg, out);
            case dom::element_type::ARRAY: {
                auto idx = parse_unsigned(seg);
                if (!idx) return false;
                dom::array arr = out.get_array().value_unsafe();
                std::uint64_t i = 0;
                for (dom::element x : arr) {
                    if (i++ == *idx) {
                        out = x;
                        return true;
                    }
                }
                return false;
            }
            default:
                return false;
        }
    });
}

bool dom_equal(dom::element e, const Json& j) noexcept {
    using T = Json::value_t;
    using E = dom::element_type;
    const E et = e.type();
    switch (j.type()) {
        case T::null:
            return et == E::NULL_VALUE;
        case T::boolean:
            return et == E::BOOL && e.get_bool().value_unsafe() == *j.get_ptr<const Json::boolean_t*>();
        case T::number_unsigned: {
            const std::uint64_t u = *j.get_ptr<const Json::number_unsigned_t*>();
            if (et == E::UINT64) return e.get_uint64().value_unsafe() == u;
            if (et == E::INT64) {
                const std::int64_t s = e.get_int64().value_unsafe();
                return s >= 0 && static_cast<std::uint64_t>(s) == u;
            }
            return false;
        }
        case T::number_integer: {
            const std::int64_t s = *j.get_ptr<const Json::number_integer_t*>();
            if (et == E::INT64) return e.get_int64().value_unsafe() == s;
            if (et == E::UINT64) return s >= 0 && e.get_uint64().value_unsafe() == static_cast<std::uint64_t>(s);
            return false;
        }
        case T::number_float:
            return et == E::DOUBLE && e.get_double().value_unsafe() == *j.get_ptr<const Json::number_float_t*>();
        case T::string:
            return et == E::STRING && e.get_string().value_unsafe() == *j.get_ptr<const Json::string_t*>();
        case T::array: {
            if (et != E::ARRAY) return false;
            std::size_t i = 0;
            const dom::array arr = e.get_array().value_unsafe();
            for (dom::element x : arr) {
                if (i >= j.size() || !dom_equal(x, j[i])) return false;
                ++i;
            }
            return i == j.size();
        }
        case T::object: {
            if (et != E::OBJECT) return false;
            dom::object obj = e.get_object().value_unsafe();
            // Same member names: every name of the event is in the condition, and every
            // name of the condition is in the event (compared at its last occurrence).
            for (dom::key_value_pair field : obj)
                if (j.find(field.key) == j.end()) return false;
            for (auto it = j.begin(); it != j.end(); ++it) {
                dom::element member;
                if (!dom_member(obj, it.key(), member) || !dom_equal(member, *it)) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

bool dom_matches(const Filter& f, dom::element v) noexcept {
    switch (f.kind()) {
        case Filter::Kind::And:
            if (f.children().empty()) return false;
            for (const Filter& c : f.children())
                if (!dom_matches(c, v)) return false;
            return true;
        case Filter::Kind::Or:
            for (const Filter& c : f.children())
                if (dom_matches(c, v)) return true;
            return false;
        case Filter::Kind::Not:
            return !dom_matches(f.children().front(), v);
        case Filter::Kind::Eq:
        case Filter::Kind::EqWrapped: {
            dom::element x;
            return dom_path_get(v, f.condition().path, x) && dom_equal(x, f.condition().value);
        }
    }
    return false;
}

}  // namespace

struct EventMatcher::Impl {
    dom::parser parser;
    bool allocated = false;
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
        bool result = false;
        auto parsed = impl_->parser.parse(raw.data(), raw.size(), /*realloc_if_needed=*/true);
        switch (parsed.error()) {
            case simdjson::SUCCESS:
                result = dom_matches(filter, parsed.value_unsafe());
                break;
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
