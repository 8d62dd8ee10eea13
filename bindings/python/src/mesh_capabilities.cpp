// KivMesh capability calls (announce, find by filter, find by filter and scope) and the module
// function normalize_gpu_vendor.
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "capability_dict.hpp"
#include "classes.hpp"
#include "mesh_object.hpp"

namespace kiv::py {
namespace {

// TypeError "argument '<name>': ..." unless `o` is a dict or a subclass.
bool check_dict(PyObject* o, const char* name) {
    if (PyDict_Check(o)) return true;
    // The text carries Python's own name for the type: a list gives "'list' object cannot be
    // converted to 'PyDict'".
    raise_arg_type(name, fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(o)->tp_name));
    return false;
}

// The node slot, checked after the dict arguments and before any key of them is read.
bool node_present(const SharedUse& u) {
    // Needs an acquired `u`: its count keeps shutdown from emptying the slot between this test and
    // the later u.node(), which dereferences the pointer without a test of its own.
    if (u.node_ref()) return true;
    raise_runtime(kMeshShutDown);
    return false;
}

// New list of Python ints in the order of `ids`; an empty vector gives an empty list, not None.
// Null with the exception set when an allocation fails.
PyObject* id_list(const std::vector<std::uint64_t>& ids) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyObject* id = PyLong_FromUnsignedLongLong(ids[i]);
        // `list` drops the half-filled list here. The slots not yet reached are still null, which
        // list deallocation accepts.
        if (id == nullptr) return nullptr;
        // The macro takes over the reference to `id`, so nothing is released here. It neither
        // checks the index nor drops an old item, which suits a new list whose slots are each
        // filled once.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id);
    }
    return list.release();
}

const char* const kAnnounceNames[] = {"caps"};
const ArgSpec kAnnounceSpec{"KivMesh.announce_capabilities", kAnnounceNames, 1, 1, 1};

PyObject* mesh_announce_capabilities(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind_fast(kAnnounceSpec, args, nargs, kwnames, a)) return nullptr;
        SharedUse u(mesh_body(self));
        // The order decides which failure the caller sees. On a mesh already shut down, a list
        // gives TypeError, while a dict with unusable contents gives RuntimeError, because its
        // keys have not been read yet. acquire_node() would test the node before the argument, so
        // the two steps are taken apart here.
        if (!u.acquire() || !check_dict(a[0], "caps") || !node_present(u)) return nullptr;
        auto caps = capability_set_from_py(a[0]);
        if (!caps) return nullptr;
        // Failure has two layers. An empty `r` returns with the exception run_blocking left set;
        // an engaged `r` holding an error is the node's own refusal, raised here as RuntimeError.
        // `u` outlives the call, so the node stays in place while the announcement runs.
        auto r = run_blocking(*u.runtime(), u.node().announce_capabilities(std::move(*caps)));
        if (!r) return nullptr;
        if (!*r) return raise_runtime(r->error().display());
        Py_RETURN_NONE;
    });
}

const char* const kFindNames[] = {"filter"};
const ArgSpec kFindSpec{"KivMesh.find_nodes", kFindNames, 1, 1, 1};

PyObject* mesh_find_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind_fast(kFindSpec, args, nargs, kwnames, a)) return nullptr;
        SharedUse u(mesh_body(self));
        if (!u.acquire() || !check_dict(a[0], "filter") || !node_present(u)) return nullptr;
        auto filter = capability_filter_from_py(a[0]);
        if (!filter) return nullptr;
        // The index is read in place; the runtime is not entered.
        return id_list(u.node().capability_index->query(*filter));
    });
}

const char* const kFindScopedNames[] = {"filter", "scope"};
const ArgSpec kFindScopedSpec{"KivMesh.find_nodes_scoped", kFindScopedNames, 2, 2, 2};

PyObject* mesh_find_nodes_scoped(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind_fast(kFindScopedSpec, args, nargs, kwnames, a)) return nullptr;
        SharedUse u(mesh_body(self));
        // Both shapes are checked before either dict is read, so a scope that is not a dict is
        // reported even when the filter holds a bad value.
        if (!u.acquire() || !check_dict(a[0], "filter") || !check_dict(a[1], "scope") || !node_present(u)) {
            return nullptr;
        }
        auto filter = capability_filter_from_py(a[0]);
        if (!filter) return nullptr;
        auto scope = scope_filter_from_py(a[1]);
        if (!scope) return nullptr;
        return id_list(u.node().find_nodes_by_filter_scoped(*filter, scope->filter()));
    });
}

const char* const kVendorNames[] = {"vendor"};
const ArgSpec kVendorSpec{"normalize_gpu_vendor", kVendorNames, 1, 1, 1};

PyObject* normalize_gpu_vendor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind_fast(kVendorSpec, args, nargs, kwnames, a)) return nullptr;
        std::string_view vendor;
        if (!to_str(a[0], "vendor", vendor)) return nullptr;
        using capability::GpuVendor;
        // Kept for Unknown and for a value that matches no case. With the folding the docstring
        // describes, "NVIDIA" becomes "nvidia", while " nvidia" with its leading space stays
        // "unknown". Without a default label, compilers can warn when a new enumerator has no
        // case.
        std::string_view name = "unknown";
        switch (parse_gpu_vendor(vendor)) {
            case GpuVendor::Nvidia: name = "nvidia"; break;
            case GpuVendor::Amd: name = "amd"; break;
            case GpuVendor::Intel: name = "intel"; break;
            case GpuVendor::Apple: name = "apple"; break;
            case GpuVendor::Qualcomm: name = "qualcomm"; break;
            case GpuVendor::Unknown: break;
        }
        return str_from_utf8(name);
    });
}

// No null entry closes this table; its length travels in the span that mesh_capability_methods()
// returns. A terminator here would hide whatever follows it in the joined table, since Python
// stops at the first null name.
const PyMethodDef g_capability_methods[] = {
    {"announce_capabilities", fastcall(mesh_announce_capabilities), METH_FASTCALL | METH_KEYWORDS,
     "announce_capabilities($self, caps)\n--\n\n"
     "Announce this node's capabilities to every directly-\n"
     "connected peer. Also self-indexes, so `find_nodes` on this\n"
     "same node matches on the announcement.\n\n"
     "Multi-hop propagation is deferred \xe2\x80\x94 peers more than one\n"
     "hop away will not see the announcement."},
    {"find_nodes", fastcall(mesh_find_nodes), METH_FASTCALL | METH_KEYWORDS,
     "find_nodes($self, filter)\n--\n\n"
     "Query the local capability index. Returns node ids\n"
     "(including our own when we self-match) whose latest\n"
     "announcement matches `filter`."},
    {"find_nodes_scoped", fastcall(mesh_find_nodes_scoped), METH_FASTCALL | METH_KEYWORDS,
     "find_nodes_scoped($self, filter, scope)\n--\n\n"
     "Scoped variant of `find_nodes`: the matching node ids are\n"
     "further filtered by `scope`, a dict such as {\"kind\": \"any\"},\n"
     "{\"kind\": \"global_only\"}, {\"kind\": \"same_subnet\"},\n"
     "{\"kind\": \"tenant\", \"tenant\": ...} or {\"kind\": \"regions\", \"regions\": [...]},\n"
     "checked against the scope each node claims with its reserved\n"
     "\"scope:\" tags. Nodes without such tags stay visible under most\n"
     "scopes; nodes tagged \"scope:subnet-local\" show up only under\n"
     "{\"kind\": \"same_subnet\"}."},
};

}  // namespace

std::span<const PyMethodDef> mesh_capability_methods() { return g_capability_methods; }

// Not const and of static lifetime, because PyCFunction_NewEx takes a plain PyMethodDef pointer
// and the function object keeps it rather than a copy.
PyMethodDef g_normalize_gpu_vendor = {
    "normalize_gpu_vendor", fastcall(normalize_gpu_vendor), METH_FASTCALL | METH_KEYWORDS,
    "normalize_gpu_vendor(vendor)\n--\n\n"
    "Normalize a GPU vendor string to its canonical lowercase form.\n\n"
    "ASCII letters are folded to lower case (nothing is trimmed) and the result\n"
    "is one of \"nvidia\", \"amd\", \"intel\", \"apple\", \"qualcomm\"; every other\n"
    "text, the empty one included, is \"unknown\"."};

}  // namespace kiv::py
