#pragma once
// Shared by the benchmark programs: one runtime per program, with a worker per processor.
#include <memory>
#include <stdexcept>

#include "runtime/runtime.hpp"

namespace kiv::bench {

inline std::shared_ptr<rt::Runtime> runtime(const char* name) {
    static auto rt = [name] {
        auto r = rt::Runtime::create(name, 0);
        if (!r) throw std::runtime_error(r.error());
        return *r;
    }();
    return rt;
}

}  // namespace kiv::bench
