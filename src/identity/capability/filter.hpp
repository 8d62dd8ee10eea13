#pragma once
// Selecting nodes by what they announce: yes/no filters, scored requirements, and the
// visibility scopes that nodes claim through their reserved "scope:" tags.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity/capability/capability.hpp"

namespace kiv::capability {

// An empty list, an absent value or false sets no condition.
struct CapabilityFilter {
    std::vector<std::string> require_tags;    // every one present
    std::vector<std::string> require_models;  // at least one served
    std::vector<std::string> require_tools;   // at least one offered
    std::optional<std::uint32_t> min_memory_mb;
    bool require_gpu = false;                 // a primary GPU
    std::optional<GpuVendor> gpu_vendor;      // of the primary GPU
    std::optional<std::uint32_t> min_vram_mb; // all GPUs together
    std::optional<std::uint32_t> min_context_length;
    std::vector<Modality> require_modalities; // each handled by some model
    bool operator==(const CapabilityFilter&) const = default;

    bool matches(const CapabilitySet& set) const noexcept;
};

struct CapabilityRequirement {
    CapabilityFilter filter;
    // Weights count only when greater than 0 (zero, negative and NaN add nothing).
    float prefer_more_memory = 0.0f;
    float prefer_more_vram = 0.0f;
    float prefer_faster_inference = 0.0f;
    float prefer_loaded_models = 0.0f;

    // 0 when the filter fails, otherwise 1 plus the weighted terms (each term at most its weight).
    float score(const CapabilitySet& set) const noexcept;
};

// The visibility a node claims through its tags.
struct CapabilityScope {
    enum class Kind : std::uint8_t { Global, SubnetLocal, Tenants, Regions, TenantsAndRegions };
    Kind kind = Kind::Global;
    std::vector<std::string> tenants;  // Tenants, TenantsAndRegions
    std::vector<std::string> regions;  // Regions, TenantsAndRegions
    bool operator==(const CapabilityScope&) const = default;
};

inline constexpr std::string_view kScopeSubnetLocalTag = "scope:subnet-local";
inline constexpr std::string_view kScopeTenantPrefix = "scope:tenant:";
inline constexpr std::string_view kScopeRegionPrefix = "scope:region:";

CapabilityScope scope_from_tags(std::span<const std::string> tags);

// What a query may see. It borrows its texts from the caller for the duration of one query.
struct ScopeFilter {
    enum class Kind : std::uint8_t { Any, GlobalOnly, SameSubnet, Tenant, Tenants, Region, Regions };
    Kind kind = Kind::Any;
    std::string_view one;                    // Tenant, Region
    std::span<const std::string_view> many;  // Tenants, Regions

    static ScopeFilter any() noexcept { return {Kind::Any, {}, {}}; }
    static ScopeFilter global_only() noexcept { return {Kind::GlobalOnly, {}, {}}; }
    static ScopeFilter same_subnet() noexcept { return {Kind::SameSubnet, {}, {}}; }
    static ScopeFilter tenant(std::string_view t) noexcept { return {Kind::Tenant, t, {}}; }
    static ScopeFilter tenants(std::span<const std::string_view> ts) noexcept { return {Kind::Tenants, {}, ts}; }
    static ScopeFilter region(std::string_view r) noexcept { return {Kind::Region, r, {}}; }
    static ScopeFilter regions(std::span<const std::string_view> rs) noexcept { return {Kind::Regions, {}, rs}; }
};

// Whether a query with `filter` may see a node of `scope`.
bool matches_scope(const CapabilityScope& scope, const ScopeFilter& filter, bool same_subnet) noexcept;

// The same-subnet flag is asked of `same_subnet()` only when the filter is SameSubnet or the
// node is subnet-local; otherwise it is false.
template <class SameSubnet>
bool scope_visible(const CapabilityScope& scope, const ScopeFilter& filter, SameSubnet&& same_subnet) {
    const bool flag = (filter.kind == ScopeFilter::Kind::SameSubnet || scope.kind == CapabilityScope::Kind::SubnetLocal)
                          ? static_cast<bool>(same_subnet())
                          : false;
    return matches_scope(scope, filter, flag);
}

// One candidate of a scoped best-node search: its score, or none when the requirement's
// filter fails or the scope hides the node.
template <class SameSubnet>
std::optional<float> scoped_score(const CapabilityRequirement& req, const CapabilitySet& set, const ScopeFilter& filter,
                                  SameSubnet&& same_subnet) {
    if (!req.filter.matches(set)) return std::nullopt;
    if (!scope_visible(scope_from_tags(set.tags), filter, std::forward<SameSubnet>(same_subnet))) return std::nullopt;
    return req.score(set);
}

}  // namespace kiv::capability
