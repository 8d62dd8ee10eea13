// The hosts' capability texts: what each accepted text becomes, and which texts are refused.
#include <gtest/gtest.h>

#include <string>

#include "ffi/capability_json.hpp"

namespace kiv::ffi {
namespace {

using namespace capability;

// The enclosing object counts as one level, so nested(127) is one object around 126 arrays. The
// argument must be at least 1, because 0 would wrap the unsigned subtraction to a huge length.
std::string nested(std::size_t levels) {
    // An unknown key whose value nests so that the whole text has `levels` levels.
    return R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// A single text mixes values that are capped, defaulted, dropped or kept as they are, so each
// expectation below shows how one sort of odd input is treated without the whole text being
// refused.
TEST(CapabilitySetJson, Conversions) {
    const auto set = read_capability_set(R"({
        "hardware": {"cpu_cores": 70000, "memory_mb": 4096, "storage_mb": 18446744073709551615,
                     "gpu": {"vendor": "NVIDIA", "model": "g", "vram_mb": 8, "compute_units": 65536,
                             "tensor_cores": null, "fp16_tflops_x10": 4294967295},
                     "additional_gpus": [{"vendor": " amd"}, {"vendor": "intel arc"}],
                     "accelerators": [{"kind": "TPU"}, {"model": "m"}, {"kind": "", "tops_x10": 70000}]},
        "software": {"os": "linux", "runtimes": [["python", "3.11", "extra"], ["lonely"]], "drivers": [],
                     "cuda_version": "12"},
        "models": [{"model_id": "m", "modalities": ["IMAGE", "text", "image", "smell"]},
                   {"modalities": ["Tool-Use", "tool_use", "x"]}],
        "tools": [{"tool_id": "t"}],
        "tags": ["a", "a", "Scope:X"],
        "limits": {"rate_limit_rpm": 7},
        "unknown": {"deep": [[1, {"k": null}]]}} )");
    ASSERT_TRUE(set);
    const auto& hw = set->hardware;
    // 70000 does not fit 16 bits. It is capped at 65535; plain truncation would have left 4464.
    EXPECT_EQ(hw.cpu_cores, 65535);
    EXPECT_EQ(hw.cpu_threads, 65535);  // no thread count: equal to the capped cores
    EXPECT_EQ(hw.memory_mb, 4096u);
    // Storage keeps the full unsigned 64-bit range, while a memory size of 2^32 makes the text
    // fail, as the table in the next test shows.
    EXPECT_EQ(hw.storage_mb, 18446744073709551615ull);
    ASSERT_TRUE(hw.gpu);
    EXPECT_EQ(hw.gpu->vendor, GpuVendor::Nvidia);
    // One past the 16-bit maximum, where truncation would give 0.
    EXPECT_EQ(hw.gpu->compute_units, 65535);
    // An explicit null counts as zero for this field. That is not general: a null vram_mb refuses
    // the text.
    EXPECT_EQ(hw.gpu->tensor_cores, 0);
    EXPECT_EQ(hw.gpu->fp16_tflops_x10, 65535u);
    ASSERT_EQ(hw.additional_gpus.size(), 2u);
    EXPECT_EQ(hw.additional_gpus[0].vendor, GpuVendor::Unknown);  // nothing is trimmed
    EXPECT_EQ(hw.additional_gpus[1].vendor, GpuVendor::Unknown);
    ASSERT_EQ(hw.accelerators.size(), 3u);
    // The kind is matched without regard to case. A record without a kind, like the second one,
    // stays in the list as Unknown, so positions match the input.
    EXPECT_EQ(hw.accelerators[0].accel_type, AcceleratorType::Tpu);
    EXPECT_EQ(hw.accelerators[1].accel_type, AcceleratorType::Unknown);
    EXPECT_EQ(hw.accelerators[2].tops_x10, 65535);
    // A runtime needs a name and a version. Elements after the second are ignored, and the entry
    // with only a name is dropped without failing the text.
    EXPECT_EQ(set->software.runtimes, (std::vector<NameVersion>{{"python", "3.11"}}));
    EXPECT_EQ(set->software.cuda_version, "12");
    ASSERT_EQ(set->models.size(), 2u);
    // Duplicates collapse, the unknown "smell" disappears, and Text comes before Image although
    // the input named IMAGE first.
    EXPECT_EQ(set->models[0].modalities, (std::vector<Modality>{Modality::Text, Modality::Image}));
    // Both spellings with a separator give one ToolUse. Text is in the result although the list
    // does not name it.
    EXPECT_EQ(set->models[1].modalities, (std::vector<Modality>{Modality::Text, Modality::ToolUse}));
    ASSERT_EQ(set->tools.size(), 1u);
    // The tool gave only its id, so the version, the stateless flag and the time estimate here are
    // the defaults for absent keys.
    EXPECT_EQ(set->tools[0].version, "1.0.0");
    EXPECT_TRUE(set->tools[0].stateless);
    EXPECT_EQ(set->tools[0].estimated_time_ms, 0u);
    // Tags get none of the clean-up that modalities get: order, case and duplicates all survive.
    EXPECT_EQ(set->tags, (std::vector<std::string>{"a", "a", "Scope:X"}));
    EXPECT_EQ(set->limits.rate_limit_rpm, 7u);

    // A thread count without a core count is not used: 8 threads and no cores read as 0 and 0.
    const auto threads_only = read_capability_set(R"({"hardware":{"cpu_threads":8}})");
    ASSERT_TRUE(threads_only);
    EXPECT_EQ(threads_only->hardware.cpu_cores, 0);
    EXPECT_EQ(threads_only->hardware.cpu_threads, 0);
    // When both counts are given, the threads are capped on their own and are not derived from the
    // 4 cores.
    const auto both = read_capability_set(R"({"hardware":{"cpu_cores":4,"cpu_threads":70000}})");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->hardware.cpu_threads, 65535);
}

// Records may also be written as arrays, with values matched by position. Each pair of rows marks
// the shortest array a nested record accepts, for example eight values for a model but not seven.
// Unknown keys are still checked: nesting beyond 127 levels or a repeated key inside one refuses
// the whole text. Numbers that are too large, negative or written with a fraction or exponent are
// refused for memory_mb, not rounded or capped.
TEST(CapabilitySetJson, AcceptedAndRefusedTexts) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"{}", true},
        {"[]", true},
        {"[null,null,[],[],[],null]", true},
        {R"({"hardware":null,"software":null,"limits":null})", true},
        {" {} \n\t", true},
        // shortest arrays of each nested record, and one shorter
        {"[[0,0,0,null,[],0,0]]", true},
        {"[[0,0,0,null,[],0]]", false},
        {"[[0,0,0,[null,\"\",0,null,null,null],[],0,0]]", true},
        {"[[0,0,0,[null,\"\",0,null,null],[],0,0]]", false},
        {"[[0,0,0,null,[],0,0,[[\"tpu\",\"\",null,null]]]]", true},
        {"[[0,0,0,null,[],0,0,[[\"tpu\",\"\",null]]]]", false},
        {"[null,[null,null,[],[],null]]", true},
        {"[null,[null,null,[],[]]]", false},
        {"[null,null,[[\"m\",\"f\",null,null,null,[],null,null]]]", true},
        {"[null,null,[[\"m\",\"f\",null,null,null,[],null]]]", false},
        {"[null,null,[],[[\"t\",\"n\",null,null,null,[],null,null]]]", true},
        {"[null,null,[],[[\"t\",\"n\",null,null,null,[],null]]]", false},
        {"[null,null,[],[],[],[0,0,0,0,0,0]]", true},
        {"[null,null,[],[],[],[0,0,0,0,0]]", false},
        {"[null,null,[],[],[],null,null]", false},  // longer than the table
        {nested(127), true},
        {nested(128), false},
        {"", false},
        {"null", false},
        {"5", false},
        {"{}x", false},
        {R"({"tags":[],"tags":[]})", false},
        {R"({"tags":null})", false},
        {R"({"tags":[null]})", false},
        {R"({"hardware":{"memory_mb":4294967296}})", false},
        {R"({"hardware":{"memory_mb":-1}})", false},
        {R"({"hardware":{"memory_mb":1.5}})", false},
        {R"({"hardware":{"memory_mb":1e2}})", false},
        {R"({"hardware":{"gpu":{"vram_mb":null}}})", false},
        {R"({"hardware":{"gpu":{"model":null}}})", false},
        {R"({"hardware":{"accelerators":[{"kind":null}]}})", false},
        {R"({"software":{"runtimes":[["a",1]]}})", false},
        {R"({"software":{"runtimes":[[1]]}})", false},
        {R"({"models":[{"loaded":"yes"}]})", false},
        {R"({"x":{"a":1,"a":2}})", false},
    };
    // Only acceptance is compared here; the converted values are covered by the test above.
    for (const auto& c : cases) EXPECT_EQ(read_capability_set(c.text).has_value(), c.ok) << c.text;
}

TEST(CapabilityFilterJson, Conversions) {
    // An empty object sets no condition, so the result equals a default filter.
    const auto none = read_capability_filter("{}");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, CapabilityFilter{});

    const auto f = read_capability_filter(
        R"({"require_tags":["a"],"gpu_vendor":"matrox","require_gpu":false,"min_context_length":null,)"
        R"("require_modalities":["VIDEO","smell","video"]})");
    ASSERT_TRUE(f);
    // Naming a vendor implies that a GPU is needed, and this overrides the explicit false in the
    // same text.
    EXPECT_TRUE(f->require_gpu);
    EXPECT_EQ(f->gpu_vendor, GpuVendor::Unknown);  // a condition, not the absence of one
    EXPECT_FALSE(f->min_context_length);
    // Unknown names are dropped but duplicates stay, unlike the modalities of a model, which are
    // reduced to distinct values.
    EXPECT_EQ(f->require_modalities, (std::vector<Modality>{Modality::Video, Modality::Video}));

    const auto vram = read_capability_filter(R"({"min_vram_mb":0})");
    ASSERT_TRUE(vram);
    // The presence of the key counts, not its size: even a minimum of 0 turns on the GPU
    // requirement.
    EXPECT_TRUE(vram->require_gpu);
    EXPECT_EQ(vram->min_vram_mb, 0u);

    for (const char* bad : {R"({"require_tags":null})", R"({"min_memory_mb":-1})", R"({"gpu_vendor":1})",
                            "[[],[],[],null,null,null,null,null,[],null]", "[]x"})
        EXPECT_FALSE(read_capability_filter(bad)) << bad;
}

// Weights are limited to the range 0 to 1: -2 becomes 0, 7.5 becomes 1, and 0.25 passes unchanged.
// A weight that is absent reads as 0.
TEST(CapabilityRequirementJson, WeightsAreClamped) {
    const auto r = read_capability_requirement(
        R"({"prefer_more_memory":-2,"prefer_more_vram":7.5,"prefer_faster_inference":0.25,"filter":{"require_gpu":true}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->prefer_more_memory, 0.0f);
    EXPECT_EQ(r->prefer_more_vram, 1.0f);
    EXPECT_EQ(r->prefer_faster_inference, 0.25f);
    EXPECT_EQ(r->prefer_loaded_models, 0.0f);
    EXPECT_TRUE(r->filter.require_gpu);
    EXPECT_TRUE(read_capability_requirement("[]"));
    // The inner filter array needs at least eight values; the same text with seven is among the
    // refused ones below.
    EXPECT_TRUE(read_capability_requirement("[[[],[],[],null,null,null,null,null],1]"));
    // Clamping applies only to numbers that could be read. 1e999 is beyond the range of a double
    // and fails instead of becoming 1, and null is not taken as 0.
    for (const char* bad : {R"({"prefer_more_memory":null})", R"({"filter":null})", R"({"prefer_more_vram":"1"})",
                            R"({"prefer_more_vram":1e999})", "[[[],[],[],null,null,null,null],1]"})
        EXPECT_FALSE(read_capability_requirement(bad)) << bad;
}

// A kind that is not recognised, and a tenant selection left with no usable name, widen to Any
// instead of failing. Empty names are removed first, so ["","b",""] keeps only "b" while [""]
// leaves nothing and becomes Any. A missing or null kind is an error, and fields the chosen kind
// does not use must still have the right type.
TEST(ScopeFilterJson, KindTable) {
    using Kind = ScopeFilter::Kind;
    const struct {
        const char* text;
        bool ok;
        Kind kind;
        // Holds the name for kinds that select a single tenant or region; kinds that take a list
        // fill the next field instead.
        std::string one;
        std::vector<std::string> many;
    } cases[] = {
        {R"({"kind":"any"})", true, Kind::Any, "", {}},
        {R"({"kind":"Global_only"})", true, Kind::Any, "", {}},
        {R"({"kind":"globalOnly"})", true, Kind::GlobalOnly, "", {}},
        {R"({"kind":"same_subnet"})", true, Kind::SameSubnet, "", {}},
        {R"({"kind":"tenant","tenant":"acme"})", true, Kind::Tenant, "acme", {}},
        {R"({"kind":"tenant","tenant":""})", true, Kind::Any, "", {}},
        {R"({"kind":"tenants","tenants":["","b",""]})", true, Kind::Tenants, "", {"b"}},
        {R"({"kind":"tenants","tenants":[""]})", true, Kind::Any, "", {}},
        {R"({"kind":"regions","regions":["eu","us"],"tenant":null})", true, Kind::Regions, "", {"eu", "us"}},
        {R"({"kind":"region","region":"eu"})", true, Kind::Region, "eu", {}},
        {R"(["tenant","t"])", true, Kind::Tenant, "t", {}},
        {R"({})", false, Kind::Any, "", {}},
        {R"([])", false, Kind::Any, "", {}},
        {R"({"kind":null})", false, Kind::Any, "", {}},
        {R"({"kind":"any","region":5})", false, Kind::Any, "", {}},
        {R"({"kind":"any","tenants":[1]})", false, Kind::Any, "", {}},
    };
    for (const auto& c : cases) {
        const auto s = read_scope_filter(c.text);
        ASSERT_EQ(s.has_value(), c.ok) << c.text;
        // Refused texts have no value to look into, so the remaining checks must be skipped.
        if (!s) continue;
        EXPECT_EQ(s->kind, c.kind) << c.text;
        EXPECT_EQ(s->one, c.one) << c.text;
        EXPECT_EQ(s->many, c.many) << c.text;
        // The filter passed to the callback must agree with the parsed value in its kind and its
        // number of listed names.
        with_scope_filter(*s, [&](const ScopeFilter& f) {
            EXPECT_EQ(f.kind, c.kind);
            EXPECT_EQ(f.many.size(), c.many.size());
        });
    }
}

// Letter case and the separator in "toolUse" do not matter, but surrounding blanks do. A vendor
// that is not known maps to Unknown, whereas a modality that is not known gives no value.
TEST(CapabilityNames, Normalisation) {
    EXPECT_EQ(parse_gpu_vendor_cap("QualComm"), GpuVendor::Qualcomm);
    EXPECT_EQ(parse_gpu_vendor_cap(""), GpuVendor::Unknown);
    EXPECT_EQ(parse_gpu_vendor_cap("nvidia "), GpuVendor::Unknown);
    EXPECT_EQ(parse_modality_cap("EMBEDDING"), Modality::Embedding);
    EXPECT_EQ(parse_modality_cap("toolUse"), Modality::ToolUse);
    EXPECT_EQ(parse_modality_cap("\xc3\x89MAGE"), std::nullopt);  // only ASCII letters fold
    EXPECT_EQ(parse_accelerator_cap("Fpga"), AcceleratorType::Fpga);
}

}  // namespace
}  // namespace kiv::ffi
