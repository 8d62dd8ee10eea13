#include "payloads.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace kiv::py {
namespace {

bool refuse_str(const char* name) {
    raise_arg_type(name, "Can't extract `str` to `Vec`");
    return false;
}

bool refuse_non_sequence(PyObject* o, const char* name) {
    raise_arg_type(name, fmt::format("'{}' object cannot be converted to 'Sequence'", Py_TYPE(o)->tp_name));
    return false;
}

// Holds an object's critical section where the interpreter has them (the free-threaded build
// needs it to keep another thread from resizing the object); nothing to hold elsewhere, where
// the caller's attachment already excludes other Python code.
class ObjectSection {
public:
#if PY_VERSION_HEX >= 0x030D0000
    explicit ObjectSection(PyObject* o) { PyCriticalSection_Begin(&cs_, o); }
    ~ObjectSection() { PyCriticalSection_End(&cs_); }
#else
    explicit ObjectSection(PyObject*) {}
#endif
    ObjectSection(const ObjectSection&) = delete;
    ObjectSection& operator=(const ObjectSection&) = delete;

private:
#if PY_VERSION_HEX >= 0x030D0000
    PyCriticalSection cs_;
#endif
};

Bytes copy_bytearray(PyObject* o) {
    ObjectSection lock(o);
    return Bytes::copy_from(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
}

// A private list of a sequence's items: strong references taken in one step (under the
// source's critical section for a list), so conversions that run Python code cannot free or
// move what is still to be read.
Ref items_of(PyObject* seq) { return Ref(PySequence_List(seq)); }

bool to_payload(PyObject* item, const char* name, Bytes& out) {
    if (PyBytes_Check(item)) {
        out = Bytes::copy_from(PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
        return true;
    }
    if (PyByteArray_Check(item)) {
        out = copy_bytearray(item);
        return true;
    }
    if (PyUnicode_Check(item)) return refuse_str(name);
    if (!PySequence_Check(item)) return refuse_non_sequence(item, name);
    Ref ints = items_of(item);
    if (!ints) return false;
    const Py_ssize_t n = PyList_GET_SIZE(ints.get());
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::uint8_t b = 0;
        if (!to_u8(PyList_GET_ITEM(ints.get(), i), name, b)) return false;
        bytes.push_back(b);
    }
    out = Bytes::from_vector(std::move(bytes));
    return true;
}

}  // namespace

bool to_payloads(PyObject* o, const char* name, std::vector<Bytes>& out) {
    if (PyUnicode_Check(o)) return refuse_str(name);
    if (!PySequence_Check(o)) return refuse_non_sequence(o, name);
    Ref items = items_of(o);
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Bytes payload;
        if (!to_payload(PyList_GET_ITEM(items.get(), i), name, payload)) return false;
        out.push_back(std::move(payload));
    }
    return true;
}

}  // namespace kiv::py
