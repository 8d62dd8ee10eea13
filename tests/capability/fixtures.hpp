/*
 * Builds CapabilitySet values for tests, either fixed or drawn from a random engine that the
 * caller owns. The fixed builders give equal sets on every call, while the random one advances the
 * caller's engine, so the same seed and the same order of calls reproduce the same sets. Nothing
 * is kept between calls.
 */
#pragma once
// Capability sets for the tests and the benchmark: one with every field filled, and random
// sets drawn from small vocabularies so that filters hit a useful share of them.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "identity/capability/capability.hpp"

namespace kiv::capability::fixtures {

// A set with these tags and nothing else.
inline CapabilitySet tagged(std::vector<std::string> tags) {
    CapabilitySet s;
    s.tags = std::move(tags);
    return s;
}

inline CapabilitySet full_set() {
    CapabilitySet s;
    s.hardware.cpu_cores = 16;
    s.hardware.cpu_threads = 32;
    s.hardware.memory_mb = 65536;
    s.hardware.gpu = GpuInfo{GpuVendor::Nvidia, "H100", 81920, 132, 528, 9890};
    s.hardware.additional_gpus = {GpuInfo{GpuVendor::Amd, "MI300", 196608, 304, 0, 13000}};
    s.hardware.storage_mb = 8'000'000'000ull;  // beyond u32
    s.hardware.network_mbps = 100000;
    s.hardware.accelerators = {AcceleratorInfo{AcceleratorType::Dsp, "hexagon", 2048, 450}};
    s.software.os = "linux";
    s.software.os_version = "6.1";
    s.software.runtimes = {{"python", "3.11"}, {"node", "20"}};
    s.software.frameworks = {{"torch", "2.2"}};
    s.software.cuda_version = "12.4";
    s.software.drivers = {{"nvidia", "550.54"}};
    // Text appears twice in the first model, so the set also carries a repeated modality.
    s.models = {ModelCapability{"llama-3-70b", "llama", 700, 8192, std::string("q4"),
                                {Modality::Text, Modality::Code, Modality::Text}, 45, true},
                ModelCapability{"whisper", "whisper", 15, 448, std::nullopt, {Modality::Audio}, 900, false}};
    s.tools = {ToolCapability{"web.search", "Search", "1.0", std::string(R"({"type":"object"})"), std::nullopt,
                              {"network"}, 1200, true}};
    // The last tag mixes a quote, a backslash, a tab, control bytes and non-ASCII bytes. The slash
    // also ends the hex escape before it, which would otherwise swallow a following hex digit.
    s.tags = {"gpu", "scope:region:eu", "quote\"back\\slash\ttab\x01\xc3\xa9/\x7f"};
    s.limits = ResourceLimits{8, 4096, 600, 16, 1 << 20, 1 << 22};
    return s;
}

// Sets over small vocabularies: tags t0..t9, models m0..m19, tools x0..x9, about half with a GPU.
inline CapabilitySet random_set(std::mt19937_64& rng) {
    // Yields 0 to n-1, so n must not be zero. Each call uses up one engine value: adding or
    // reordering calls changes every later set for a given seed.
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    CapabilitySet s;
    // The shift is 0 to 8, giving powers of two from 1024 to 262144.
    s.hardware.memory_mb = 1024u << pick(9);
    if (pick(2)) {
        s.hardware.gpu = GpuInfo{static_cast<GpuVendor>(pick(6)), "g", 4096u * (1 + pick(20)), 0, 0, 0};
    }
    // The count is drawn once, in the initializer. It doesn't depend on the main GPU, so a set can
    // hold extra GPUs without having a main one.
    for (std::uint32_t i = pick(3); i > 0; --i)
        s.hardware.additional_gpus.push_back(GpuInfo{static_cast<GpuVendor>(pick(6)), "extra", 8192u * pick(4), 0, 0, 0});
    // Up to three models; ids are drawn independently, so one set can list the same id twice with
    // different figures.
    for (std::uint32_t i = pick(4); i > 0; --i) {
        ModelCapability m;
        m.model_id = "m" + std::to_string(pick(20));
        m.context_length = 1024u << pick(6);
        m.tokens_per_sec = pick(2000);
        m.loaded = pick(2) != 0;
        for (std::uint32_t k = pick(3); k > 0; --k) m.modalities.push_back(static_cast<Modality>(pick(7)));
        s.models.push_back(std::move(m));
    }
    for (std::uint32_t i = pick(3); i > 0; --i) {
        ToolCapability t;
        t.tool_id = "x" + std::to_string(pick(10));
        s.tools.push_back(std::move(t));
    }
    // Up to four tags, possibly repeated.
    for (std::uint32_t i = pick(5); i > 0; --i) s.tags.push_back("t" + std::to_string(pick(10)));
    return s;
}

}  // namespace kiv::capability::fixtures
