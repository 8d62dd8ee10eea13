#pragma once
// What one mesh node offers: hardware, software, models, tools, tags and limits, and the
// set's JSON form. The writer has exactly one output per set (the form is part of signed
// announcements); the reader is strict and reports the first error with its position.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "identity/capability/strict_json.hpp"

namespace kiv::capability {

enum class GpuVendor : std::uint8_t { Unknown = 0, Nvidia, Amd, Intel, Apple, Qualcomm };
enum class AcceleratorType : std::uint8_t { Unknown = 0, Tpu, Npu, Fpga, Asic, Dsp };
enum class Modality : std::uint8_t { Text = 0, Image, Audio, Video, Code, Embedding, ToolUse };

// Names in value order; a name is also the value's JSON text.
inline constexpr std::array<std::string_view, 6> kGpuVendorNames{"Unknown", "Nvidia", "Amd", "Intel", "Apple", "Qualcomm"};
inline constexpr std::array<std::string_view, 6> kAcceleratorTypeNames{"Unknown", "Tpu", "Npu", "Fpga", "Asic", "Dsp"};
inline constexpr std::array<std::string_view, 7> kModalityNames{"Text", "Image", "Audio", "Video",
                                                                "Code", "Embedding", "ToolUse"};

std::string_view name_of(GpuVendor v) noexcept;
std::string_view name_of(AcceleratorType v) noexcept;
std::string_view name_of(Modality v) noexcept;
// Exact, case-sensitive names.
std::optional<GpuVendor> gpu_vendor_from_name(std::string_view name) noexcept;
std::optional<AcceleratorType> accelerator_type_from_name(std::string_view name) noexcept;
std::optional<Modality> modality_from_name(std::string_view name) noexcept;

struct GpuInfo {
    GpuVendor vendor = GpuVendor::Unknown;
    std::string model;
    std::uint32_t vram_mb = 0;
    std::uint16_t compute_units = 0;
    std::uint16_t tensor_cores = 0;
    std::uint32_t fp16_tflops_x10 = 0;
    bool operator==(const GpuInfo&) const = default;
};

struct AcceleratorInfo {
    AcceleratorType accel_type = AcceleratorType::Unknown;
    std::string model;
    std::uint32_t memory_mb = 0;
    std::uint16_t tops_x10 = 0;
    bool operator==(const AcceleratorInfo&) const = default;
};

struct HardwareCapabilities {
    std::uint16_t cpu_cores = 0;
    std::uint16_t cpu_threads = 0;
    std::uint32_t memory_mb = 0;
    std::optional<GpuInfo> gpu;
    std::vector<GpuInfo> additional_gpus;
    std::uint64_t storage_mb = 0;
    std::uint32_t network_mbps = 0;
    std::vector<AcceleratorInfo> accelerators;
    bool operator==(const HardwareCapabilities&) const = default;

    // vram_mb of the primary GPU (when present) and of every additional GPU, summed without overflow.
    std::uint64_t total_vram_mb() const noexcept;
};

// (name, version)
using NameVersion = std::pair<std::string, std::string>;

struct SoftwareCapabilities {
    std::string os;
    std::string os_version;
    std::vector<NameVersion> runtimes;
    std::vector<NameVersion> frameworks;
    std::optional<std::string> cuda_version;
    std::vector<NameVersion> drivers;
    bool operator==(const SoftwareCapabilities&) const = default;
};

struct ModelCapability {
    std::string model_id;
    std::string family;
    std::uint32_t parameters_b_x10 = 0;
    std::uint32_t context_length = 0;
    std::optional<std::string> quantization;
    std::vector<Modality> modalities;
    std::uint32_t tokens_per_sec = 0;
    bool loaded = false;
    bool operator==(const ModelCapability&) const = default;
};

struct ToolCapability {
    std::string tool_id;
    std::string name;
    std::string version;
    std::optional<std::string> input_schema;
    std::optional<std::string> output_schema;
    std::vector<std::string> requires_;  // JSON key "requires" (a C++ keyword)
    std::uint32_t estimated_time_ms = 0;
    bool stateless = false;
    bool operator==(const ToolCapability&) const = default;
};

struct ResourceLimits {
    std::uint32_t max_concurrent_requests = 0;
    std::uint32_t max_tokens_per_request = 0;
    std::uint32_t rate_limit_rpm = 0;
    std::uint32_t max_batch_size = 0;
    std::uint32_t max_input_bytes = 0;
    std::uint32_t max_output_bytes = 0;
    bool operator==(const ResourceLimits&) const = default;
};

struct CapabilitySet {
    HardwareCapabilities hardware;
    SoftwareCapabilities software;
    std::vector<ModelCapability> models;
    std::vector<ToolCapability> tools;
    std::vector<std::string> tags;
    ResourceLimits limits;
    bool operator==(const CapabilitySet&) const = default;
};

// ---- JSON form ----

// The set as an ordered JSON value, members in declaration order; dumping it compactly
// gives the canonical text.
nlohmann::ordered_json to_json_value(const CapabilitySet& set);
// The canonical text. Empty only if a text of the set is not valid UTF-8.
std::string to_json(const CapabilitySet& set);

// Reads a set from a value of a strictly read document (records as objects or arrays).
ReadResult<CapabilitySet> read_capability_set(StrictDocument::Value v);
// Reads a set from one JSON text (nesting bounded, duplicate keys refused).
ReadResult<CapabilitySet> parse_capability_set(std::string_view text);

}  // namespace kiv::capability
