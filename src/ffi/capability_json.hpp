#pragma once
// The hosts' capability texts: what a node offers (a capability set), a query over offers (a
// filter), a filter with preference weights (a requirement) and a visibility restriction (a
// scope). One reader serves the announcement, the queries and channel registration. A text is
// taken whole or refused whole; the conversions applied while reading never fail.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/capability/capability.hpp"
#include "identity/capability/filter.hpp"
#include "identity/capability/strict_json.hpp"

namespace kiv::ffi {

// Arrays and objects may nest this deep, the root counting as the first level.
inline constexpr std::size_t kCapabilityJsonDepth = 127;

// Each reader takes one UTF-8 text: an object (or an array of the values in key order), nothing
// but white space after it. None: the text breaks a rule (the C entries' KIV_ERR_INVALID).
std::optional<capability::CapabilitySet> read_capability_set(std::string_view text);
std::optional<capability::CapabilityFilter> read_capability_filter(std::string_view text);
std::optional<capability::CapabilityRequirement> read_capability_requirement(std::string_view text);

// A filter inside a larger text (a channel registration's publish_caps and subscribe_caps): the
// same rules as a nested filter. False: the value breaks a rule.
bool read_capability_filter_value(capability::StrictDocument::Value v, capability::CapabilityFilter& out);

// A scope restriction that owns its texts; with_scope_filter lends it to one query.
struct ScopeFilterOwned {
    capability::ScopeFilter::Kind kind = capability::ScopeFilter::Kind::Any;
    std::string one;                // Tenant, Region
    std::vector<std::string> many;  // Tenants, Regions
};
std::optional<ScopeFilterOwned> read_scope_filter(std::string_view text);

template <class Query>
decltype(auto) with_scope_filter(const ScopeFilterOwned& owned, Query&& query) {
    const std::vector<std::string_view> views(owned.many.begin(), owned.many.end());
    return query(capability::ScopeFilter{owned.kind, owned.one, views});
}

// The name normalisations (shared with the Python module): ASCII letters folded to lower case,
// nothing trimmed, then compared exactly. An unknown vendor is Unknown; an unknown modality is none.
capability::GpuVendor parse_gpu_vendor_cap(std::string_view text);
std::optional<capability::Modality> parse_modality_cap(std::string_view text);
capability::AcceleratorType parse_accelerator_cap(std::string_view text);

}  // namespace kiv::ffi
