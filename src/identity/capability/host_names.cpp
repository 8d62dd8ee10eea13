/*
 * Maps a host's spelling of a GPU vendor, modality or accelerator to its enum value. The three
 * public functions pass their text and a constant table to lookup, which returns the first entry
 * that folded_equals accepts, and they differ only in how they report a miss.
 */
#include "identity/capability/host_names.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kiv::capability {

namespace {

// Whether `text` with its ASCII letters lowered equals `lower` (already lower case).
bool folded_equals(std::string_view text, std::string_view lower) noexcept {
    // Must come first: std::equal gets no end for lower and would read past a shorter one.
    if (text.size() != lower.size()) return false;
    return std::equal(text.begin(), text.end(), lower.begin(), [](char c, char l) {
        // 'N' (78) becomes 78 - 65 + 97 = 110, 'n'; the result does not depend on the locale.
        const char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return folded == l;
    });
}

template <class E, std::size_t N>
std::optional<E> lookup(std::string_view text, const std::array<std::pair<std::string_view, E>, N>& table) noexcept {
    for (const auto& [spelling, value] : table)
        if (folded_equals(text, spelling)) return value;
    return std::nullopt;
}

// Spellings must be lower case, since only the host's text is folded. The array size must equal
// the number of rows: a larger one leaves an empty spelling that matches empty text.
constexpr std::array<std::pair<std::string_view, GpuVendor>, 5> kVendors{{
    {"nvidia", GpuVendor::Nvidia},
    {"amd", GpuVendor::Amd},
    {"intel", GpuVendor::Intel},
    {"apple", GpuVendor::Apple},
    {"qualcomm", GpuVendor::Qualcomm},
}};

constexpr std::array<std::pair<std::string_view, Modality>, 9> kModalities{{
    {"text", Modality::Text},
    {"image", Modality::Image},
    {"audio", Modality::Audio},
    {"video", Modality::Video},
    {"code", Modality::Code},
    {"embedding", Modality::Embedding},
    {"tooluse", Modality::ToolUse},
    {"tool-use", Modality::ToolUse},
    {"tool_use", Modality::ToolUse},
}};

constexpr std::array<std::pair<std::string_view, AcceleratorType>, 5> kAccelerators{{
    {"tpu", AcceleratorType::Tpu},
    {"npu", AcceleratorType::Npu},
    {"fpga", AcceleratorType::Fpga},
    {"asic", AcceleratorType::Asic},
    {"dsp", AcceleratorType::Dsp},
}};

}  // namespace

GpuVendor gpu_vendor_from_host_name(std::string_view text) noexcept {
    return lookup(text, kVendors).value_or(GpuVendor::Unknown);
}

std::optional<Modality> modality_from_host_name(std::string_view text) noexcept { return lookup(text, kModalities); }

AcceleratorType accelerator_type_from_host_name(std::string_view text) noexcept {
    return lookup(text, kAccelerators).value_or(AcceleratorType::Unknown);
}

}  // namespace kiv::capability
