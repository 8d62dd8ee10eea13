/*
 * Fixes the JSON form of a capability set in both directions. Two literal texts, one for a default
 * set and one for the full fixture, are the reference for the writer, and the round-trip test
 * feeds written text back through the parser. The reader tests mostly take the minimal text, swap
 * one fragment and check either the parsed fields or the exact error message. Further tests cover
 * the nesting limit and the line and column carried by errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "capability/fixtures.hpp"
#include "identity/capability/capability.hpp"
#include "identity/capability/strict_json.hpp"
#include "util/json.hpp"

using namespace kiv::capability;

namespace {

// Text of a default-constructed set, also used as the base for edited inputs. Absent optional
// values appear as null here, whereas an announcement leaves out its own absent members. Member
// order is part of the comparison.
const std::string kMinimal =
    R"({"hardware":{"cpu_cores":0,"cpu_threads":0,"memory_mb":0,"gpu":null,"additional_gpus":[],"storage_mb":0,)"
    R"("network_mbps":0,"accelerators":[]},"software":{"os":"","os_version":"","runtimes":[],"frameworks":[],)"
    R"("cuda_version":null,"drivers":[]},"models":[],"tools":[],"tags":[],"limits":{"max_concurrent_requests":0,)"
    R"("max_tokens_per_request":0,"rate_limit_rpm":0,"max_batch_size":0,"max_input_bytes":0,"max_output_bytes":0}})";

// Must match fixtures::full_set() byte for byte, so the two change together. It carries the
// awkward values: a storage size above 32 bits, "Text" twice among the modalities, and a tag in
// which quote, backslash and control characters are escaped while the UTF-8 bytes, the slash and
// 0x7f stand as they are.
const std::string kFull =
    R"({"hardware":{"cpu_cores":16,"cpu_threads":32,"memory_mb":65536,"gpu":{"vendor":"Nvidia","model":"H100",)"
    R"("vram_mb":81920,"compute_units":132,"tensor_cores":528,"fp16_tflops_x10":9890},"additional_gpus":[)"
    R"({"vendor":"Amd","model":"MI300","vram_mb":196608,"compute_units":304,"tensor_cores":0,"fp16_tflops_x10":13000}],)"
    R"("storage_mb":8000000000,"network_mbps":100000,"accelerators":[{"accel_type":"Dsp","model":"hexagon",)"
    R"("memory_mb":2048,"tops_x10":450}]},"software":{"os":"linux","os_version":"6.1","runtimes":[["python","3.11"],)"
    R"(["node","20"]],"frameworks":[["torch","2.2"]],"cuda_version":"12.4","drivers":[["nvidia","550.54"]]},)"
    R"("models":[{"model_id":"llama-3-70b","family":"llama","parameters_b_x10":700,"context_length":8192,)"
    R"("quantization":"q4","modalities":["Text","Code","Text"],"tokens_per_sec":45,"loaded":true},)"
    R"({"model_id":"whisper","family":"whisper","parameters_b_x10":15,"context_length":448,"quantization":null,)"
    R"("modalities":["Audio"],"tokens_per_sec":900,"loaded":false}],"tools":[{"tool_id":"web.search","name":"Search",)"
    R"("version":"1.0","input_schema":"{\"type\":\"object\"}","output_schema":null,"requires":["network"],)"
    R"("estimated_time_ms":1200,"stateless":true}],"tags":["gpu","scope:region:eu",)"
    "\"quote\\\"back\\\\slash\\ttab\\u0001\xc3\xa9/\x7f\"],"
    R"("limits":{"max_concurrent_requests":8,"max_tokens_per_request":4096,"rate_limit_rpm":600,)"
    R"("max_batch_size":16,"max_input_bytes":1048576,"max_output_bytes":4194304}})";

// The minimal text with one fragment replaced (the fragment must occur).
std::string with(std::string text, const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced, so a fragment that appears several times needs enough
    // context to be unique.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Without this guard replace() would throw on npos. The unchanged text is returned instead,
    // and the failure recorded above names the fragment that no longer occurs.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// Comparing with fixed text catches changes that a round trip cannot, such as a renamed or
// reordered member that writer and reader agree on.
TEST(CapabilityJson, WriterIsCanonicalForMinimalAndFullSets) {
    EXPECT_EQ(to_json(CapabilitySet{}), kMinimal);
    EXPECT_EQ(to_json(fixtures::full_set()), kFull);
}

TEST(CapabilityJson, RoundTripsReproduceTheBytes) {
    for (const CapabilitySet& s : {CapabilitySet{}, fixtures::full_set()}) {
        const std::string text = to_json(s);
        auto back = parse_capability_set(text);
        // Stops the test before the result is dereferenced, which would be undefined for a failed
        // parse, and prints the parser's message.
        ASSERT_TRUE(back.has_value()) << back.error().display();
        EXPECT_EQ(*back, s);  // duplicates in modalities kept, u64 storage kept
        EXPECT_EQ(to_json(*back), text);
    }
}

TEST(CapabilityJson, ReaderIsLenientWhereTheFormAllows) {
    // Whitespace between tokens, an unknown key with a nested value, absent optional members.
    std::string text = with(kMinimal, R"("gpu":null,)", "");
    // Removes the whole member with its comma, so the key is absent rather than null.
    text = with(text, R"("cuda_version":null,)", "");
    text = with(text, R"("models":[])",
                R"("models" : [ {"model_id":"m","family":"f","parameters_b_x10":1,"context_length":2,)"
                R"("modalities":["Image","ToolUse"],"tokens_per_sec":3,"loaded":true,"extra":{"a":[1,{"b":null}]}} ])");
    // Affects only the outer object, because the fragment includes its opening brace. Carriage
    // return, newline, tab and the space before the colon must all be skipped.
    text = with(text, "{\"hardware\":", "\r\n\t{ \"hardware\" :");
    auto set = parse_capability_set(text + " \n");
    ASSERT_TRUE(set.has_value()) << set.error().display();
    EXPECT_FALSE(set->hardware.gpu.has_value());
    EXPECT_FALSE(set->software.cuda_version.has_value());
    // Fatal on purpose, since models[0] is read next.
    ASSERT_EQ(set->models.size(), 1u);
    // The model object above has no quantization key, so the same leniency holds inside nested
    // records.
    EXPECT_FALSE(set->models[0].quantization.has_value());
    EXPECT_EQ(set->models[0].modalities, (std::vector<Modality>{Modality::Image, Modality::ToolUse}));

    // Any record may come as an array of all its fields in order, optional ones included.
    auto arr = parse_capability_set(with(kMinimal, R"("gpu":null)", R"("gpu":["Intel","arc",16384,32,0,170])"));
    ASSERT_TRUE(arr.has_value()) << arr.error().display();
    // Positions map to vendor, model, VRAM, compute units, tensor cores and fp16 value, in the
    // order the object form writes them.
    EXPECT_EQ(arr->hardware.gpu, (GpuInfo{GpuVendor::Intel, "arc", 16384, 32, 0, 170}));
}

TEST(CapabilityJson, ReaderRefusalsCarryTheirTexts) {
    // 200 opening brackets are well beyond the limit; the exact boundary has its own test.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // Each text holds one fault, or two where the order of reporting matters: with tools and tags
    // both missing, tools is named. Limits are crossed by one, as 65536 for u16 and
    // 18446744073709551616, which is 2^64, for u64. Duplicate keys are refused even when the key
    // is unknown, and variant names must match in letter case.
    const Case cases[] = {
        {"duplicate key", with(kMinimal, R"("tags":[])", R"("tags":[],"tags":[])"), "duplicate field `tags`"},
        {"duplicate unknown key", with(kMinimal, R"("tags":[])", R"("tags":[],"x":1,"x":2)"), "duplicate field `x`"},
        {"missing limits", kMinimal.substr(0, kMinimal.find(R"(,"limits")")) + "}", "missing field `limits`"},
        {"missing tools and tags", with(kMinimal, R"("tools":[],"tags":[],)", ""), "missing field `tools`"},
        {"string for u16", with(kMinimal, R"("cpu_cores":0)", R"("cpu_cores":"16")"),
         "invalid type: string \"16\", expected u16"},
        {"u16 out of range", with(kMinimal, R"("cpu_cores":0)", R"("cpu_cores":65536)"),
         "invalid value: integer `65536`, expected u16"},
        {"negative", with(kMinimal, R"("memory_mb":0)", R"("memory_mb":-1)"), "invalid value: integer `-1`, expected u32"},
        {"fraction", with(kMinimal, R"("memory_mb":0)", R"("memory_mb":1.5)"),
         "invalid type: floating point `1.5`, expected u32"},
        {"beyond u64", with(kMinimal, R"("storage_mb":0)", R"("storage_mb":18446744073709551616)"),
         "invalid value: integer `18446744073709551616`, expected u64"},
        {"null for required", with(kMinimal, R"("os":"")", R"("os":null)"), "invalid type: null, expected a string"},
        {"lower-case vendor", with(kMinimal, R"("gpu":null)", R"("gpu":["nvidia","x",0,0,0,0])"),
         "unknown variant `nvidia`, expected one of `Unknown`, `Nvidia`, `Amd`, `Intel`, `Apple`, `Qualcomm`"},
        {"upper-case vendor", with(kMinimal, R"("gpu":null)", R"("gpu":["NVIDIA","x",0,0,0,0])"),
         "unknown variant `NVIDIA`, expected one of `Unknown`, `Nvidia`, `Amd`, `Intel`, `Apple`, `Qualcomm`"},
        {"accelerator name", with(kMinimal, R"("accelerators":[])", R"("accelerators":[["DSP","x",0,0]])"),
         "unknown variant `DSP`, expected one of `Unknown`, `Tpu`, `Npu`, `Fpga`, `Asic`, `Dsp`"},
        {"vendor as number", with(kMinimal, R"("gpu":null)", R"("gpu":[1,"x",0,0,0,0])"),
         "invalid type: integer `1`, expected enum GpuVendor"},
        {"bool as number", with(kMinimal, R"("tools":[])", R"("tools":[["t","n","v",null,null,[],0,1]])"),
         "invalid type: integer `1`, expected a boolean"},
        {"pair of one", with(kMinimal, R"("runtimes":[])", R"("runtimes":[["python"]])"),
         "invalid length 1, expected a tuple of size 2"},
        {"short record array", with(kMinimal, R"("gpu":null)", R"("gpu":["Amd","x",0,0,0])"),
         "invalid length 5, expected struct GpuInfo with 6 elements"},
        {"long record array", with(kMinimal, R"("gpu":null)", R"("gpu":["Amd","x",0,0,0,0,0])"),
         "invalid length 7, expected struct GpuInfo with 6 elements"},
        {"set of wrong shape", "[1,2]", "invalid length 2, expected struct CapabilitySet with 6 elements"},
        {"set as string", "\"x\"", "invalid type: string \"x\", expected struct CapabilitySet"},
        {"too deep", with(kMinimal, R"("tags":[])", R"("tags":[],"x":)" + deep), "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto r = parse_capability_set(c.text);
        // The error may only be read when there is no value, so a text that parses unexpectedly
        // ends the test here.
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
        // None of these texts contains a newline, so the line is 1. The column is left open by
        // comparing only the start, which keeps the table free of offsets.
        EXPECT_TRUE(r.error().display().starts_with(c.message + " at line 1 column ")) << c.what;
    }
    // Malformed JSON and anything after the value fail with the JSON reader's own words.
    for (const std::string& bad : {kMinimal.substr(0, 40), kMinimal + "x", kMinimal + "{}", std::string(""),
                                   std::string("{\"a\":\"\xff\"}")})
        EXPECT_FALSE(parse_capability_set(bad).has_value()) << bad;
    // A NUL is a character after the value, not the end of the text.
    auto nul = parse_capability_set(kMinimal + std::string(1, '\0') + "junk");
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().message, kiv::json::kNulAfterValue);
    // Columns count from 1, so the set fills columns 1 to size() and the NUL right after it is at
    // size() + 1.
    EXPECT_EQ(nul.error().column, kMinimal.size() + 1);
}

TEST(CapabilityJson, NestingLimitIsExactlyOneHundredTwentyEight) {
    // The set object is one level; an unknown member may nest 127 more.
    auto nest = [](int n) { return with(kMinimal, R"("tags":[])", R"("tags":[],"x":)" + std::string(n, '[') + std::string(n, ']')); };
    // One object plus 127 arrays makes 128 levels, the deepest text accepted.
    EXPECT_TRUE(parse_capability_set(nest(127)).has_value());
    // One more array makes 129 levels. Both texts are otherwise alike, so depth alone decides.
    auto r = parse_capability_set(nest(128));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(CapabilityJson, ErrorsReportWhereReadingStopped) {
    // Missing field: reported at the object's closing brace, on the third line.
    auto r = parse_capability_set("{\n  \"hardware\": 1,\n  \"x\": 2}");
    ASSERT_FALSE(r.has_value());
    // On the second line two spaces, the quoted key of ten characters, the colon and a space fill
    // columns 1 to 14, so the value 1 is at column 15. The wrong type is reported before any
    // missing field is.
    EXPECT_EQ(r.error().display(), "invalid type: integer `1`, expected struct HardwareCapabilities at line 2 column 15");
    r = parse_capability_set("{\n\"x\": 2\n}");
    ASSERT_FALSE(r.has_value());
    // The unknown member is skipped, and only the closing brace shows that hardware, the first
    // required field, never came.
    EXPECT_EQ(r.error().display(), "missing field `hardware` at line 3 column 1");
}
