/*
 * Checks how a capability set is matched, ranked and made visible to a query. Small builders
 * produce sets that differ from the default in one or two respects, and tables pair them with a
 * filter, a requirement or a list of tags and the expected result. The tests first take filtering,
 * scoring, scope parsing and scope visibility separately. The last one runs them together through
 * scoped_score and counts how often the subnet question is asked, which fixes the order of the
 * steps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "capability/fixtures.hpp"
#include "identity/capability/filter.hpp"

using namespace kiv::capability;

namespace {

// The defaulted arguments let a case name only what it tests; the other fields of the model keep
// their default values.
ModelCapability model(std::string id, std::uint32_t ctx, std::vector<Modality> mods = {}, std::uint32_t tps = 0,
                      bool loaded = false) {
    ModelCapability m;
    m.model_id = std::move(id);
    m.context_length = ctx;
    m.modalities = std::move(mods);
    m.tokens_per_sec = tps;
    m.loaded = loaded;
    return m;
}

// A default set has no GPU, models, tools or tags and zero memory, so it shows what a condition
// does when there is nothing to compare with.
CapabilitySet empty_set() { return {}; }

using fixtures::tagged;

// Leaves the primary GPU unset and gives 2 x 40000 = 80000 MB in the additional ones. This
// separates conditions that look only at the primary GPU from those that add up VRAM.
CapabilitySet extra_gpus_only() {
    CapabilitySet s;
    s.hardware.additional_gpus = {GpuInfo{GpuVendor::Nvidia, "a", 40000, 0, 0, 0},
                                  GpuInfo{GpuVendor::Nvidia, "b", 40000, 0, 0, 0}};
    return s;
}

// Passing an empty list and a memory size gives a set for memory cases alone.
CapabilitySet with_models(std::vector<ModelCapability> models, std::uint32_t memory_mb = 0) {
    CapabilitySet s;
    s.models = std::move(models);
    s.hardware.memory_mb = memory_mb;
    return s;
}

CapabilitySet with_tool(std::string id) {
    CapabilitySet s;
    ToolCapability t;
    t.tool_id = std::move(id);
    s.tools.push_back(std::move(t));
    return s;
}

}  // namespace

TEST(CapabilityFilter, Decisions) {
    // Starts from a filter without conditions and applies one edit, so a result depends only on
    // the fields named in the case.
    auto f = [](auto&& edit) {
        CapabilityFilter x;
        edit(x);
        return x;
    };
    const CapabilitySet full = fixtures::full_set();
    struct Case {
        const char* what;
        CapabilityFilter filter;
        CapabilitySet set;
        bool expected;
    };
    // Required tags must all be present, while for models and tools one of the listed ids is
    // enough. Names are compared whole and with letter case. Minimums are inclusive, shown by
    // pairs such as 4096 and 4097. Context length has to be reached by one model, but modalities
    // may be collected from several.
    const Case cases[] = {
        {"nothing set, empty set", {}, empty_set(), true},
        {"nothing set, full set", {}, full, true},
        {"tags a and b, set b", f([](auto& x) { x.require_tags = {"a", "b"}; }), tagged({"b"}), false},
        {"tags a and b, set b a", f([](auto& x) { x.require_tags = {"a", "b"}; }), tagged({"b", "a"}), true},
        {"tag prefix is not the tag", f([](auto& x) { x.require_tags = {"gp"}; }), tagged({"gpu"}), false},
        {"tags on a set without tags", f([](auto& x) { x.require_tags = {"a"}; }), empty_set(), false},
        {"models a or b, set b", f([](auto& x) { x.require_models = {"a", "b"}; }), with_models({model("b", 1)}), true},
        {"models on a set without models", f([](auto& x) { x.require_models = {"a"}; }), empty_set(), false},
        {"tools match by id", f([](auto& x) { x.require_tools = {"x", "y"}; }), with_tool("y"), true},
        {"tools miss", f([](auto& x) { x.require_tools = {"x"}; }), with_tool("Y"), false},
        {"memory equal passes", f([](auto& x) { x.min_memory_mb = 4096; }), with_models({}, 4096), true},
        {"memory below fails", f([](auto& x) { x.min_memory_mb = 4097; }), with_models({}, 4096), false},
        {"require_gpu ignores extra GPUs", f([](auto& x) { x.require_gpu = true; }), extra_gpus_only(), false},
        {"vendor ignores extra GPUs", f([](auto& x) { x.gpu_vendor = GpuVendor::Nvidia; }), extra_gpus_only(), false},
        {"extra GPUs count for VRAM", f([](auto& x) { x.min_vram_mb = 80000; }), extra_gpus_only(), true},
        {"VRAM short by one", f([](auto& x) { x.min_vram_mb = 80001; }), extra_gpus_only(), false},
        {"VRAM sum beyond u32", f([](auto& x) { x.min_vram_mb = 4294967295u; }),
         [] {
             // Two GPUs of 4294967295 MB add up to 8589934590. In 32 bits the sum would wrap to
             // 4294967294, one below the minimum, and the match would be lost.
             CapabilitySet s;
             s.hardware.gpu = GpuInfo{GpuVendor::Amd, "", 4294967295u, 0, 0, 0};
             s.hardware.additional_gpus = {GpuInfo{GpuVendor::Amd, "", 4294967295u, 0, 0, 0}};
             return s;
         }(),
         true},
        {"vendor of primary", f([](auto& x) { x.gpu_vendor = GpuVendor::Nvidia; }), full, true},
        {"other vendor", f([](auto& x) { x.gpu_vendor = GpuVendor::Amd; }), full, false},
        {"context on a set without models", f([](auto& x) { x.min_context_length = 1; }), empty_set(), false},
        {"context reached by one model", f([](auto& x) { x.min_context_length = 8192; }),
         with_models({model("a", 100), model("b", 8192)}), true},
        {"modalities spread over models", f([](auto& x) { x.require_modalities = {Modality::Image, Modality::Audio}; }),
         with_models({model("a", 0, {Modality::Image}), model("b", 0, {Modality::Audio})}), true},
        {"a modality nobody has", f([](auto& x) { x.require_modalities = {Modality::Image, Modality::Video}; }),
         with_models({model("a", 0, {Modality::Image})}), false},
        {"all conditions on the full set", f([](auto& x) {
             // The memory and VRAM minimums equal what the full set has, with 81920 + 196608 =
             // 278528 MB over both GPUs. Code comes from one model and Audio from the other.
             x.require_tags = {"gpu"};
             x.require_models = {"whisper"};
             x.require_tools = {"web.search"};
             x.min_memory_mb = 65536;
             x.require_gpu = true;
             x.gpu_vendor = GpuVendor::Nvidia;
             x.min_vram_mb = 81920 + 196608;
             x.min_context_length = 8192;
             x.require_modalities = {Modality::Code, Modality::Audio};
         }),
         full, true},
    };
    // The label is printed with a failure because the table entries share this one line.
    for (const auto& c : cases) EXPECT_EQ(c.filter.matches(c.set), c.expected) << c.what;
}

TEST(CapabilityRequirement, Scores) {
    // Sets the four weights explicitly, so the cases do not depend on the defaults. The argument
    // order is memory, VRAM, speed, loaded models.
    auto req = [](float mem, float vram, float fast, float loaded) {
        CapabilityRequirement r;
        r.prefer_more_memory = mem;
        r.prefer_more_vram = vram;
        r.prefer_faster_inference = fast;
        r.prefer_loaded_models = loaded;
        return r;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Used with a set that has no GPU, so the filter rejects it whatever the weights are. The
    // score is then 0, clearly apart from the 1 that a match starts with.
    CapabilityRequirement failing;
    failing.filter.require_gpu = true;
    struct Case {
        const char* what;
        CapabilityRequirement req;
        CapabilitySet set;
        float expected;
    };
    // A match scores 1 plus, per preference, the weight times a fraction that is capped at 1. Half
    // of 262144 MB gives 1 + 0.5 = 1.5, twice as much still gives 2, and one loaded model of four
    // adds 0.25. Negative and NaN weights are left out, so the score neither falls below 1 nor
    // becomes NaN.
    const Case cases[] = {
        {"all weights 0", req(0, 0, 0, 0), fixtures::full_set(), 1.0f},
        {"failing filter", failing, empty_set(), 0.0f},
        {"twice the full memory", req(1, 0, 0, 0), with_models({}, 2 * 262144), 2.0f},
        {"half the full memory", req(1, 0, 0, 0), with_models({}, 131072), 1.5f},
        {"negative and NaN weights add nothing", req(-1, nan, -5, nan), with_models({model("a", 0, {}, 1000, true)}, 262144),
         1.0f},
        {"VRAM from extra GPUs", req(0, 2, 0, 0), extra_gpus_only(), 1.0f + 2.0f * (80000.0f / 81920.0f)},
        {"one model above 1000 tok/s", req(0, 0, 1, 0), with_models({model("a", 0, {}, 5), model("b", 0, {}, 5000)}), 2.0f},
        {"one of four loaded", req(0, 0, 0, 1),
         with_models({model("a", 0, {}, 0, true), model("b", 0), model("c", 0), model("d", 0)}), 1.25f},
        {"speed and loaded without models", req(0, 0, 1, 1), empty_set(), 1.0f},
        {"every term full", req(1, 1, 1, 1), [] {
             // Each value sits exactly at its full mark: 262144 MB memory, 81920 MB VRAM, 1000
             // tokens per second and one of one model loaded. Four terms of 1 on top of the base
             // give 5.
             CapabilitySet s = with_models({model("a", 0, {}, 1000, true)}, 262144);
             s.hardware.gpu = GpuInfo{GpuVendor::Nvidia, "", 81920, 0, 0, 0};
             return s;
         }(),
         5.0f},
    };
    // Compares within a few units in the last place, because the fractions are computed in
    // floating point.
    for (const auto& c : cases) EXPECT_FLOAT_EQ(c.req.score(c.set), c.expected) << c.what;
}

TEST(CapabilityScope, FromTags) {
    using K = CapabilityScope::Kind;
    struct Case {
        std::vector<std::string> tags;
        CapabilityScope expected;
    };
    // Expected values list kind, tenants, regions. Tags with an empty name, an unknown scope or a
    // different letter case are ignored. Subnet-local wins in either order and drops the collected
    // names. Names are otherwise kept as written, including order, duplicates and surrounding
    // spaces.
    const Case cases[] = {
        {{}, {K::Global, {}, {}}},
        {{"scope:tenant:", "gpu", "scope:other", "Scope:tenant:x"}, {K::Global, {}, {}}},
        {{"scope:tenant:t1", "scope:subnet-local"}, {K::SubnetLocal, {}, {}}},
        {{"scope:subnet-local", "scope:region:eu"}, {K::SubnetLocal, {}, {}}},
        {{"scope:region:eu", "scope:tenant:t1"}, {K::TenantsAndRegions, {"t1"}, {"eu"}}},
        {{"scope:tenant:b", "scope:tenant:a", "scope:tenant:b", "scope:tenant: x "}, {K::Tenants, {"b", "a", "b", " x "}, {}}},
        {{"scope:region:", "scope:region:us-east"}, {K::Regions, {}, {"us-east"}}},
    };
    // There is no label in these cases, so the tags themselves are printed to identify a failing
    // one.
    for (const auto& c : cases) EXPECT_EQ(scope_from_tags(c.tags), c.expected) << ::testing::PrintToString(c.tags);
}

TEST(CapabilityScope, Visibility) {
    using K = CapabilityScope::Kind;
    const CapabilityScope global{K::Global, {}, {}};
    const CapabilityScope local{K::SubnetLocal, {}, {}};
    const CapabilityScope t1{K::Tenants, {"t1"}, {}};
    const CapabilityScope eu{K::Regions, {}, {"eu"}};
    const CapabilityScope both{K::TenantsAndRegions, {"t1"}, {"eu"}};
    // The matching name is second in both lists, so a check of the first entry alone would fail.
    // The arrays are named locals, which keeps them alive as long as the filters built from them.
    const std::string_view t2t1[] = {"t2", "t1"};
    const std::string_view eu_us[] = {"us", "eu"};
    const ScopeFilter any = ScopeFilter::any(), global_only = ScopeFilter::global_only(),
                      same = ScopeFilter::same_subnet(), ten_t1 = ScopeFilter::tenant("t1"),
                      ten_T1 = ScopeFilter::tenant("T1"), tens = ScopeFilter::tenants(t2t1),
                      tens_none = ScopeFilter::tenants({}), reg_eu = ScopeFilter::region("eu"),
                      regs = ScopeFilter::regions(eu_us);
    // Columns: Any, GlobalOnly, SameSubnet (flag set), SameSubnet (flag clear), Tenant t1, Tenant T1,
    // Tenants [t2, t1], Tenants [], Region eu, Regions [us, eu].
    struct Row {
        const char* what;
        // A reference suffices because the scopes above outlive the table.
        const CapabilityScope& scope;
        std::array<bool, 10> visible;
    };
    // A global set is hidden only from SameSubnet when the flag is clear, and a subnet-local one
    // is shown only to SameSubnet when it is set. An empty tenant list therefore still finds
    // global sets but no tenant's. A set with both tenant and region is found through either.
    const Row rows[] = {
        {"global", global, {true, true, true, false, true, true, true, true, true, true}},
        {"subnet-local", local, {false, false, true, false, false, false, false, false, false, false}},
        {"tenant t1", t1, {true, false, true, false, true, false, true, false, false, false}},
        {"region eu", eu, {true, false, true, false, false, false, false, false, true, true}},
        {"tenant t1 and region eu", both, {true, false, true, false, true, false, true, false, true, true}},
    };
    for (const auto& r : rows) {
        // The order must follow the columns described above. The flag is true only in the third
        // call; the others pass false, so any dependence on it would show.
        const std::array<bool, 10> got{matches_scope(r.scope, any, false),     matches_scope(r.scope, global_only, false),
                                       matches_scope(r.scope, same, true),     matches_scope(r.scope, same, false),
                                       matches_scope(r.scope, ten_t1, false),  matches_scope(r.scope, ten_T1, false),
                                       matches_scope(r.scope, tens, false),    matches_scope(r.scope, tens_none, false),
                                       matches_scope(r.scope, reg_eu, false),  matches_scope(r.scope, regs, false)};
        EXPECT_EQ(got, r.visible) << r.what;
    }
}

TEST(CapabilityScope, SameSubnetIsAskedOnlyWhenItMatters) {
    CapabilityRequirement req;
    int asked = 0;
    // Counts its calls and answers true, so the expectations below can tell both whether it was
    // asked and that its answer alone does not make a set visible.
    auto pred = [&] {
        ++asked;
        return true;
    };
    const CapabilitySet plain = tagged({"gpu"});
    const CapabilitySet local = tagged({"scope:subnet-local"});
    EXPECT_EQ(scoped_score(req, plain, ScopeFilter::any(), pred), 1.0f);
    // A global set under Any is visible whatever the subnet, so the question is skipped.
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(scoped_score(req, plain, ScopeFilter::same_subnet(), pred), 1.0f);
    // SameSubnet cannot be decided without the answer, hence exactly one call.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(scoped_score(req, local, ScopeFilter::any(), pred), std::nullopt);  // asked, still hidden
    EXPECT_EQ(asked, 2);
    // The set now fails the filter, although SameSubnet with a true answer would show it. The
    // count stays at 2, so the filter has to run before the subnet question.
    req.filter.require_tags = {"missing"};
    EXPECT_EQ(scoped_score(req, local, ScopeFilter::same_subnet(), pred), std::nullopt);  // filter first
    EXPECT_EQ(asked, 2);
}
