#pragma once
// What both demos do first: a runtime, then a bus from a configuration builder, with the
// failure printed. Null on failure.
#include <cstdio>
#include <memory>

#include "bus/event_bus.hpp"
#include "runtime/runtime.hpp"

namespace kiv::demo {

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
