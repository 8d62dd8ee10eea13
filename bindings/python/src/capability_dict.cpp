/*
 * Converts Python dicts into C++ capability sets, filters and scopes through layers of small
 * readers. The lowest one fetches a key, typed readers above it check and copy the value, and one
 * function per nested record chains those readers. A reader returns false with a Python exception
 * set, and an absent key counts as success, so callers can stop at the first false without raising
 * anything themselves. The exported converters fill a local object and return it only after the
 * last step succeeds. They use the Python C API throughout, so the caller must hold the GIL.
 */
#include "capability_dict.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "identity/capability/host_names.hpp"

namespace kiv::py {

using namespace kiv::capability;

namespace {

const char* type_name(PyObject* o) noexcept { return Py_TYPE(o)->tp_name; }

// d[key] owned (see dict_get); empty when the key is missing or None.
bool field(PyObject* d, const char* key, Ref& out) {
    out = dict_get(d, key);
    // An empty result has two meanings: a lookup that raised, which fails here, and a missing key,
    // which succeeds with out left empty.
    if (!out) return !PyErr_Occurred();
    // Dropping None here lets the typed readers treat "missing" and "None" with a single test on
    // the reference.
    if (out.get() == Py_None) out = Ref();
    return true;
}

bool str_value(PyObject* v, const char* key, std::string& out) {
    if (!PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "field \"%s\": expected str, got %s", key, type_name(v));
        return false;
    }
    Py_ssize_t n = 0;
    // This fails with an exception for text that UTF-8 cannot encode, such as a lone surrogate.
    // The buffer belongs to the str object, hence the copy below.
    const char* p = PyUnicode_AsUTF8AndSize(v, &n);
    if (p == nullptr) return false;
    // The explicit length keeps embedded NUL characters, which a C string copy would cut off.
    out.assign(p, static_cast<std::size_t>(n));
    return true;
}

bool get_opt_str(PyObject* d, const char* key, std::optional<std::string>& out) {
    Ref v;
    if (!field(d, key, v)) return false;
    if (!v) return true;
    // The optional is engaged before the conversion runs, so after a failure it may hold an empty
    // string. Callers must look at the return value first.
    return str_value(v.get(), key, out.emplace());
}

// Missing or None leaves `out` as it is.
bool get_str_into(PyObject* d, const char* key, std::string& out) {
    // Reading into a temporary keeps the default already in out when the key is absent, and also
    // when the conversion fails.
    std::optional<std::string> s;
    if (!get_opt_str(d, key, s)) return false;
    if (s) out = std::move(*s);
    return true;
}

// An int, or any object with an integer index (bool included).
bool index_value(PyObject* v, const char* key, Ref& out) {
    // A float has no integer index, so 3.0 raises TypeError here instead of being truncated.
    if (!PyIndex_Check(v)) {
        PyErr_Format(PyExc_TypeError, "field \"%s\": '%s' object cannot be interpreted as an integer", key,
                     type_name(v));
        return false;
    }
    // This may run a Python __index__ method, which could change the dict. The caller's own
    // reference keeps v alive meanwhile.
    out = Ref(PyNumber_Index(v));
    return static_cast<bool>(out);
}

bool get_opt_u32(PyObject* d, const char* key, std::optional<std::uint32_t>& out) {
    Ref v;
    if (!field(d, key, v)) return false;
    if (!v) return true;
    Ref idx;
    if (!index_value(v.get(), key, idx)) return false;
    // Beyond the signed 64-bit range this is the interpreter's own OverflowError.
    const long long x = PyLong_AsLongLong(idx.get());
    // The return value -1 is ambiguous. A genuine -1 has no exception pending, so it passes this
    // test and is refused by the range check below.
    if (x == -1 && PyErr_Occurred()) return false;
    // Values are refused, not wrapped: 4294967295 is accepted, while 4294967296 and -1 raise
    // OverflowError.
    if (x < 0 || x > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::uint32_t>(x);
    return true;
}

bool get_u32_into(PyObject* d, const char* key, std::uint32_t& out) {
    std::optional<std::uint32_t> v;
    if (!get_opt_u32(d, key, v)) return false;
    if (v) out = *v;
    return true;
}

// Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464.
std::uint16_t clamp16(std::uint32_t v) noexcept {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::uint16_t>::max()));
}

// Two limits apply. A value from 65536 to 4294967295 is clamped to 65535, but one that does not
// fit 32 bits, or is negative, still raises in get_opt_u32.
bool get_u16_clamped_into(PyObject* d, const char* key, std::uint16_t& out) {
    std::optional<std::uint32_t> v;
    if (!get_opt_u32(d, key, v)) return false;
    if (v) out = clamp16(*v);
    return true;
}

bool get_opt_u64(PyObject* d, const char* key, std::optional<std::uint64_t>& out) {
    Ref v;
    if (!field(d, key, v)) return false;
    if (!v) return true;
    Ref idx;
    if (!index_value(v.get(), key, idx)) return false;
    const unsigned long long x = PyLong_AsUnsignedLongLong(idx.get());
    // The error marker equals the largest valid value, 18446744073709551615, so only a pending
    // exception tells them apart. Negative and larger integers raise OverflowError.
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = x;
    return true;
}

bool get_opt_bool(PyObject* d, const char* key, std::optional<bool>& out) {
    Ref v;
    if (!field(d, key, v)) return false;
    if (!v) return true;
    // Only real bool objects pass; there is no truth test, so 1, 0 or "yes" raises TypeError. The
    // integer readers are laxer and take True as 1.
    if (!PyBool_Check(v.get())) {
        PyErr_Format(PyExc_TypeError, "field \"%s\": expected bool, got %s", key, type_name(v.get()));
        return false;
    }
    out = v.get() == Py_True;
    return true;
}

// On success an empty out means that no dict was given, while an empty dict comes back as a valid
// reference. Callers rely on this to tell an absent section from a present one with no keys.
bool get_opt_dict(PyObject* d, const char* key, Ref& out) {
    if (!field(d, key, out)) return false;
    if (out && !PyDict_Check(out.get())) {
        PyErr_Format(PyExc_TypeError, "field \"%s\" must be a dict", key);
        return false;
    }
    return true;
}

// A private copy of the list (or list subclass) under `key`: its items are owned by the copy,
// so converting one item cannot free another, whatever the conversion does to the original.
bool get_opt_list(PyObject* d, const char* key, Ref& out) {
    Ref v;
    if (!field(d, key, v)) return false;
    if (!v) return true;
    // Lists only: a tuple raises here, although str_sequence accepts one.
    if (!PyList_Check(v.get())) {
        PyErr_Format(PyExc_TypeError, "field \"%s\" must be a list", key);
        return false;
    }
    // The upper bound is clipped to the list's length, so this copies the whole list. A null
    // result means the copy failed with an exception set.
    out = Ref(PyList_GetSlice(v.get(), 0, PY_SSIZE_T_MAX));
    return static_cast<bool>(out);
}

// Any sequence of str except a str itself; the items are read from an owned snapshot.
bool str_sequence(PyObject* v, const char* key, std::vector<std::string>& out) {
    // A str is itself a sequence, so without the first test "gpu" would be read as the three items
    // "g", "p" and "u". Sets and dicts fail the second test.
    if (PyUnicode_Check(v) || !PySequence_Check(v)) {
        PyErr_Format(PyExc_TypeError, "field \"%s\" must be a sequence of str, not %s", key, type_name(v));
        return false;
    }
    // Building the tuple may run the object's own Python iteration code. After that the length and
    // the items are fixed, so the unchecked tuple macros below stay in bounds.
    Ref items(PySequence_Tuple(v));
    if (!items) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    // Earlier contents are dropped, which lets pair_vec_from_list reuse one vector for all its
    // items.
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "field \"%s\" items must be str, got %s", key, type_name(item));
            return false;
        }
        Py_ssize_t len = 0;
        const char* p = PyUnicode_AsUTF8AndSize(item, &len);
        if (p == nullptr) return false;
        out.emplace_back(p, static_cast<std::size_t>(len));
    }
    return true;
}

// Empty when missing or None.
bool get_opt_str_list(PyObject* d, const char* key, std::vector<std::string>& out) {
    Ref v;
    if (!field(d, key, v)) return false;
    if (!v) {
        // Unlike get_str_into, an absent key does not keep a default here; it empties the vector.
        out.clear();
        return true;
    }
    return str_sequence(v.get(), key, out);
}

// Runs `each(item)` on every item of the list under `key`; an item that is not a dict raises
// TypeError "<key> items must be dicts".
template <class Each>
bool for_each_dict(PyObject* d, const char* key, Each&& each) {
    Ref list;
    if (!get_opt_list(d, key, list)) return false;
    if (!list) return true;
    const Py_ssize_t n = PyList_GET_SIZE(list.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A borrowed reference, valid because the private list copy owns the item for the whole
        // loop.
        PyObject* item = PyList_GET_ITEM(list.get(), i);
        if (!PyDict_Check(item)) {
            PyErr_Format(PyExc_TypeError, "%s items must be dicts", key);
            return false;
        }
        // The callback must have set an exception when it returns false. Records it has already
        // appended stay in the target, which is harmless because the exported converters discard
        // the whole result on failure.
        if (!each(item)) return false;
    }
    return true;
}

// Name and version pairs: items with fewer than two strings are skipped, the rest of a longer
// one is ignored.
bool pair_vec_from_list(PyObject* d, const char* key, std::vector<NameVersion>& out) {
    Ref list;
    if (!get_opt_list(d, key, list)) return false;
    if (!list) return true;
    const Py_ssize_t n = PyList_GET_SIZE(list.get());
    std::vector<std::string> strs;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Every string of an item is checked before its length is looked at, so a third element
        // that is not a str raises even though it would be ignored.
        if (!str_sequence(PyList_GET_ITEM(list.get(), i), key, strs)) return false;
        // For example, ["python", "3.12", "extra"] gives ("python", "3.12"), and ["python"] adds
        // nothing. The moved-from strings are cleared by the next str_sequence call.
        if (strs.size() >= 2) out.emplace_back(std::move(strs[0]), std::move(strs[1]));
    }
    return true;
}

// The value as a single-precision float, divided by 10 and multiplied by 10 again, truncated.
// Large values may come back slightly changed; that is the stored form.
std::uint32_t through_single_precision(std::uint32_t v) noexcept {
    // A float has 24 significant bits, so 16777217 already becomes 16777216 here and comes back as
    // that, whereas a small value such as 105 is returned unchanged.
    float f = static_cast<float>(v);
    f = f / 10.0f;
    f = f * 10.0f;
    // Converting a float of 2^32 or more to uint32 is undefined behaviour, and rounding can reach
    // that: 4294967295 becomes 4294967296.0 on entry. Such results saturate to the maximum.
    if (!(f < 4294967296.0f)) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(f);
}

bool gpu_info_from_dict(PyObject* d, GpuInfo& g) {
    std::optional<std::string> vendor;
    if (!get_opt_str(d, "vendor", vendor)) return false;
    // An unrecognised vendor does not raise; it is stored as Unknown. Without the key the default
    // of g stays.
    if (vendor) g.vendor = parse_gpu_vendor(*vendor);
    std::optional<std::uint32_t> fp16;
    if (!get_str_into(d, "model", g.model) || !get_u32_into(d, "vram_mb", g.vram_mb) ||
        !get_u16_clamped_into(d, "compute_units", g.compute_units) ||
        !get_u16_clamped_into(d, "tensor_cores", g.tensor_cores) || !get_opt_u32(d, "fp16_tflops_x10", fp16)) {
        return false;
    }
    if (fp16) g.fp16_tflops_x10 = through_single_precision(*fp16);
    return true;
}

bool accelerator_from_dict(PyObject* d, AcceleratorInfo& a) {
    std::optional<std::string> kind;
    if (!get_opt_str(d, "kind", kind)) return false;
    if (kind) a.accel_type = accelerator_type_from_host_name(*kind);
    return get_str_into(d, "model", a.model) && get_u32_into(d, "memory_mb", a.memory_mb) &&
           get_u16_clamped_into(d, "tops_x10", a.tops_x10);
}

bool hardware_from_dict(PyObject* d, HardwareCapabilities& hw) {
    std::optional<std::uint32_t> cores, threads;
    // Threads are always read, so a wrongly typed value raises even without cores.
    if (!get_opt_u32(d, "cpu_cores", cores) || !get_opt_u32(d, "cpu_threads", threads)) return false;
    // Threads count only together with cores. With 8 cores and no threads both fields become 8;
    // with threads alone both keep their defaults.
    if (cores) {
        hw.cpu_cores = clamp16(*cores);
        hw.cpu_threads = threads ? clamp16(*threads) : hw.cpu_cores;
    }
    if (!get_u32_into(d, "memory_mb", hw.memory_mb)) return false;
    Ref gpu;
    if (!get_opt_dict(d, "gpu", gpu)) return false;
    // The GPU record is created as soon as the key holds a dict, so even an empty dict yields a
    // GPU with default fields.
    if (gpu && !gpu_info_from_dict(gpu.get(), hw.gpu.emplace())) return false;
    // Each record is appended first and filled in place. The reference from emplace_back stays
    // valid because nothing else is appended until the callback returns.
    if (!for_each_dict(d, "additional_gpus",
                       [&](PyObject* item) { return gpu_info_from_dict(item, hw.additional_gpus.emplace_back()); })) {
        return false;
    }
    std::optional<std::uint64_t> storage;
    if (!get_opt_u64(d, "storage_mb", storage)) return false;
    if (storage) hw.storage_mb = *storage;
    if (!get_u32_into(d, "network_mbps", hw.network_mbps)) return false;
    return for_each_dict(d, "accelerators",
                         [&](PyObject* item) { return accelerator_from_dict(item, hw.accelerators.emplace_back()); });
}

bool software_from_dict(PyObject* d, SoftwareCapabilities& sw) {
    // The && chain fixes the reading order and stops at the first failure, so no further Python
    // call is made while an exception is pending.
    return get_str_into(d, "os", sw.os) && get_str_into(d, "os_version", sw.os_version) &&
           pair_vec_from_list(d, "runtimes", sw.runtimes) && pair_vec_from_list(d, "frameworks", sw.frameworks) &&
           get_opt_str(d, "cuda_version", sw.cuda_version) && pair_vec_from_list(d, "drivers", sw.drivers);
}

bool model_from_dict(PyObject* d, ModelCapability& m) {
    if (!get_str_into(d, "model_id", m.model_id) || !get_str_into(d, "family", m.family) ||
        !get_u32_into(d, "parameters_b_x10", m.parameters_b_x10) ||
        !get_u32_into(d, "context_length", m.context_length) || !get_opt_str(d, "quantization", m.quantization)) {
        return false;
    }
    std::vector<std::string> names;
    if (!get_opt_str_list(d, "modalities", names)) return false;
    // Text is always the first modality, listed or not, so the result is never empty.
    m.modalities.assign(1, Modality::Text);
    for (const auto& name : names) {
        const Modality mod = parse_modality(name);
        // Keeps first-seen order without duplicates. An unrecognised name is parsed as Text and
        // therefore vanishes here, since Text is already present.
        if (std::find(m.modalities.begin(), m.modalities.end(), mod) == m.modalities.end()) m.modalities.push_back(mod);
    }
    std::optional<bool> loaded;
    if (!get_u32_into(d, "tokens_per_sec", m.tokens_per_sec) || !get_opt_bool(d, "loaded", loaded)) return false;
    m.loaded = loaded.value_or(false);
    return true;
}

bool tool_from_dict(PyObject* d, ToolCapability& t) {
    std::optional<std::string> version;
    if (!get_str_into(d, "tool_id", t.tool_id) || !get_str_into(d, "name", t.name) ||
        !get_opt_str(d, "version", version) || !get_opt_str(d, "input_schema", t.input_schema) ||
        !get_opt_str(d, "output_schema", t.output_schema) || !get_opt_str_list(d, "requires", t.requires_) ||
        !get_u32_into(d, "estimated_time_ms", t.estimated_time_ms)) {
        return false;
    }
    // The default applies only to an absent version; an empty string given by the caller is kept.
    t.version = version ? std::move(*version) : std::string("1.0.0");
    std::optional<bool> stateless;
    if (!get_opt_bool(d, "stateless", stateless)) return false;
    // An absent key means stateless, the opposite of the default for a model's loaded flag.
    t.stateless = stateless.value_or(true);
    return true;
}

bool limits_from_dict(PyObject* d, ResourceLimits& l) {
    return get_u32_into(d, "max_concurrent_requests", l.max_concurrent_requests) &&
           get_u32_into(d, "max_tokens_per_request", l.max_tokens_per_request) &&
           get_u32_into(d, "rate_limit_rpm", l.rate_limit_rpm) && get_u32_into(d, "max_batch_size", l.max_batch_size) &&
           get_u32_into(d, "max_input_bytes", l.max_input_bytes) &&
           get_u32_into(d, "max_output_bytes", l.max_output_bytes);
}

// The non-empty strings of the list under `key`.
bool non_empty_strs(PyObject* d, const char* key, std::vector<std::string>& out) {
    if (!get_opt_str_list(d, key, out)) return false;
    // A list such as [""] ends up empty, which scope_filter_from_py treats like an absent list.
    std::erase_if(out, [](const std::string& s) { return s.empty(); });
    return true;
}

}  // namespace

GpuVendor parse_gpu_vendor(std::string_view text) noexcept { return gpu_vendor_from_host_name(text); }

Modality parse_modality(std::string_view text) noexcept {
    return modality_from_host_name(text).value_or(Modality::Text);
}

std::optional<CapabilitySet> capability_set_from_py(PyObject* dict) {
    // Starts from the type's defaults. Absent sections leave them alone, and an early return
    // discards whatever was filled so far.
    CapabilitySet set;
    Ref hardware, software, limits;
    if (!get_opt_dict(dict, "hardware", hardware)) return std::nullopt;
    if (hardware && !hardware_from_dict(hardware.get(), set.hardware)) return std::nullopt;
    if (!get_opt_dict(dict, "software", software)) return std::nullopt;
    if (software && !software_from_dict(software.get(), set.software)) return std::nullopt;
    if (!for_each_dict(dict, "models", [&](PyObject* m) { return model_from_dict(m, set.models.emplace_back()); }) ||
        !for_each_dict(dict, "tools", [&](PyObject* t) { return tool_from_dict(t, set.tools.emplace_back()); }) ||
        !get_opt_str_list(dict, "tags", set.tags) || !get_opt_dict(dict, "limits", limits)) {
        return std::nullopt;
    }
    if (limits && !limits_from_dict(limits.get(), set.limits)) return std::nullopt;
    return set;
}

std::optional<CapabilityFilter> capability_filter_from_py(PyObject* dict) {
    CapabilityFilter f;
    std::optional<bool> require_gpu;
    std::optional<std::string> vendor;
    std::vector<std::string> modalities;
    if (!get_opt_str_list(dict, "require_tags", f.require_tags) ||
        !get_opt_str_list(dict, "require_models", f.require_models) ||
        !get_opt_str_list(dict, "require_tools", f.require_tools) ||
        !get_opt_u32(dict, "min_memory_mb", f.min_memory_mb) ||
        !get_opt_bool(dict, "require_gpu", require_gpu) || !get_opt_str(dict, "gpu_vendor", vendor) ||
        !get_opt_u32(dict, "min_vram_mb", f.min_vram_mb) ||
        !get_opt_u32(dict, "min_context_length", f.min_context_length) ||
        !get_opt_str_list(dict, "require_modalities", modalities)) {
        return std::nullopt;
    }
    f.require_gpu = require_gpu.value_or(false);
    if (vendor) f.gpu_vendor = parse_gpu_vendor(*vendor);
    // This runs after require_gpu is read, so an explicit False is overridden by either GPU
    // condition. Presence is what counts: min_vram_mb of 0 or an unrecognised vendor also requires
    // a GPU.
    if (f.gpu_vendor || f.min_vram_mb) f.require_gpu = true;
    f.require_modalities.reserve(modalities.size());
    // Unlike a model's own list, this one gets no implied Text and keeps duplicates. An
    // unrecognised name becomes a requirement for Text.
    for (const auto& name : modalities) f.require_modalities.push_back(parse_modality(name));
    return f;
}

ScopeFilter PyScope::filter() const {
    using Kind = ScopeFilter::Kind;
    switch (kind) {
        case Kind::Tenant: return ScopeFilter::tenant(one);
        case Kind::Region: return ScopeFilter::region(one);
        case Kind::Tenants:
        case Kind::Regions: {
            // A copied PyScope also copies views_, whose entries still point into the source's
            // strings. Refilling from this object's own strings corrects that, so this must come
            // before views_ is used.
            views_.assign(many.begin(), many.end());
            // The filter refers to views_ and many, so this object must outlive it and many must
            // not change while it is in use.
            return kind == Kind::Tenants ? ScopeFilter::tenants(views_) : ScopeFilter::regions(views_);
        }
        case Kind::GlobalOnly: return ScopeFilter::global_only();
        case Kind::SameSubnet: return ScopeFilter::same_subnet();
        case Kind::Any: break;
    }
    return ScopeFilter::any();
}

std::optional<PyScope> scope_filter_from_py(PyObject* dict) {
    using Kind = ScopeFilter::Kind;
    PyScope scope;
    std::optional<std::string> kind;
    if (!get_opt_str(dict, "kind", kind)) return std::nullopt;
    // Without a kind the scope is Any, and the other keys are not even looked at. An unknown kind
    // matches no branch below and ends the same way.
    if (!kind) return scope;
    // Only the key that the kind needs is read; an empty text or list leaves the scope open.
    if (*kind == "globalOnly" || *kind == "global_only") {
        scope.kind = Kind::GlobalOnly;
    } else if (*kind == "sameSubnet" || *kind == "same_subnet") {
        scope.kind = Kind::SameSubnet;
    } else if (*kind == "tenant" || *kind == "region") {
        const bool tenant = *kind == "tenant";
        std::optional<std::string> one;
        if (!get_opt_str(dict, tenant ? "tenant" : "region", one)) return std::nullopt;
        // The kind is set only together with a non-empty text, so {"kind": "tenant", "tenant": ""}
        // stays Any and does not become a filter for an empty name.
        if (one && !one->empty()) {
            scope.kind = tenant ? Kind::Tenant : Kind::Region;
            scope.one = std::move(*one);
        }
    } else if (*kind == "tenants" || *kind == "regions") {
        const bool tenants = *kind == "tenants";
        if (!non_empty_strs(dict, tenants ? "tenants" : "regions", scope.many)) return std::nullopt;
        // Setting the kind last means a Tenants or Regions scope returned from here has at least
        // one entry.
        if (!scope.many.empty()) scope.kind = tenants ? Kind::Tenants : Kind::Regions;
    }
    return scope;
}

}  // namespace kiv::py
