#pragma once
// Consumer filters: a small JSON query an event must satisfy to be returned by a poll.
//   {"$and": [F...]}  {"$or": [F...]}  {"$not": F}
//   {"$eq": {"path": P, "value": V}} or {"$eq": [P, V]}  and the bare {"path": P, "value": V}
// Paths are dot-separated member names and decimal array indexes; equality is exact
// (1 and 1.0 differ). Matching never fails; see EventMatcher for when it allocates.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace kiv::consumer {

inline constexpr std::string_view kFilterNoVariant = "data did not match any variant of untagged enum Filter";

struct EqCondition {
    std::string path;
    json::Json value;
};

class FilterProgram;

class Filter {
public:
    enum class Kind : std::uint8_t { And, Or, Not, Eq, EqWrapped };

    // Reads a parsed document. Fails with kFilterNoVariant when it matches none of the
    // forms at any depth, or "recursion limit exceeded" when it nests deeper than
    // json::kMaxDepth.
    static std::expected<Filter, std::string> from_json(const json::Json& doc);
    // Reads filter text completely (only white space may follow), nesting bounded;
    // a syntax fault carries the JSON reader's message.
    static std::expected<Filter, std::string> parse(std::string_view text);

    // An event nested deeper than json::kMaxDepth matches nothing.
    bool matches(const json::Json& event) const noexcept;

    Kind kind() const noexcept { return kind_; }
    // And/Or: the members; Not: exactly one.
    const std::vector<Filter>& children() const noexcept { return children_; }
    // Eq/EqWrapped.
    const EqCondition& condition() const noexcept { return cond_; }

private:
    friend class FilterReader;
    friend class EventMatcher;
    Filter() = default;
    bool matches_unchecked(const json::Json& event) const noexcept;

    Kind kind_ = Kind::And;
    std::vector<Filter> children_;
    EqCondition cond_;
    // The form EventMatcher runs, made once when a whole filter is read (a member of another
    // filter has none and is compiled for each call).
    std::shared_ptr<const FilterProgram> program_;
};

// The value at `path` inside `v`, or nullptr. The empty path is `v` itself.
const json::Json* json_path_get(const json::Json& v, std::string_view path) noexcept;

// Matches raw event bytes against a filter. Keeps its reader's buffers between calls, so
// once warm it allocates nothing per event. One instance per thread.
class EventMatcher {
public:
    EventMatcher();
    ~EventMatcher();
    EventMatcher(const EventMatcher&) = delete;
    EventMatcher& operator=(const EventMatcher&) = delete;

    // Bytes that are not one complete JSON document (only white space may follow), or
    // that nest deeper than json::kMaxDepth, never match. A filter taken from another's
    // children() is compiled for each call, so it allocates.
    bool matches(std::string_view raw, const Filter& filter) noexcept;

    // The same answer through the full parse alone: the event read into a value tree and
    // matched there, allocating per event. matches() falls back to it for events it cannot
    // read in place, and takes it for every event in a build without the in-place readings
    // (they are built only with the simdjson release they were written for).
    static bool matches_full_parse(std::string_view raw, const Filter& filter) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The same through this thread's own EventMatcher.
bool event_matches_filter(std::string_view raw, const Filter& filter) noexcept;

}  // namespace kiv::consumer
