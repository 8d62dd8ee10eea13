#pragma once
// What both demos do first: a runtime, then a bus from a configuration builder, with the
// failure printed. Null on failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <memory>

#include "bus/event_bus.hpp"
#include "runtime/runtime.hpp"

namespace kiv::demo {

// The optional count after the program's other arguments (argv[1] when alone), `fallback` when
// absent; 0 (after a usage line) when it is not a positive number or more arguments follow.
inline std::uint64_t count_argument(int argc, char** argv, std::uint64_t fallback) {
    if (argc < 2) return fallback;
    char* end = nullptr;
    const std::uint64_t n = argc == 2 && argv[1][0] != '-' ? std::strtoull(argv[1], &end, 10) : 0;
    if (n == 0 || *end != '\0') {
        std::fprintf(stderr, "the count must be one positive number, got \"%s\"\n", argv[1]);
        return 0;
    }
    return n;
}

inline std::shared_ptr<rt::Runtime> start_runtime() {
    auto runtime = rt::Runtime::create("kiv-demo");
    if (!runtime) {
        std::fprintf(stderr, "cannot start the runtime: %s\n", runtime.error().c_str());
        return nullptr;
    }
    return *runtime;
}

inline std::shared_ptr<EventBus> start_bus(rt::Runtime& rt, const EventBusConfigBuilder& builder) {
    auto config = builder.build();
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().display().c_str());
        return nullptr;
    }
    auto made = rt.block_on(EventBus::create(rt, *config));
    if (!made) {
        std::fprintf(stderr, "cannot build the bus: %s\n", made.error().display().c_str());
        return nullptr;
    }
    return *made;
}

}  // namespace kiv::demo
