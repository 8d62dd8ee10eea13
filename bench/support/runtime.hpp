#pragma once
// Shared by the benchmark programs: one runtime per program, with a worker per processor.
#include <memory>

#include "runtime/runtime.hpp"
#include "support/setup.hpp"

namespace kiv::bench {

inline std::shared_ptr<rt::Runtime> runtime(const char* name) {
    static auto rt = must(rt::Runtime::create(name, 0), std::string("runtime ") + name);
    return rt;
}

}  // namespace kiv::bench
