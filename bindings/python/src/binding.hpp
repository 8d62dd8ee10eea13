#pragma once
// The small binding layer under the _kiv classes: owned references, once-only process-wide
// objects, the module's exception types, argument binding and conversion with fixed error
// texts, detaching from the interpreter, and the guard that keeps C++ exceptions inside.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::py {

// An owned (strong) reference.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A process-wide object made on first use and kept until the process ends. The maker runs
// at most once at a time; a thread waiting for another maker waits detached from the
// interpreter, so the maker can always take the interpreter back.
class OnceObject {
public:
    using Maker = PyObject* (*)();
    // Borrowed; nullptr with an exception set when the maker failed.
    PyObject* get(Maker make);

private:
    std::atomic<PyObject*> obj_{nullptr};
    std::mutex mu_;
};

// ---- exceptions ---------------------------------------------------------------------------

enum class Exc : std::uint8_t {
    Backpressure,
    NotConnected,
    Channel,
    ChannelAuth,
    Identity,
    Token,
};

// The module's exception types (borrowed, process-wide); nullptr with an exception set on
// failure.
PyObject* exception_type(Exc which);
// The panic exception: derives from BaseException, carries internal failures. Not placed in
// the module's namespace.
PyObject* panic_type();

// Each sets the Python error and returns nullptr, so `return raise_...(...)` reads well.
PyObject* raise(PyObject* type, std::string_view message);
PyObject* raise_runtime(std::string_view message);
PyObject* raise_value(std::string_view message);
PyObject* raise_panic(std::string_view message);
// TypeError "argument '<name>': <reason>".
PyObject* raise_arg_type(const char* name, std::string_view reason);

// The panic text of a blocking call made on a thread that drives an asynchronous runtime.
inline constexpr std::string_view kRuntimeInRuntime =
    "Cannot start a runtime from within a runtime. This happens because a function (like `block_on`) "
    "attempted to block the current thread while the thread is being used to drive asynchronous tasks.";

// Runs a method body; no C++ exception leaves it. Allocation failures become MemoryError,
// everything else the panic exception with the failure's text.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        return raise_panic(e.what());
    } catch (...) {
        return raise_panic("unknown internal failure");
    }
}

// Detached from the interpreter for the guard's lifetime (the interpreter lock is released on
// builds that have one). Nothing here may touch Python objects.
class Detached {
public:
    Detached() noexcept : ts_(PyEval_SaveThread()) {}
    ~Detached() { PyEval_RestoreThread(ts_); }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

    // Attached again for a moment, to run the interpreter's signal handlers; true when one raised
    // (the exception is then set, as after PyErr_CheckSignals).
    bool signal_raised() noexcept {
        PyEval_RestoreThread(ts_);
        const bool raised = PyErr_CheckSignals() != 0;
        ts_ = PyEval_SaveThread();
        return raised;
    }

private:
    PyThreadState* ts_;
};

// How often a call that waits detached looks at the interpreter's signals, so that Ctrl-C
// reaches it about as fast as it reaches time.sleep.
inline constexpr std::chrono::milliseconds kSignalCheckEvery{50};

// Takes a C++ lock without ever blocking while attached: tries first, and only when that fails
// waits detached, so a holder that needs the interpreter can always finish.
template <class Lockable>
void lock_detached(Lockable& mu) {
    if (mu.try_lock()) return;
    Detached d;
    mu.lock();
}

// ---- arguments ----------------------------------------------------------------------------

// How a callable binds its arguments: `names` in signature order, the first `required` of them
// without default, the first `positional` of them accepted by position (the rest keyword-only).
struct ArgSpec {
    const char* func;  // as named in binding errors, e.g. "Kiv.poll"
    const char* const* names;
    Py_ssize_t count;
    Py_ssize_t required;
    Py_ssize_t positional;
};

// Vectorcall / METH_FASTCALL | METH_KEYWORDS binding into out[0 .. spec.count) (borrowed
// references, nullptr for arguments not given). False with TypeError set on a binding fault.
bool bind_fast(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out);
// The same for a tuple of positional arguments and a dict of keywords (tp_new).
bool bind_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out);

inline bool absent(PyObject* o) noexcept { return o == nullptr || o == Py_None; }

// A strong reference to d[key] (d a dict or a subclass), empty when missing (no exception) or on
// failure (exception set). The value is owned before any other Python code can run and change
// the dict.
Ref dict_get(PyObject* d, const char* key);

// Converters. Each takes a present, non-None value, writes `out` and returns true, or sets
// the failure (TypeError "argument '<name>': <reason>" for a wrong type, the interpreter's
// OverflowError for an int out of range, the interpreter's encoding error for a str without a
// UTF-8 form) and returns false. A str view points into the object's own UTF-8 form and lives
// as long as the object.
bool to_u64(PyObject* o, const char* name, std::uint64_t& out);
bool to_u16(PyObject* o, const char* name, std::uint16_t& out);
bool to_i64(PyObject* o, const char* name, std::int64_t& out);
bool to_bool(PyObject* o, const char* name, bool& out);
bool to_str(PyObject* o, const char* name, std::string_view& out);
bool to_u32(PyObject* o, const char* name, std::uint32_t& out);
bool to_u8(PyObject* o, const char* name, std::uint8_t& out);
// A bytes object (a bytearray or any other buffer is refused); the span points into the object.
bool to_bytes(PyObject* o, const char* name, std::span<const std::uint8_t>& out);

// Optional forms: an absent or None value leaves `out` empty and succeeds.
template <class T, bool (*Conv)(PyObject*, const char*, T&)>
bool to_optional(PyObject* o, const char* name, std::optional<T>& out) {
    if (absent(o)) {
        out.reset();
        return true;
    }
    T v{};
    if (!Conv(o, name, v)) return false;
    out = std::move(v);
    return true;
}
inline bool opt_u64(PyObject* o, const char* name, std::optional<std::uint64_t>& out) {
    return to_optional<std::uint64_t, to_u64>(o, name, out);
}
inline bool opt_u16(PyObject* o, const char* name, std::optional<std::uint16_t>& out) {
    return to_optional<std::uint16_t, to_u16>(o, name, out);
}
inline bool opt_i64(PyObject* o, const char* name, std::optional<std::int64_t>& out) {
    return to_optional<std::int64_t, to_i64>(o, name, out);
}
inline bool opt_bool(PyObject* o, const char* name, std::optional<bool>& out) {
    return to_optional<bool, to_bool>(o, name, out);
}
inline bool opt_str(PyObject* o, const char* name, std::optional<std::string_view>& out) {
    return to_optional<std::string_view, to_str>(o, name, out);
}

// A METH_FASTCALL | METH_KEYWORDS function in the type a method table stores.
template <class F>
PyCFunction fastcall(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Python text from UTF-8 bytes that are known to be valid.
PyObject* str_from_utf8(std::string_view s);
// Text shown between double quotes: quote, backslash, \n, \r and \t escaped with a backslash,
// every other control character (U+0000..U+001F, U+007F..U+009F) as \u{hex}.
std::string quoted(std::string_view s);

// Instances of the module's classes are `struct { PyObject_HEAD; Body body; }`: the C++ part
// is constructed in place after the header that tp_alloc set up, and destroyed before the
// memory goes back. None of these classes holds references that could form a cycle, so none
// takes part in garbage collection.
template <class T>
T* new_instance(PyObject* type) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyObject* o = tp->tp_alloc(tp, 0);
    if (o == nullptr) return nullptr;
    auto* t = reinterpret_cast<T*>(o);
    new (&t->body) typename T::Body();
    return t;
}

template <class T>
void plain_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    using Body = typename T::Body;
    reinterpret_cast<T*>(self)->body.~Body();
    tp->tp_free(self);
    Py_DECREF(tp);
}

}  // namespace kiv::py
