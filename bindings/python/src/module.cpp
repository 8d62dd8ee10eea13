// The module _kiv: its definition, its one exported entry point and the exec step that fills
// the namespace and __all__ in a fixed order.
#include "classes.hpp"

namespace kiv::py {
namespace {

// Appends `name` to the module's __all__ (made on first use), then sets the attribute.
bool add(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return false;
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    Ref text(PyUnicode_FromString(name));
    if (!text) return false;
    if (!PyList_Check(all.get()) || PyList_Append(all.get(), text.get()) < 0) {
        PyErr_Clear();
        raise_panic("could not append __name__ to __all__");
        return false;
    }
    return PyObject_SetAttrString(module, name, value) == 0;
}

bool add_type(PyObject* module, const char* name, PyObject* (*type)()) { return add(module, name, type()); }

// A module function: a function object bound to the module, under its own name.
bool add_function(PyObject* module, PyMethodDef* def) {
    Ref name(PyModule_GetNameObject(module));
    if (!name) return false;
    Ref fn(PyCFunction_NewEx(def, module, name.get()));
    return fn && add(module, def->ml_name, fn.get());
}

bool add_exception(PyObject* module, const char* name, Exc which) {
    return add(module, name, exception_type(which));
}

bool add_token_functions(PyObject* module) {
    for (PyMethodDef* def = g_token_functions; def->ml_name != nullptr; ++def)
        if (!add_function(module, def)) return false;
    return true;
}

// The interpreter that made the process-wide type objects; they must not leak into another.
std::atomic<PyInterpreterState*> g_home{nullptr};

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "_kiv: exec expects a module object");
        return -1;
    }
    PyInterpreterState* here = PyInterpreterState_Get();
    PyInterpreterState* expected = nullptr;
    if (!g_home.compare_exchange_strong(expected, here) && expected != here) {
        PyErr_SetString(PyExc_ImportError, "_kiv cannot be imported in more than one interpreter per process");
        return -1;
    }
    // The order below is the order of the namespace and of __all__. Later classes and functions
    // take their places between these steps.
    const bool ok = add_type(module, "Kiv", kiv_type) && add_type(module, "IngestResult", ingest_result_type) &&
                    add_type(module, "StoredEvent", stored_event_type) &&
                    add_type(module, "PollResponse", poll_response_type) && add_type(module, "Stats", stats_type) &&
                    add_type(module, "KivKeypair", kiv_keypair_type) &&
                    add_type(module, "RedisStreamDedup", redis_stream_dedup_type) &&
                    add_function(module, &g_generate_kiv_keypair) &&
                    add_type(module, "KivMesh", kiv_mesh_type) &&
                    add_type(module, "KivStream", kiv_stream_type) &&
                    add_type(module, "KivStreamStats", kiv_stream_stats_type) &&
                    add_exception(module, "BackpressureError", Exc::Backpressure) &&
                    add_exception(module, "NotConnectedError", Exc::NotConnected) &&
                    add_exception(module, "ChannelError", Exc::Channel) &&
                    add_exception(module, "ChannelAuthError", Exc::ChannelAuth) &&
                    add_type(module, "Identity", identity_type) && add_token_functions(module) &&
                    add_function(module, &g_normalize_gpu_vendor) &&
                    add_exception(module, "IdentityError", Exc::Identity) &&
                    add_exception(module, "TokenError", Exc::Token);
    return ok ? 0 : -1;
}

int exec_slot(PyObject* module) noexcept {
    try {
        return exec_module(module);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown internal failure");
    }
    return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_slot)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "_kiv",
    "Kiv Python module.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kiv::py

PyMODINIT_FUNC PyInit__kiv(void) { return PyModuleDef_Init(&kiv::py::g_def); }
