#pragma once
// The process-wide runtime on which every mesh operation of the C interface runs, and the one
// way those entries wait for it.
#include <utility>

#include "runtime/runtime.hpp"

namespace kiv::ffi {

// Built on first use, once per process; never stopped. A build failure ends the process with a
// fatal line.
rt::Runtime& mesh_runtime() noexcept;

// Ends the process with a fatal line when the calling thread belongs to any runtime of the
// library (bus runtimes included): blocking there could deadlock the runtime.
void refuse_mesh_call_inside_runtime() noexcept;

// Runs `op` to completion on the mesh runtime, blocking the calling host thread. The operation's
// own exceptions propagate; the entry that calls this catches them.
template <class T>
T block_on(rt::Task<T> op) {
    refuse_mesh_call_inside_runtime();
    return mesh_runtime().block_on(std::move(op));
}

// Runs `op` to completion on the calling host thread itself, which sleeps while it waits (see
// Runtime::run_on_caller): for the sends, which seldom wait and would otherwise pay two thread
// hand-offs each. Exceptions as for block_on.
template <class T>
T run_on_caller(rt::Task<T> op) {
    refuse_mesh_call_inside_runtime();
    return mesh_runtime().run_on_caller(std::move(op));
}

}  // namespace kiv::ffi
