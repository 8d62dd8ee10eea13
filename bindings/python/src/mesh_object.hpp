#pragma once
// The KivMesh object as the files holding its methods see it: the object's members, the use
// counter that keeps shutdown from pulling the node away under a running call, and running a
// node task to completion on the object's runtime.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "binding.hpp"
#include "mesh/node.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace kiv::mesh {
class ChannelConfigRegistry;
}

namespace kiv::py {

inline constexpr std::string_view kMeshShutDown = "MeshNode has been shut down";

struct PyKivMesh {
    PyObject_HEAD
    struct Body {
        // Use counter: n > 0 shared users, -1 one exclusive user (shutdown), 0 idle.
        std::atomic<std::int64_t> uses{0};
        // Members in release order: node, runtime, registry.
        std::shared_ptr<mesh::MeshNode> node;  // emptied once by shutdown, never refilled
        std::shared_ptr<rt::Runtime> runtime;
        std::shared_ptr<mesh::ChannelConfigRegistry> registry;
    } body;
};

inline PyKivMesh::Body& mesh_body(PyObject* self) { return reinterpret_cast<PyKivMesh*>(self)->body; }

// Shared use of the object for one call; fails at once while shutdown holds it alone.
class SharedUse {
public:
    explicit SharedUse(PyKivMesh::Body& b) : b_(b) {}
    ~SharedUse() {
        if (held_) b_.uses.fetch_sub(1, std::memory_order_acq_rel);
    }
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;

    // False with RuntimeError set.
    bool acquire() {
        std::int64_t n = b_.uses.load(std::memory_order_acquire);
        do {
            if (n < 0) {
                raise_runtime("Already mutably borrowed");
                return false;
            }
        } while (!b_.uses.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
        held_ = true;
        return true;
    }
    // acquire, then the node; false with RuntimeError set when it is gone.
    bool acquire_node() {
        if (!acquire()) return false;
        if (!b_.node) {
            raise_runtime(kMeshShutDown);
            return false;
        }
        return true;
    }
    mesh::MeshNode& node() const noexcept { return *b_.node; }
    const std::shared_ptr<mesh::MeshNode>& node_ref() const noexcept { return b_.node; }
    const std::shared_ptr<rt::Runtime>& runtime() const noexcept { return b_.runtime; }
    const std::shared_ptr<mesh::ChannelConfigRegistry>& registry() const noexcept { return b_.registry; }

private:
    PyKivMesh::Body& b_;
    bool held_ = false;
};

// Exclusive use for shutdown; fails at once while any other call holds the object.
class ExclusiveUse {
public:
    explicit ExclusiveUse(PyKivMesh::Body& b) : b_(b) {}
    ~ExclusiveUse() {
        if (held_) b_.uses.store(0, std::memory_order_release);
    }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;
    bool acquire() {
        std::int64_t idle = 0;
        if (!b_.uses.compare_exchange_strong(idle, -1, std::memory_order_acq_rel)) {
            raise_runtime("Already borrowed");
            return false;
        }
        held_ = true;
        return true;
    }

private:
    PyKivMesh::Body& b_;
    bool held_ = false;
};

// Runs `task` on `runtime` from the calling thread, which must not drive a runtime itself.
// Returns the result, or none with the panic exception (or MemoryError) set.
template <class T>
std::optional<T> run_blocking(rt::Runtime& runtime, rt::Task<T> task) {
    if (rt::in_runtime_thread()) {
        raise_panic(kRuntimeInRuntime);
        return std::nullopt;
    }
    try {
        return runtime.block_on(std::move(task));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    }
    return std::nullopt;
}

// Set while a wait on the caller's own loop runs the interpreter's signal handlers: a handler
// that calls into the node then cannot use that loop, which is busy.
inline thread_local bool t_caller_loop_busy = false;

// Runs `wait(check)` detached from the interpreter, where `wait` waits through an interruptible
// runtime call (an optional, none when `check` made it give up) and `check` runs the
// interpreter's signal handlers every kSignalCheckEvery: when one raises (KeyboardInterrupt on
// Ctrl-C), the wait is given up and none is returned with that exception set. Also none with the
// panic exception (or MemoryError) set when `wait` throws. `on_caller`: `wait` runs its task on
// this thread's loop.
template <class Wait>
auto wait_detached(bool on_caller, Wait&& wait) -> decltype(wait(std::declval<const rt::InterruptCheck&>())) {
    decltype(wait(std::declval<const rt::InterruptCheck&>())) out;
    if (rt::in_runtime_thread()) {
        raise_panic(kRuntimeInRuntime);
        return out;
    }
    std::string panic;
    bool no_memory = false;
    bool interrupted = false;
    {
        Detached d;
        const rt::InterruptCheck check{kSignalCheckEvery, [&] {
            const bool outer = t_caller_loop_busy;
            t_caller_loop_busy = outer || on_caller;
            interrupted = d.signal_raised();
            t_caller_loop_busy = outer;
            return interrupted;
        }};
        try {
            out = wait(check);
        } catch (const std::bad_alloc&) {
            no_memory = true;
        } catch (const std::exception& e) {
            panic = e.what();
        }
    }
    if (out || interrupted) return out;
    if (no_memory) {
        PyErr_NoMemory();
    } else {
        raise_panic(panic);
    }
    return out;
}

// Runs `task` on `runtime`'s workers, detached from the interpreter while it waits, except that
// the interpreter's signal handlers run every kSignalCheckEvery: when one raises (KeyboardInterrupt
// on Ctrl-C), the task is cancelled and has ended before this returns none with that exception
// set. The node's operations leave nothing half done when cancelled at a wait. The caller keeps
// node and runtime alive by references of its own for the whole wait.
template <class T>
std::optional<T> run_detached(rt::Runtime& runtime, rt::Task<T> task) {
    return wait_detached(false, [&](const rt::InterruptCheck& check) {
        return runtime.block_on_interruptible(std::move(task), check);
    });
}

// The same, with the task run on the calling thread itself (Runtime::run_on_caller), which spares a
// call that seldom waits the hand-off to a worker and back. A call made from a signal handler
// while this thread's loop is busy runs on the workers instead.
template <class T>
std::optional<T> run_here_detached(rt::Runtime& runtime, rt::Task<T> task) {
    if (t_caller_loop_busy) return run_detached(runtime, std::move(task));
    return wait_detached(true, [&](const rt::InterruptCheck& check) {
        return runtime.run_on_caller_interruptible(std::move(task), check);
    });
}

// KivMesh methods defined in files of their own, joined into the class's method table.
std::span<const PyMethodDef> mesh_stream_methods();
std::span<const PyMethodDef> mesh_channel_methods();
std::span<const PyMethodDef> mesh_capability_methods();

}  // namespace kiv::py
