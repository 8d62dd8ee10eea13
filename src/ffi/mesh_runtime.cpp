#include "ffi/mesh_runtime.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "util/fatal.hpp"

namespace kiv::ffi {

rt::Runtime& mesh_runtime() noexcept {
    // A function-local static: concurrent first users wait for the one build. Deliberately never
    // destroyed, so node tasks can run until the process ends.
    static std::shared_ptr<rt::Runtime>* const holder = []() noexcept -> std::shared_ptr<rt::Runtime>* {
        std::string error;
        try {
            auto made = rt::Runtime::create("kiv-mesh");
            if (made) return new std::shared_ptr<rt::Runtime>(std::move(*made));
            error = made.error();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        fatal(fmt::format("failed to build the mesh runtime: {:?}; aborting so that no failure crosses the C "
                          "boundary",
                          error));
    }();
    return **holder;
}

void refuse_mesh_call_inside_runtime() noexcept {
    if (rt::in_runtime_thread())
        fatal(
            "a mesh call of the C interface was made from inside an asynchronous runtime context; aborting so "
            "that no runtime-in-runtime failure crosses the C boundary");
}

}  // namespace kiv::ffi
