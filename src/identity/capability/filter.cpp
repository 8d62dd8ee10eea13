/*
 * Decides whether a node's announced set meets a filter, how well it scores, and whether its scope
 * lets a query see it. CapabilityRequirement::score runs the filter first and adds preferences
 * only for a node that passes. Visibility is a separate path: scope_from_tags condenses the tags
 * into a scope, which matches_scope then compares with the query's filter. Nothing here keeps
 * state between calls.
 */
#include "identity/capability/filter.hpp"

#include <algorithm>

namespace kiv::capability {

namespace {

bool has_text(const std::vector<std::string>& list, std::string_view s) noexcept {
    return std::find(list.begin(), list.end(), s) != list.end();
}

template <class T>
bool contains(std::span<const T> list, std::string_view s) noexcept {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// Conditions are joined by "and", and the first that fails ends the check. A default filter
// accepts any set.
bool CapabilityFilter::matches(const CapabilitySet& set) const noexcept {
    for (const auto& tag : require_tags)
        if (!has_text(set.tags, tag)) return false;
    if (!require_models.empty()) {
        // One served model from the list is enough; the later context and modality checks may be
        // met by a different model.
        const bool any = std::any_of(set.models.begin(), set.models.end(),
                                     [&](const ModelCapability& m) { return has_text(require_models, m.model_id); });
        if (!any) return false;
    }
    if (!require_tools.empty()) {
        const bool any = std::any_of(set.tools.begin(), set.tools.end(),
                                     [&](const ToolCapability& t) { return has_text(require_tools, t.tool_id); });
        if (!any) return false;
    }
    const auto& hw = set.hardware;
    if (min_memory_mb && hw.memory_mb < *min_memory_mb) return false;
    if (require_gpu && !hw.gpu) return false;
    // Only the primary GPU is compared, so a matching vendor among the additional GPUs does not
    // help.
    if (gpu_vendor && (!hw.gpu || hw.gpu->vendor != *gpu_vendor)) return false;
    // Two GPUs of 16384 pass a minimum of 32768, though neither reaches it alone.
    if (min_vram_mb && hw.total_vram_mb() < *min_vram_mb) return false;
    if (min_context_length) {
        // With no models this is false, so even a minimum of 0 requires one.
        const bool any = std::any_of(set.models.begin(), set.models.end(), [&](const ModelCapability& m) {
            return m.context_length >= *min_context_length;
        });
        if (!any) return false;
    }
    for (Modality wanted : require_modalities) {
        const bool any = std::any_of(set.models.begin(), set.models.end(), [&](const ModelCapability& m) {
            return std::find(m.modalities.begin(), m.modalities.end(), wanted) != m.modalities.end();
        });
        if (!any) return false;
    }
    return true;
}

float CapabilityRequirement::score(const CapabilitySet& set) const noexcept {
    if (!filter.matches(set)) return 0.0f;
    float s = 1.0f;
    // The term stops growing at 262144 MB: 131072 with weight 0.5 adds 0.25.
    if (prefer_more_memory > 0.0f)
        s = s + prefer_more_memory * std::min(static_cast<float>(set.hardware.memory_mb) / 262144.0f, 1.0f);
    if (prefer_more_vram > 0.0f)
        s = s + prefer_more_vram * std::min(static_cast<float>(set.hardware.total_vram_mb()) / 81920.0f, 1.0f);
    if (prefer_faster_inference > 0.0f && !set.models.empty()) {
        std::uint32_t fastest = 0;
        for (const auto& m : set.models) fastest = std::max(fastest, m.tokens_per_sec);
        s = s + prefer_faster_inference * std::min(static_cast<float>(fastest) / 1000.0f, 1.0f);
    }
    if (prefer_loaded_models > 0.0f && !set.models.empty()) {
        const auto loaded = std::count_if(set.models.begin(), set.models.end(),
                                          [](const ModelCapability& m) { return m.loaded; });
        // Adds the loaded share, so 1 of 4 with weight 2 adds 0.5. The check for empty models
        // avoids 0/0.
        s = s + prefer_loaded_models * (static_cast<float>(loaded) / static_cast<float>(set.models.size()));
    }
    return s;
}

CapabilityScope scope_from_tags(std::span<const std::string> tags) {
    CapabilityScope scope;
    bool subnet_local = false;
    for (const auto& tag : tags) {
        const std::string_view t(tag);
        // The size checks below skip a bare prefix, so "scope:tenant:" names no tenant while
        // "scope:tenant:a" gives "a".
        if (t == kScopeSubnetLocalTag) subnet_local = true;
        else if (t.size() > kScopeTenantPrefix.size() && t.starts_with(kScopeTenantPrefix))
            scope.tenants.emplace_back(t.substr(kScopeTenantPrefix.size()));
        else if (t.size() > kScopeRegionPrefix.size() && t.starts_with(kScopeRegionPrefix))
            scope.regions.emplace_back(t.substr(kScopeRegionPrefix.size()));
    }
    using K = CapabilityScope::Kind;
    // Decided after the loop so that subnet-local wins wherever its tag stands. Clearing the lists
    // keeps them empty for kinds that do not use them.
    if (subnet_local) {
        scope.kind = K::SubnetLocal;
        scope.tenants.clear();
        scope.regions.clear();
    } else if (!scope.tenants.empty() && !scope.regions.empty()) {
        scope.kind = K::TenantsAndRegions;
    } else if (!scope.tenants.empty()) {
        scope.kind = K::Tenants;
    } else if (!scope.regions.empty()) {
        scope.kind = K::Regions;
    }
    return scope;
}

bool matches_scope(const CapabilityScope& scope, const ScopeFilter& filter, bool same_subnet) noexcept {
    using F = ScopeFilter::Kind;
    using S = CapabilityScope::Kind;
    // Scope is ignored here: even a global node is hidden when it is on another subnet.
    if (filter.kind == F::SameSubnet) return same_subnet;
    if (scope.kind == S::SubnetLocal) return false;
    switch (filter.kind) {
        case F::Any: return true;
        case F::GlobalOnly: return scope.kind == S::Global;
        case F::Tenant:
        case F::Tenants: {
            // Global nodes pass any tenant filter. A TenantsAndRegions node is judged by its
            // tenants alone here, and by its regions alone below.
            if (scope.kind == S::Global) return true;
            if (scope.kind == S::Regions) return false;
            if (filter.kind == F::Tenant) return has_text(scope.tenants, filter.one);
            return std::any_of(scope.tenants.begin(), scope.tenants.end(),
                               [&](const std::string& t) { return contains(filter.many, t); });
        }
        case F::Region:
        case F::Regions: {
            if (scope.kind == S::Global) return true;
            if (scope.kind == S::Tenants) return false;
            if (filter.kind == F::Region) return has_text(scope.regions, filter.one);
            return std::any_of(scope.regions.begin(), scope.regions.end(),
                               [&](const std::string& r) { return contains(filter.many, r); });
        }
        // Already answered above; listed to keep the switch complete.
        case F::SameSubnet: break;
    }
    return false;
}

}  // namespace kiv::capability
