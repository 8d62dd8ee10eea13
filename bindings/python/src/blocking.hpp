#pragma once
// Blocking calls into a runtime from Python: run to completion attached, or wait detached from
// the interpreter with Ctrl-C honoured, and the one mapping of what such a wait can end in to
// Python exceptions.
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "binding.hpp"
#include "runtime/interruptible.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace kiv::py {

// Runs `task` on `runtime` from the calling thread, which must not drive a runtime itself, with
// the interpreter attached. Returns the result, or none with the panic exception (or MemoryError)
// set.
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

// The check of a wait detached in `d`: runs the interpreter's signal handlers every
// kSignalCheckEvery and gives up when one raised (KeyboardInterrupt on Ctrl-C), leaving that
// exception set.
inline rt::InterruptCheck signal_check(Detached& d) {
    return {kSignalCheckEvery, [&d] { return d.signal_raised(); }};
}

// Runs `wait(check)` detached from the interpreter, where `wait` is an interruptible runtime call
// (rt::wait_task's contract: it gives up once `check` says so, and leaves nothing running behind)
// returning something that tests false when it gave up, and `check` does what signal_check does.
// Returns what `wait` returned; when that tests false, an exception is set: the signal handler's
// when the check gave up, MemoryError when `wait` threw std::bad_alloc, the panic exception with
// the failure's text for any other exception. On a runtime thread nothing runs and the panic
// exception is set.
template <class Wait>
auto wait_detached(Wait&& wait) -> decltype(wait(std::declval<const rt::InterruptCheck&>())) {
    decltype(wait(std::declval<const rt::InterruptCheck&>())) out{};
    if (rt::in_runtime_thread()) {
        raise_panic(kRuntimeInRuntime);
        return out;
    }
    std::string panic;
    bool no_memory = false;
    bool interrupted = false;
    {
        Detached d;
        const rt::InterruptCheck check{kSignalCheckEvery, [&] { return interrupted = d.signal_raised(); }};
        try {
            out = wait(check);
        } catch (const std::bad_alloc&) {
            no_memory = true;
        } catch (const std::exception& e) {
            try {
                panic = e.what();
            } catch (const std::bad_alloc&) {
                no_memory = true;
            }
        } catch (...) {
            panic = "unknown internal failure";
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

// Runs `task` on `runtime`'s workers through wait_detached: when Ctrl-C gives the wait up, the
// task is cancelled and has ended before none is returned with KeyboardInterrupt set. Cancelled
// at a wait, the node's and the bus's operations give back what they hold (send credit, a
// handshake's slot, a socket), but what they did before that wait stays done: packets that left
// stay sent (a publish's to the subscribers it reached), and their receivers may act on them (a
// publisher may still take in the node whose subscribe_channel was interrupted). The caller keeps
// what the task uses alive by references of its own for the whole wait.
template <class T>
std::optional<T> run_detached(rt::Runtime& runtime, rt::Task<T> task) {
    return wait_detached([&](const rt::InterruptCheck& check) {
        return runtime.block_on_interruptible(std::move(task), check);
    });
}

// The same, with the task run on the calling thread itself (Runtime::run_on_caller), which spares a
// call that seldom waits the hand-off to a worker and back. Called from a signal handler while an
// outer wait of this thread runs its handlers, it runs on the workers instead (the runtime sees to
// that).
template <class T>
std::optional<T> run_here_detached(rt::Runtime& runtime, rt::Task<T> task) {
    return wait_detached([&](const rt::InterruptCheck& check) {
        return runtime.run_on_caller_interruptible(std::move(task), check);
    });
}

}  // namespace kiv::py
