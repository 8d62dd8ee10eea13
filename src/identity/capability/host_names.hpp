#pragma once
// Vendor, modality and accelerator names as hosts write them ("NVIDIA", "tool-use"): the
// ASCII letters are folded to lower case (nothing else changes, no trimming) and the result is
// compared exactly with the known spellings.
#include <optional>
#include <string_view>

#include "identity/capability/capability.hpp"

namespace kiv::capability {

// Unknown for every other text, the empty one included.
GpuVendor gpu_vendor_from_host_name(std::string_view text) noexcept;
// None for every other text; "tooluse", "tool-use" and "tool_use" all name ToolUse.
std::optional<Modality> modality_from_host_name(std::string_view text) noexcept;
// Unknown for every other text.
AcceleratorType accelerator_type_from_host_name(std::string_view text) noexcept;

}  // namespace kiv::capability
