/*
 * Checks the functions that turn host-supplied names into enum values, mostly through tables of
 * text and expected result. Unrecognised vendors and accelerators are expected to give Unknown,
 * while an unrecognised modality gives an empty optional.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "identity/capability/host_names.hpp"

using namespace kiv::capability;

TEST(HostNames, VendorsFoldAsciiOnlyAndDoNotTrim) {
    struct Case {
        std::string_view text;
        GpuVendor want;
    };
    // The near misses, one letter short or long or padded with a space, show that the whole text
    // must match. The last row passes its length explicitly, because a view built from the bare
    // literal would stop at the NUL and equal plain "amd".
    const Case cases[] = {
        {"nvidia", GpuVendor::Nvidia},   {"NVIDIA", GpuVendor::Nvidia},     {"Amd", GpuVendor::Amd},
        {"iNtEl", GpuVendor::Intel},     {"Apple", GpuVendor::Apple},       {"Qualcomm", GpuVendor::Qualcomm},
        {"", GpuVendor::Unknown},        {" nvidia", GpuVendor::Unknown},   {"nvidia ", GpuVendor::Unknown},
        {"nvidi", GpuVendor::Unknown},   {"nvidiaa", GpuVendor::Unknown},   {"unknown", GpuVendor::Unknown},
        // Non-ASCII letters are not folded: a dotted capital I stays what it is.
        {"\xC4\xB0ntel", GpuVendor::Unknown},
        {std::string_view("amd\0", 4), GpuVendor::Unknown},
    };
    // EXPECT lets the remaining rows run after a failure, and the streamed text tells which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(gpu_vendor_from_host_name(c.text), c.want) << c.text;
}

TEST(HostNames, ModalitiesAndAccelerators) {
    struct Case {
        std::string_view text;
        std::optional<Modality> want;
    };
    // Tool use is accepted joined, hyphenated or underscored, but not with a space.
    const Case cases[] = {
        {"text", Modality::Text},          {"IMAGE", Modality::Image},     {"Audio", Modality::Audio},
        {"video", Modality::Video},        {"CODE", Modality::Code},       {"Embedding", Modality::Embedding},
        {"tooluse", Modality::ToolUse},    {"TOOL-USE", Modality::ToolUse}, {"Tool_Use", Modality::ToolUse},
        {"tool use", std::nullopt},        {"vision", std::nullopt},       {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(modality_from_host_name(c.text), c.want) << c.text;

    EXPECT_EQ(accelerator_type_from_host_name("TPU"), AcceleratorType::Tpu);
    EXPECT_EQ(accelerator_type_from_host_name("npu"), AcceleratorType::Npu);
    EXPECT_EQ(accelerator_type_from_host_name("Fpga"), AcceleratorType::Fpga);
    EXPECT_EQ(accelerator_type_from_host_name("asic"), AcceleratorType::Asic);
    EXPECT_EQ(accelerator_type_from_host_name("DSP"), AcceleratorType::Dsp);
    // A GPU is not an accelerator type here, so its name falls back to Unknown just as empty text
    // does.
    EXPECT_EQ(accelerator_type_from_host_name("gpu"), AcceleratorType::Unknown);
    EXPECT_EQ(accelerator_type_from_host_name(""), AcceleratorType::Unknown);
}
