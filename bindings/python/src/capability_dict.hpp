#pragma once
// Capability sets, filters and scopes given as Python dicts. Every key is optional and None
// counts as absent; keys are read in a fixed order and the first value that cannot be read
// raises and ends the conversion, so nothing reaches the node on a failure.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding.hpp"
#include "identity/capability/capability.hpp"
#include "identity/capability/filter.hpp"

namespace kiv::py {

// The callers have checked that `dict` is a dict (or a subclass). None with the Python
// exception set on a failure.
std::optional<capability::CapabilitySet> capability_set_from_py(PyObject* dict);
std::optional<capability::CapabilityFilter> capability_filter_from_py(PyObject* dict);

// A scope filter with the texts it refers to.
class PyScope {
public:
    capability::ScopeFilter::Kind kind = capability::ScopeFilter::Kind::Any;
    std::string one;                // Tenant, Region
    std::vector<std::string> many;  // Tenants, Regions

    // Borrows from this object; rebuilt on each call, so copies stay valid.
    capability::ScopeFilter filter() const;

private:
    mutable std::vector<std::string_view> views_;
};
std::optional<PyScope> scope_filter_from_py(PyObject* dict);

// Host spellings: ASCII letters folded, compared exactly; anything else is Unknown, and an
// unrecognised modality is Text.
capability::GpuVendor parse_gpu_vendor(std::string_view text) noexcept;
capability::Modality parse_modality(std::string_view text) noexcept;

}  // namespace kiv::py
