#pragma once
// Opens the real shared library from the build tree (libkiv.so beside bench/, or the path in
// KIV_LIBRARY), so C entries are timed through their exported symbols as a host calls them.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/setup.hpp"

namespace kiv::bench {

inline void* open_libkiv() {
    std::string path;
    if (const char* env = std::getenv("KIV_LIBRARY")) {
        path = env;
    } else {
        path = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "libkiv.so").string();
    }
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) fail("loading " + path + " (build the target kiv)", ::dlerror());
    return lib;
}

// The exported entry `name`, typed like its declaration in kiv.h.
template <class F>
F entry(void* lib, const char* name) {
    auto* f = reinterpret_cast<F>(::dlsym(lib, name));
    if (f == nullptr) fail(std::string("finding ") + name + " in libkiv.so", ::dlerror());
    return f;
}

}  // namespace kiv::bench
