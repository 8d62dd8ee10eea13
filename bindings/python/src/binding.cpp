/*
 * Turns Python call arguments into C++ values and C++ failures into Python exceptions. A method
 * first binds its raw arguments into an array of borrowed pointers, one slot per name in its
 * ArgSpec, then passes each slot to a converter that checks the type and writes a C++ value.
 * Failures on that path set a Python exception and come back as false or nullptr, so callers just
 * return. The exception types are process-wide objects built on first request, each in its own
 * lock-guarded slot, and raising a panic may itself trigger building its type.
 */
#include "binding.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <string>

namespace kiv::py {

// Double-checked creation: once the object is stored, the acquire load returns it without touching
// the mutex, and pairs with the release store so the reader sees a finished object. A failed maker
// stores nothing, so its exception goes to this caller and the next call tries again.
PyObject* OnceObject::get(Maker make) {
    if (PyObject* o = obj_.load(std::memory_order_acquire)) return o;
    // Wait for the guard detached: another thread may be making the object and need the
    // interpreter to finish.
    {
        Detached d;
        mu_.lock();
    }
    // The mutex is already held from the block above; that block ends first so that this thread is
    // attached again before `make` uses the interpreter.
    std::lock_guard lock(mu_, std::adopt_lock);
    // Another thread may have stored the object while this one waited for the mutex; without this
    // second look it would be made twice.
    PyObject* o = obj_.load(std::memory_order_acquire);
    if (o == nullptr) {
        o = make();
        if (o != nullptr) obj_.store(o, std::memory_order_release);
    }
    return o;
}

// ---- exceptions ---------------------------------------------------------------------------

namespace {

struct ExcInfo {
    const char* name;
    const char* doc;
};

// Indexed by the numeric value of Exc, so the entries must stay in the order of its enumerators;
// kExcMakers follows the same order.
constexpr ExcInfo kExc[] = {
    {"_kiv.BackpressureError",
     "Raised when a stream's per-stream in-flight window is full. The caller's events were NOT sent \xE2\x80\x94 "
     "decide whether to drop, retry, or buffer at the app layer. See send_with_retry / send_blocking for two "
     "built-in policies."},
    {"_kiv.NotConnectedError",
     "Raised when a stream's peer session is gone (never connected, disconnected, or the stream was closed)."},
    {"_kiv.ChannelError",
     "Raised when a channel operation fails for a reason other than auth: invalid name / visibility, unknown "
     "channel, rate limit, transport failure. Authorization-specific rejections raise the subclass "
     "`ChannelAuthError`."},
    {"_kiv.ChannelAuthError",
     "Raised when a Subscribe / Unsubscribe is rejected because the publisher's ACL denied the subscriber. "
     "Subclass of `ChannelError`."},
    {"_kiv.IdentityError",
     "Raised for malformed inputs at the identity layer (wrong seed length, invalid entity id, unknown scope, "
     "etc.). Token-validity failures raise `TokenError` instead."},
    {"_kiv.TokenError",
     "Raised when a token fails validation. The message has the form `token: <kind>` where `<kind>` is one of "
     "`invalid_signature` | `not_yet_valid` | `expired` | `delegation_exhausted` | `delegation_not_allowed` | "
     "`not_authorized` | `invalid_format` | `read_only`."},
};
constexpr std::size_t kExcCount = sizeof(kExc) / sizeof(kExc[0]);

// One slot per exception type, each with its own mutex, so that making one type can ask for
// another.
OnceObject g_exc[kExcCount];
OnceObject g_panic;

// On failure the interpreter's own error is cleared and replaced by the panic exception, so
// callers see nullptr with that set.
PyObject* new_exception(Exc which, PyObject* base) {
    const ExcInfo& info = kExc[static_cast<std::size_t>(which)];
    PyObject* t = PyErr_NewExceptionWithDoc(info.name, info.doc, base, nullptr);
    if (t == nullptr) {
        PyErr_Clear();
        raise_panic("Failed to initialize new exception type.");
    }
    return t;
}

template <Exc W>
PyObject* make_exception() {
    PyObject* base = PyExc_Exception;
    // The subclass needs its base first. This runs inside the ChannelAuth slot's lock and takes
    // the Channel slot's; the Channel maker never asks for ChannelAuth, so the two cannot wait for
    // each other.
    if constexpr (W == Exc::ChannelAuth) {
        base = exception_type(Exc::Channel);
        if (base == nullptr) return nullptr;
    }
    return new_exception(W, base);
}

using Maker = PyObject* (*)();
constexpr Maker kExcMakers[] = {
    make_exception<Exc::Backpressure>, make_exception<Exc::NotConnected>, make_exception<Exc::Channel>,
    make_exception<Exc::ChannelAuth>,  make_exception<Exc::Identity>,     make_exception<Exc::Token>,
};

// Calls the interpreter directly instead of going through new_exception: that one reports failure
// with raise_panic, which would come back to g_panic while this thread holds its non-recursive
// mutex.
PyObject* make_panic() {
    return PyErr_NewExceptionWithDoc(
        "_kiv.InternalPanic",
        "An internal failure of the library caught at the method boundary. Derives from BaseException, so a "
        "plain `except Exception` does not swallow it.",
        PyExc_BaseException, nullptr);
}

}  // namespace

PyObject* exception_type(Exc which) {
    const auto i = static_cast<std::size_t>(which);
    return g_exc[i].get(kExcMakers[i]);
}

PyObject* panic_type() { return g_panic.get(make_panic); }

// Bytes that are not valid UTF-8 become U+FFFD instead of failing, so a C++ message in any
// encoding can still be reported. PyErr_SetObject takes its own reference, hence the release of
// `text`.
PyObject* raise(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return nullptr;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return nullptr;
}

PyObject* raise_runtime(std::string_view message) { return raise(PyExc_RuntimeError, message); }
PyObject* raise_value(std::string_view message) { return raise(PyExc_ValueError, message); }

PyObject* raise_panic(std::string_view message) {
    PyObject* t = panic_type();
    if (t == nullptr) return nullptr;  // the failure to make the type stays set
    return raise(t, message);
}

PyObject* raise_arg_type(const char* name, std::string_view reason) {
    return raise(PyExc_TypeError, fmt::format("argument '{}': {}", name, reason));
}

// ---- binding ------------------------------------------------------------------------------

namespace {

std::string plural(Py_ssize_t n, const char* word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// Always returns false, so the binders can return its result directly. With required 1, positional
// 3 and 4 given, the text reads "f() takes from 1 to 3 positional arguments but 4 were given".
bool too_many_positional(const ArgSpec& spec, Py_ssize_t given) {
    std::string takes;
    if (spec.required == spec.positional) {
        takes = plural(spec.positional, "positional argument");
    } else {
        takes = fmt::format("from {} to {} positional arguments", spec.required, spec.positional);
    }
    raise(PyExc_TypeError, fmt::format("{}() takes {} but {} {} given", spec.func, takes, given,
                                       given == 1 ? "was" : "were"));
    return false;
}

// Finds the slot by a linear search of the names. A slot already filled, by position or by an
// earlier keyword, means the argument was given twice; this relies on the binders clearing `out`
// first.
bool assign_keyword(const ArgSpec& spec, PyObject* key, PyObject* value, PyObject** out) {
    if (!PyUnicode_Check(key)) {
        raise(PyExc_TypeError, fmt::format("{}() keywords must be strings", spec.func));
        return false;
    }
    for (Py_ssize_t i = 0; i < spec.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, spec.names[i]) == 0) {
            if (out[i] != nullptr) {
                raise(PyExc_TypeError, fmt::format("{}() got multiple values for argument '{}'", spec.func,
                                                   spec.names[i]));
                return false;
            }
            out[i] = value;
            return true;
        }
    }
    // The key is handed over as a str object through %U, so it needs no UTF-8 form, which a key
    // with a lone surrogate lacks.
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.func, key);
    return false;
}

// Gathers every missing name before raising, so one error lists them all: "f() missing 2 required
// positional arguments: 'a', 'b'".
bool check_required(const ArgSpec& spec, PyObject** out) {
    std::string missing;
    Py_ssize_t n = 0;
    for (Py_ssize_t i = 0; i < spec.required; ++i) {
        if (out[i] != nullptr) continue;
        if (n > 0) missing += ", ";
        missing += fmt::format("'{}'", spec.names[i]);
        ++n;
    }
    if (n == 0) return true;
    raise(PyExc_TypeError, fmt::format("{}() missing {}: {}", spec.func,
                                       plural(n, "required positional argument"), missing));
    return false;
}

}  // namespace

bool bind_fast(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
    // The count may carry the vectorcall offset flag in its top bit; the macro strips it.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    for (Py_ssize_t i = 0; i < spec.count; ++i) out[i] = nullptr;
    // Must come before the copy: it keeps the loop below within `out`, given that spec.positional
    // does not exceed spec.count.
    if (nargs > spec.positional) return too_many_positional(spec, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            // Keyword values follow the positional ones in `args`: with two positional arguments
            // and kwnames ("c",), the value of c is args[2].
            if (!assign_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
        }
    }
    return check_required(spec, out);
}

// Either container may be null, meaning nothing was given that way. The slots borrow from the
// tuple and the dict, so both must outlive the use of `out`.
bool bind_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) {
    for (Py_ssize_t i = 0; i < spec.count; ++i) out[i] = nullptr;
    const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
    if (nargs > spec.positional) return too_many_positional(spec, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!assign_keyword(spec, key, value, out)) return false;
        }
    }
    return check_required(spec, out);
}

Ref dict_get(PyObject* d, const char* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* v = nullptr;
    // A missing key returns 0 and leaves `v` null, so it too yields an empty Ref; only
    // PyErr_Occurred tells the two cases apart.
    if (PyDict_GetItemStringRef(d, key, &v) < 0) return Ref();
    return Ref(v);
#else
    Ref k(PyUnicode_FromString(key));
    if (!k) return Ref();
    // The lookup returns a borrowed pointer, so the reference is taken at once, before `k` is
    // released on return.
    return Ref::borrow(PyDict_GetItemWithError(d, k.get()));
#endif
}

// ---- conversions --------------------------------------------------------------------------

namespace {

const char* type_name(PyObject* o) noexcept { return Py_TYPE(o)->tp_name; }

bool not_an_int(PyObject* o, const char* name) {
    raise_arg_type(name, fmt::format("'{}' object cannot be interpreted as an integer", type_name(o)));
    return false;
}

}  // namespace

// Accepts whatever has __index__, so a float is refused rather than truncated. The check up front
// gives an error that names the argument; a negative or too large int gets the interpreter's
// OverflowError.
bool to_u64(PyObject* o, const char* name, std::uint64_t& out) {
    if (!PyIndex_Check(o)) return not_an_int(o, name);
    Ref idx(PyNumber_Index(o));
    if (!idx) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // All bits set is both the error mark and the valid value 2^64-1, so only a pending exception
    // makes it a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

namespace {

// An unsigned int narrower than 64 bits: the interpreter's errors for what is not an int or is
// negative, OverflowError above the width.
template <class T>
bool to_narrow(PyObject* o, const char* name, T& out) {
    std::uint64_t v = 0;
    if (!to_u64(o, name, v)) return false;
    // For a 16-bit target 65535 passes and 65536 raises, with the width in the message computed as
    // 2 * 8.
    if (v > std::numeric_limits<T>::max()) {
        PyErr_Format(PyExc_OverflowError, "int too big to convert to an unsigned %d-bit integer",
                     static_cast<int>(sizeof(T) * 8));
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

}  // namespace

bool to_u32(PyObject* o, const char* name, std::uint32_t& out) { return to_narrow(o, name, out); }
bool to_u16(PyObject* o, const char* name, std::uint16_t& out) { return to_narrow(o, name, out); }
bool to_u8(PyObject* o, const char* name, std::uint8_t& out) { return to_narrow(o, name, out); }

bool to_bytes(PyObject* o, const char* name, std::span<const std::uint8_t>& out) {
    if (!PyBytes_Check(o)) {
        raise_arg_type(name, fmt::format("expected bytes, got {}", type_name(o)));
        return false;
    }
    out = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                                        static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    return true;
}

bool to_i64(PyObject* o, const char* name, std::int64_t& out) {
    if (!PyIndex_Check(o)) return not_an_int(o, name);
    Ref idx(PyNumber_Index(o));
    if (!idx) return false;
    const long long v = PyLong_AsLongLong(idx.get());
    // As in to_u64, -1 is a legitimate value unless an exception is pending.
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// Only True and False pass; 0, 1 and other truthy or falsy values are refused. Both are
// singletons, so comparing pointers is enough.
bool to_bool(PyObject* o, const char* name, bool& out) {
    if (!PyBool_Check(o)) {
        raise_arg_type(name, fmt::format("expected bool, got {}", type_name(o)));
        return false;
    }
    out = o == Py_True;
    return true;
}

bool to_str(PyObject* o, const char* name, std::string_view& out) {
    if (!PyUnicode_Check(o)) {
        raise_arg_type(name, fmt::format("expected str, got {}", type_name(o)));
        return false;
    }
    Py_ssize_t len = 0;
    // The interpreter caches the UTF-8 form inside the str, which is why no copy is needed. The
    // explicit length keeps embedded NUL characters.
    const char* p = PyUnicode_AsUTF8AndSize(o, &len);
    if (p == nullptr) return false;
    out = std::string_view(p, static_cast<std::size_t>(len));
    return true;
}

// Strict, unlike raise: invalid bytes give nullptr with UnicodeDecodeError set.
PyObject* str_from_utf8(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and
        // pass for control characters below 0x20.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else if (u == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
                    // U+0080..U+009F, the second block of control characters, in its UTF-8 form.
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace kiv::py
