#pragma once
// Reading the hosts' JSON records: a record is an object keyed by field name (unknown keys
// skipped) or an array of its values in field order, which may end early only where the caller
// allows it. Field values are handed to a callback, which decides what null means for each.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "identity/capability/strict_json.hpp"

namespace kiv::ffi {

using JsonValue = capability::StrictDocument::Value;
using JsonKind = capability::StrictDocument::Kind;

// Calls read_field(index, value) for every known field present, in text order; false when the
// value is neither an object nor an array, when an array holds fewer than `min_array` or more
// than fields.size() values, or when read_field returns false. A repeated key never reaches
// here: the document reader refuses it.
template <class F>
bool read_record(JsonValue v, std::span<const std::string_view> fields, std::size_t min_array, F&& read_field) {
    if (v.kind() == JsonKind::Object) {
        for (JsonValue m = v.first(); m.valid(); m = m.next()) {
            std::size_t idx = 0;
            while (idx < fields.size() && fields[idx] != m.key()) ++idx;
            if (idx < fields.size() && !read_field(idx, m)) return false;
        }
        return true;
    }
    if (v.kind() == JsonKind::Array) {
        if (v.size() < min_array || v.size() > fields.size()) return false;
        std::size_t idx = 0;
        for (JsonValue e = v.first(); e.valid(); e = e.next(), ++idx)
            if (!read_field(idx, e)) return false;
        return true;
    }
    return false;
}

// A JSON integer without sign, fraction or exponent that is at most `max`.
inline std::optional<std::uint64_t> json_uint(JsonValue v, std::uint64_t max) noexcept {
    if (v.kind() != JsonKind::Unsigned || v.as_unsigned() > max) return std::nullopt;
    return v.as_unsigned();
}

}  // namespace kiv::ffi
