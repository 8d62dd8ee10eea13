/*
 * Parses JSON texts for capability sets, filters, requirements and scopes into typed values,
 * refusing the whole text when a known field has the wrong type. Each record has a field table and
 * a callback that selects the target by the field's index; read_fields joins the two and accepts a
 * record as an object or as an array in table order. The table order is thus both the array format
 * and the key to the callback, and the two must change together. read_text fills a local value and
 * returns it only on full success, so half-read records are dropped.
 */
#include "ffi/capability_json.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "ffi/json_record.hpp"
#include "identity/capability/host_names.hpp"

namespace kiv::ffi {
namespace {

using namespace capability;

// Optional: missing or null means not given. Defaulted: may be missing (the default), null is
// refused. Required: must be there, not null.
enum class Presence : std::uint8_t { Optional, Defaulted, Required };
// One row of a record's table. Its position is the index handed to the callback and also the
// element's place in the array form.
struct Field {
    std::string_view name;
    Presence presence;
};
constexpr Presence kOpt = Presence::Optional;
constexpr Presence kDef = Presence::Defaulted;

// Calls read(index, value) for every known field that is present and not null. An array may not
// be longer than the table; a nested one may end early only where every missing field is
// defaulted (a root array may end anywhere, though a required field must still be there).
template <class F>
bool read_fields(JsonValue v, std::span<const Field> fields, bool root, F&& read) {
    // One bit per table row, so a table may have at most 32 rows; the longest here has 9.
    std::uint32_t seen = 0;
    auto take = [&](std::size_t idx, JsonValue f) {
        seen |= std::uint32_t{1} << idx;
        // A null in an Optional row is accepted without calling `read`, so the target keeps
        // whatever value was set beforehand. In the other two kinds of row it refuses the record.
        if (f.kind() == JsonKind::Null) return fields[idx].presence == Presence::Optional;
        return read(idx, f);
    };
    if (v.kind() == JsonKind::Object) {
        for (JsonValue m = v.first(); m.valid(); m = m.next()) {
            std::size_t idx = 0;
            while (idx < fields.size() && fields[idx].name != m.key()) ++idx;
            // An unknown key leaves `idx` at the table's size and is passed over, its value
            // unchecked.
            if (idx < fields.size() && !take(idx, m)) return false;
        }
    } else if (v.kind() == JsonKind::Array) {
        if (v.size() > fields.size()) return false;
        std::size_t idx = 0;
        for (JsonValue e = v.first(); e.valid(); e = e.next(), ++idx)
            if (!take(idx, e)) return false;
        // A nested accelerator written as [kind, model] is refused because its last two rows are
        // Optional, not Defaulted, whereas a nested software array may leave out its last row, the
        // drivers.
        if (!root)
            for (; idx < fields.size(); ++idx)
                if (fields[idx].presence != Presence::Defaulted) return false;
    } else {
        return false;
    }
    // Objects may omit anything but a Required row. Root arrays rely on this test too, as the
    // check on early ends above is not made for them.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].presence == Presence::Required && !(seen & (std::uint32_t{1} << i))) return false;
    return true;
}

bool text(JsonValue v, std::string& out) {
    if (v.kind() != JsonKind::String) return false;
    out.assign(v.text());
    return true;
}

// This overload lets a field tell an empty string, which counts as given, from one that was
// absent.
bool text(JsonValue v, std::optional<std::string>& out) {
    if (v.kind() != JsonKind::String) return false;
    out.emplace(v.text());
    return true;
}

// The target's own type sets the upper bound, so the cast cannot lose digits; `out` changes only
// on success.
template <class U>
bool uint(JsonValue v, U& out) {
    const auto n = json_uint(v, std::numeric_limits<U>::max());
    if (n) out = static_cast<U>(*n);
    return n.has_value();
}

template <class U>
bool uint(JsonValue v, std::optional<U>& out) {
    // Reads into a plain number first, so a refused value leaves the optional as it was.
    U n = 0;
    if (!uint(v, n)) return false;
    out = n;
    return true;
}

// A u32 stored in 16 bits, capped.
bool uint_capped16(JsonValue v, std::uint16_t& out) {
    std::uint32_t n = 0;
    // Reading through 32 bits lets 70000 come out as 65535 rather than being refused for not
    // fitting in 16.
    if (!uint(v, n)) return false;
    out = static_cast<std::uint16_t>(std::min<std::uint32_t>(n, 0xFFFF));
    return true;
}

bool boolean(JsonValue v, bool& out) {
    if (v.kind() != JsonKind::Bool) return false;
    out = v.as_bool();
    return true;
}

// Any JSON number, read in double precision (the reader refuses one outside its range), kept in
// single precision and clamped to [0, 1].
bool weight(JsonValue v, float& out) {
    double d = 0;
    switch (v.kind()) {
        case JsonKind::Unsigned: d = static_cast<double>(v.as_unsigned()); break;
        case JsonKind::Negative: d = static_cast<double>(v.as_negative()); break;
        // strtod needs a terminated string, which a view does not promise, hence the copy.
        case JsonKind::Float: d = std::strtod(std::string(v.text()).c_str(), nullptr); break;
        default: return false;
    }
    // A weight outside the range is moved to the nearest end instead of refused: 2.5 gives 1 and
    // -3 gives 0.
    out = std::clamp(static_cast<float>(d), 0.0f, 1.0f);
    return true;
}

// `elem` appends to `out` itself, so an element may also add nothing. The first refusal stops the
// walk and leaves the entries already added, which the caller must then discard.
template <class T, class F>
bool list(JsonValue v, std::vector<T>& out, F&& elem) {
    if (v.kind() != JsonKind::Array) return false;
    out.reserve(v.size());
    for (JsonValue e = v.first(); e.valid(); e = e.next())
        if (!elem(e, out)) return false;
    return true;
}

bool strings(JsonValue v, std::vector<std::string>& out) {
    // The entry is created first and filled in place; if the element is not a string the whole
    // list is refused, so the empty entry is of no account.
    return list(v, out, [](JsonValue e, std::vector<std::string>& o) { return text(e, o.emplace_back()); });
}

// Lists of at least two strings give (first, second); shorter lists are skipped.
bool pairs(JsonValue v, std::vector<NameVersion>& out) {
    return list(v, out, [](JsonValue e, std::vector<NameVersion>& o) {
        std::vector<std::string> inner;
        if (!strings(e, inner)) return false;
        // ["python", "3.12", "x"] gives (python, 3.12) and ["python"] adds nothing, but a
        // non-string inside either list refuses the whole text.
        if (inner.size() >= 2) o.emplace_back(std::move(inner[0]), std::move(inner[1]));
        return true;
    });
}

// Modalities named, folded and de-duplicated after Text (which always comes first).
bool modalities(JsonValue v, std::vector<Modality>& out) {
    std::vector<std::string> names;
    if (!strings(v, names)) return false;
    for (const auto& n : names) {
        const auto m = parse_modality_cap(n);
        // `out` already holds Text when `models` calls this, so naming it again adds nothing; the
        // others keep the order of their first mention.
        if (m && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
    }
    return true;
}

constexpr std::array<Field, 6> kGpuFields = {{{"vendor", kOpt}, {"model", kDef}, {"vram_mb", kDef},
                                              {"compute_units", kOpt}, {"tensor_cores", kOpt},
                                              {"fp16_tflops_x10", kOpt}}};

bool gpu(JsonValue v, GpuInfo& g) {
    return read_fields(v, kGpuFields, false, [&](std::size_t idx, JsonValue f) {
        switch (idx) {
            case 0: {
                std::string vendor;
                if (!text(f, vendor)) return false;
                g.vendor = parse_gpu_vendor_cap(vendor);
                return true;
            }
            case 1: return text(f, g.model);
            case 2: return uint(f, g.vram_mb);
            case 3: return uint_capped16(f, g.compute_units);
            case 4: return uint_capped16(f, g.tensor_cores);
            default: {
                if (!uint(f, g.fp16_tflops_x10)) return false;
                g.fp16_tflops_x10 = std::min<std::uint32_t>(g.fp16_tflops_x10, 0xFFFF);
                return true;
            }
        }
    });
}

bool gpus(JsonValue v, std::vector<GpuInfo>& out) {
    return list(v, out, [](JsonValue e, std::vector<GpuInfo>& o) { return gpu(e, o.emplace_back()); });
}

constexpr std::array<Field, 4> kAcceleratorFields = {
    {{"kind", kDef}, {"model", kDef}, {"memory_mb", kOpt}, {"tops_x10", kOpt}}};

bool accelerators(JsonValue v, std::vector<AcceleratorInfo>& out) {
    return list(v, out, [](JsonValue e, std::vector<AcceleratorInfo>& o) {
        // The reference stays valid while this element is read, since nothing more is appended to
        // `o` until read_fields returns.
        AcceleratorInfo& a = o.emplace_back();
        return read_fields(e, kAcceleratorFields, false, [&](std::size_t idx, JsonValue f) {
            switch (idx) {
                case 0: {
                    std::string kind;
                    if (!text(f, kind)) return false;
                    a.accel_type = parse_accelerator_cap(kind);
                    return true;
                }
                case 1: return text(f, a.model);
                case 2: return uint(f, a.memory_mb);
                default: return uint_capped16(f, a.tops_x10);
            }
        });
    });
}

constexpr std::array<Field, 8> kHardwareFields = {{{"cpu_cores", kOpt}, {"cpu_threads", kOpt}, {"memory_mb", kOpt},
                                                   {"gpu", kOpt}, {"additional_gpus", kDef}, {"storage_mb", kOpt},
                                                   {"network_mbps", kOpt}, {"accelerators", kDef}}};

bool hardware(JsonValue v, HardwareCapabilities& hw) {
    // Both counts wait in locals because the keys may come in either order and the thread count
    // depends on the core count.
    std::optional<std::uint32_t> cores, threads;
    const bool ok = read_fields(v, kHardwareFields, false, [&](std::size_t idx, JsonValue f) {
        switch (idx) {
            case 0: return uint(f, cores);
            case 1: return uint(f, threads);
            case 2: return uint(f, hw.memory_mb);
            // The entry is created only when a non-null gpu is given, so a missing or null one
            // leaves `hw.gpu` as it was.
            case 3: return gpu(f, hw.gpu.emplace());
            case 4: return gpus(f, hw.additional_gpus);
            case 5: return uint(f, hw.storage_mb);
            case 6: return uint(f, hw.network_mbps);
            default: return accelerators(f, hw.accelerators);
        }
    });
    // Threads count only beside cores; without a thread count they equal the cores.
    if (ok && cores) {
        hw.cpu_cores = static_cast<std::uint16_t>(std::min<std::uint32_t>(*cores, 0xFFFF));
        // Cores 8 without threads give 8 and 8, cores 8 with threads 16 give 8 and 16, and threads
        // 16 alone leave both fields at their defaults.
        hw.cpu_threads = threads ? static_cast<std::uint16_t>(std::min<std::uint32_t>(*threads, 0xFFFF)) : hw.cpu_cores;
    }
    return ok;
}

constexpr std::array<Field, 6> kSoftwareFields = {{{"os", kOpt}, {"os_version", kOpt}, {"runtimes", kDef},
                                                   {"frameworks", kDef}, {"cuda_version", kOpt}, {"drivers", kDef}}};

bool software(JsonValue v, SoftwareCapabilities& sw) {
    return read_fields(v, kSoftwareFields, false, [&](std::size_t idx, JsonValue f) {
        switch (idx) {
            case 0: return text(f, sw.os);
            case 1: return text(f, sw.os_version);
            case 2: return pairs(f, sw.runtimes);
            case 3: return pairs(f, sw.frameworks);
            case 4: return text(f, sw.cuda_version);
            default: return pairs(f, sw.drivers);
        }
    });
}

constexpr std::array<Field, 8> kModelFields = {{{"model_id", kDef}, {"family", kDef}, {"parameters_b_x10", kOpt},
                                                {"context_length", kOpt}, {"quantization", kOpt},
                                                {"modalities", kDef}, {"tokens_per_sec", kOpt}, {"loaded", kOpt}}};

bool models(JsonValue v, std::vector<ModelCapability>& out) {
    return list(v, out, [](JsonValue e, std::vector<ModelCapability>& o) {
        ModelCapability& m = o.emplace_back();
        // Set before the fields are read, so a model that names no modalities still has Text, and
        // `modalities` adds to it.
        m.modalities = {Modality::Text};
        return read_fields(e, kModelFields, false, [&](std::size_t idx, JsonValue f) {
            switch (idx) {
                case 0: return text(f, m.model_id);
                case 1: return text(f, m.family);
                case 2: return uint(f, m.parameters_b_x10);
                case 3: return uint(f, m.context_length);
                case 4: return text(f, m.quantization);
                case 5: return modalities(f, m.modalities);
                case 6: return uint(f, m.tokens_per_sec);
                default: return boolean(f, m.loaded);
            }
        });
    });
}

constexpr std::array<Field, 8> kToolFields = {{{"tool_id", kDef}, {"name", kDef}, {"version", kOpt},
                                               {"input_schema", kOpt}, {"output_schema", kOpt}, {"requires", kDef},
                                               {"estimated_time_ms", kOpt}, {"stateless", kOpt}}};

bool tools(JsonValue v, std::vector<ToolCapability>& out) {
    return list(v, out, [](JsonValue e, std::vector<ToolCapability>& o) {
        ToolCapability& t = o.emplace_back();
        // Values for fields that may be missing or null, set first so that a given one replaces
        // them: {"version": null} leaves "1.0.0".
        t.version = "1.0.0";
        t.stateless = true;
        return read_fields(e, kToolFields, false, [&](std::size_t idx, JsonValue f) {
            switch (idx) {
                case 0: return text(f, t.tool_id);
                case 1: return text(f, t.name);
                case 2: return text(f, t.version);
                case 3: return text(f, t.input_schema);
                case 4: return text(f, t.output_schema);
                case 5: return strings(f, t.requires_);
                case 6: return uint(f, t.estimated_time_ms);
                default: return boolean(f, t.stateless);
            }
        });
    });
}

constexpr std::array<Field, 6> kLimitFields = {{{"max_concurrent_requests", kOpt}, {"max_tokens_per_request", kOpt},
                                                {"rate_limit_rpm", kOpt}, {"max_batch_size", kOpt},
                                                {"max_input_bytes", kOpt}, {"max_output_bytes", kOpt}}};

bool limits(JsonValue v, ResourceLimits& l) {
    // Slot i receives row i of kLimitFields. The two lists must keep the same order: the slots
    // share one type, so a swap would compile unnoticed.
    std::uint32_t* const slots[] = {&l.max_concurrent_requests, &l.max_tokens_per_request, &l.rate_limit_rpm,
                                    &l.max_batch_size, &l.max_input_bytes, &l.max_output_bytes};
    return read_fields(v, kLimitFields, false, [&](std::size_t idx, JsonValue f) { return uint(f, *slots[idx]); });
}

constexpr std::array<Field, 6> kSetFields = {{{"hardware", kOpt}, {"software", kOpt}, {"models", kDef},
                                              {"tools", kDef}, {"tags", kDef}, {"limits", kOpt}}};

// Read as a root record, so its array form may end early: [] is accepted like {} and leaves
// everything at its default.
bool capability_set(JsonValue v, CapabilitySet& set) {
    return read_fields(v, kSetFields, true, [&](std::size_t idx, JsonValue f) {
        switch (idx) {
            case 0: return hardware(f, set.hardware);
            case 1: return software(f, set.software);
            case 2: return models(f, set.models);
            case 3: return tools(f, set.tools);
            case 4: return strings(f, set.tags);
            default: return limits(f, set.limits);
        }
    });
}

constexpr std::array<Field, 9> kFilterFields = {
    {{"require_tags", kDef}, {"require_models", kDef}, {"require_tools", kDef}, {"min_memory_mb", kOpt},
     {"require_gpu", kOpt}, {"gpu_vendor", kOpt}, {"min_vram_mb", kOpt}, {"min_context_length", kOpt},
     {"require_modalities", kDef}}};

// `root` matters only for the array form. As a text of its own a filter may be [["fast"]], but
// inside a requirement the array needs at least eight elements, because rows 3 to 7 are Optional.
// On false, `out` may already be partly filled.
bool filter(JsonValue v, CapabilityFilter& out, bool root) {
    bool require_gpu = false;
    const bool ok = read_fields(v, kFilterFields, root, [&](std::size_t idx, JsonValue f) {
        switch (idx) {
            case 0: return strings(f, out.require_tags);
            case 1: return strings(f, out.require_models);
            case 2: return strings(f, out.require_tools);
            case 3: return uint(f, out.min_memory_mb);
            case 4: return boolean(f, require_gpu);
            case 5: {
                std::string vendor;
                if (!text(f, vendor)) return false;
                out.gpu_vendor = parse_gpu_vendor_cap(vendor);  // unknown names ask for Unknown
                return true;
            }
            case 6: return uint(f, out.min_vram_mb);
            case 7: return uint(f, out.min_context_length);
            default: {
                // Unrecognised names are dropped; repeats stay.
                std::vector<std::string> names;
                if (!strings(f, names)) return false;
                for (const auto& n : names)
                    if (const auto m = parse_modality_cap(n)) out.require_modalities.push_back(*m);
                return true;
            }
        }
    });
    // Worked out after all fields are read, so key order does not matter. Asking for a vendor or
    // for VRAM implies a GPU: {"require_gpu": false, "min_vram_mb": 8000} still requires one.
    out.require_gpu = require_gpu || out.gpu_vendor.has_value() || out.min_vram_mb.has_value();
    return ok;
}

constexpr std::array<Field, 5> kRequirementFields = {{{"filter", kDef}, {"prefer_more_memory", kDef},
                                                      {"prefer_more_vram", kDef}, {"prefer_faster_inference", kDef},
                                                      {"prefer_loaded_models", kDef}}};

// `kind` is the only Required row in these tables, so neither {} nor [] is a scope, while
// ["tenant", "a"] is.
constexpr std::array<Field, 5> kScopeFields = {{{"kind", Presence::Required}, {"tenant", kOpt}, {"tenants", kOpt},
                                                {"region", kOpt}, {"regions", kOpt}}};

// Reads the whole text with the nesting bound; the root handed to `read`.
template <class T, class F>
std::optional<T> read_text(std::string_view text_in, F&& read) {
    try {
        // The text readers below all come through here; nesting past the depth bound, bad JSON and
        // exhausted memory look the same to their callers.
        auto doc = StrictDocument::parse(text_in, kCapabilityJsonDepth);
        if (!doc) return std::nullopt;
        T out{};
        // `read` is given values of `doc`, which ends with this block, so the readers copy each
        // string they keep.
        if (!read(doc->root(), out)) return std::nullopt;
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Takes the list by value so that the caller can move its own in: ["", "a"] becomes ["a"], and
// [""] becomes empty.
std::vector<std::string> non_empty(std::vector<std::string> texts) {
    std::erase_if(texts, [](const std::string& s) { return s.empty(); });
    return texts;
}

}  // namespace

GpuVendor parse_gpu_vendor_cap(std::string_view s) { return capability::gpu_vendor_from_host_name(s); }

std::optional<Modality> parse_modality_cap(std::string_view s) { return capability::modality_from_host_name(s); }

AcceleratorType parse_accelerator_cap(std::string_view s) { return capability::accelerator_type_from_host_name(s); }

std::optional<CapabilitySet> read_capability_set(std::string_view text_in) {
    return read_text<CapabilitySet>(text_in, capability_set);
}

// For a filter nested in another record, so the stricter array rule applies. `out` is not reset:
// pass a fresh one, since list fields append to it and absent fields mostly leave it alone.
bool read_capability_filter_value(JsonValue v, CapabilityFilter& out) { return filter(v, out, false); }

std::optional<CapabilityFilter> read_capability_filter(std::string_view text_in) {
    return read_text<CapabilityFilter>(text_in, [](JsonValue v, CapabilityFilter& f) { return filter(v, f, true); });
}

std::optional<CapabilityRequirement> read_capability_requirement(std::string_view text_in) {
    return read_text<CapabilityRequirement>(text_in, [](JsonValue v, CapabilityRequirement& r) {
        // Row i of kRequirementFields fills weights[i - 1], row 0 being the filter, so the order
        // here must match that table.
        float* const weights[] = {&r.prefer_more_memory, &r.prefer_more_vram, &r.prefer_faster_inference,
                                  &r.prefer_loaded_models};
        return read_fields(v, kRequirementFields, true, [&](std::size_t idx, JsonValue f) {
            return idx == 0 ? filter(f, r.filter, false) : weight(f, *weights[idx - 1]);
        });
    });
}

std::optional<ScopeFilterOwned> read_scope_filter(std::string_view text_in) {
    return read_text<ScopeFilterOwned>(text_in, [](JsonValue v, ScopeFilterOwned& out) {
        std::string kind;
        // Gathered apart from `out` because the kind may come after the values it selects among.
        std::optional<std::string> tenant, region;
        std::vector<std::string> tenants, regions;
        // Every key is read and type-checked whatever the kind.
        const bool ok = read_fields(v, kScopeFields, true, [&](std::size_t idx, JsonValue f) {
            switch (idx) {
                case 0: return text(f, kind);
                case 1: return text(f, tenant);
                case 2: return strings(f, tenants);
                case 3: return text(f, region);
                default: return strings(f, regions);
            }
        });
        if (!ok) return false;
        using Kind = ScopeFilter::Kind;
        out = ScopeFilterOwned{};
        if (kind == "globalOnly" || kind == "global_only") {
            out.kind = Kind::GlobalOnly;
        } else if (kind == "sameSubnet" || kind == "same_subnet") {
            out.kind = Kind::SameSubnet;
        } else if ((kind == "tenant" && tenant && !tenant->empty()) || (kind == "region" && region && !region->empty())) {
            // Reached only with a non-empty name. {"kind": "tenant"} alone, or with an empty
            // tenant, fits no branch and keeps the default kind, as an unknown kind does.
            out.kind = kind == "tenant" ? Kind::Tenant : Kind::Region;
            out.one = kind == "tenant" ? *tenant : *region;
        } else if (kind == "tenants" || kind == "regions") {
            out.many = non_empty(kind == "tenants" ? std::move(tenants) : std::move(regions));
            // When only empty names were listed, the default kind stays, so no Tenants or Regions
            // scope is made without names.
            if (!out.many.empty()) out.kind = kind == "tenants" ? Kind::Tenants : Kind::Regions;
        }
        return true;
    });
}

}  // namespace kiv::ffi
