/*
 * Turns a CapabilitySet into canonical JSON text and reads one back, and maps the enums to and
 * from their names. Writing goes top down: to_json serialises the tree that to_json_value
 * assembles from one small builder per record. Reading mirrors it: parse_capability_set parses the
 * text, then read_capability_set walks the root through one reader per record, each filling a
 * local struct through put and handing back that struct or an error through finish. The two halves
 * share no state but must agree on keys, field order and name tables, so a new field needs a
 * change in both its builder and its reader.
 */
#include "identity/capability/capability.hpp"

#include <nlohmann/json.hpp>

namespace kiv::capability {

namespace {

// Checks the index before the lookup, so a value cast from outside the enum gives "Unknown"
// instead of reading past the table. With six GPU vendors, 5 gives "Qualcomm" and 6 gives
// "Unknown".
template <std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, std::uint8_t v) noexcept {
    return v < N ? names[v] : std::string_view("Unknown");
}
// The position in the table becomes the enum value, so the table must stay in enumerator order:
// "Amd" is found at index 2 and becomes GpuVendor::Amd. A name that is not listed, the empty one
// included, gives nullopt.
template <class E, std::size_t N>
std::optional<E> from_name_in(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace

std::string_view name_of(GpuVendor v) noexcept { return name_in(kGpuVendorNames, static_cast<std::uint8_t>(v)); }
std::string_view name_of(AcceleratorType v) noexcept {
    return name_in(kAcceleratorTypeNames, static_cast<std::uint8_t>(v));
}
// Modality has no Unknown member, so this does not use name_in. An out-of-range value falls back
// to "Text", which is a listed name and therefore maps back to Modality::Text rather than to the
// original number.
std::string_view name_of(Modality v) noexcept {
    const auto i = static_cast<std::uint8_t>(v);
    return i < kModalityNames.size() ? kModalityNames[i] : std::string_view("Text");
}
std::optional<GpuVendor> gpu_vendor_from_name(std::string_view n) noexcept {
    return from_name_in<GpuVendor>(kGpuVendorNames, n);
}
std::optional<AcceleratorType> accelerator_type_from_name(std::string_view n) noexcept {
    return from_name_in<AcceleratorType>(kAcceleratorTypeNames, n);
}
std::optional<Modality> modality_from_name(std::string_view n) noexcept {
    return from_name_in<Modality>(kModalityNames, n);
}

// Additional GPUs count even when there is no primary one. A primary with 24576 and two more with
// 24576 and 8192 give 57344; no GPU at all gives 0.
std::uint64_t HardwareCapabilities::total_vram_mb() const noexcept {
    std::uint64_t total = gpu ? gpu->vram_mb : 0;
    for (const auto& g : additional_gpus) total += g.vram_mb;  // u32 terms: no realistic list overflows u64
    return total;
}

// ---- writing ----

namespace {

using OJ = nlohmann::ordered_json;

OJ text(std::string_view s) { return OJ(std::string(s)); }
// An absent text becomes an explicit null, so its key still appears and the record keeps the same
// members whether or not the value is set.
OJ opt_text(const std::optional<std::string>& s) { return s ? OJ(*s) : OJ(nullptr); }

// Each pair becomes a two-element array, name first, so ("python", "3.11") is written as
// ["python","3.11"]. Starting from OJ::array() matters for an empty list: it is written as [],
// whereas a default-constructed value would be null.
OJ pairs(const std::vector<NameVersion>& list) {
    OJ a = OJ::array();
    for (const auto& [n, v] : list) {
        OJ p = OJ::array();
        p.push_back(n);
        p.push_back(v);
        a.push_back(std::move(p));
    }
    return a;
}

OJ texts(const std::vector<std::string>& list) {
    OJ a = OJ::array();
    for (const auto& s : list) a.push_back(s);
    return a;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the canonical text. Swapping two lines, here or in the other builders, changes the text of
// every set that holds such a record.
OJ gpu_json(const GpuInfo& g) {
    OJ o = OJ::object();
    o["vendor"] = text(name_of(g.vendor));
    o["model"] = g.model;
    o["vram_mb"] = g.vram_mb;
    o["compute_units"] = g.compute_units;
    o["tensor_cores"] = g.tensor_cores;
    o["fp16_tflops_x10"] = g.fp16_tflops_x10;
    return o;
}

OJ hardware_json(const HardwareCapabilities& h) {
    OJ o = OJ::object();
    o["cpu_cores"] = h.cpu_cores;
    o["cpu_threads"] = h.cpu_threads;
    o["memory_mb"] = h.memory_mb;
    // Both arms have to be OJ for the conditional to compile, hence the wrapped nullptr. A missing
    // primary GPU is null, while missing additional GPUs are an empty array.
    o["gpu"] = h.gpu ? gpu_json(*h.gpu) : OJ(nullptr);
    OJ extra = OJ::array();
    for (const auto& g : h.additional_gpus) extra.push_back(gpu_json(g));
    o["additional_gpus"] = std::move(extra);
    o["storage_mb"] = h.storage_mb;
    o["network_mbps"] = h.network_mbps;
    OJ acc = OJ::array();
    for (const auto& a : h.accelerators) {
        OJ x = OJ::object();
        x["accel_type"] = text(name_of(a.accel_type));
        x["model"] = a.model;
        x["memory_mb"] = a.memory_mb;
        x["tops_x10"] = a.tops_x10;
        acc.push_back(std::move(x));
    }
    o["accelerators"] = std::move(acc);
    return o;
}

OJ software_json(const SoftwareCapabilities& s) {
    OJ o = OJ::object();
    o["os"] = s.os;
    o["os_version"] = s.os_version;
    o["runtimes"] = pairs(s.runtimes);
    o["frameworks"] = pairs(s.frameworks);
    o["cuda_version"] = opt_text(s.cuda_version);
    o["drivers"] = pairs(s.drivers);
    return o;
}

OJ model_json(const ModelCapability& m) {
    OJ o = OJ::object();
    o["model_id"] = m.model_id;
    o["family"] = m.family;
    o["parameters_b_x10"] = m.parameters_b_x10;
    o["context_length"] = m.context_length;
    o["quantization"] = opt_text(m.quantization);
    OJ mods = OJ::array();
    // List order and duplicates are kept as they are. Two models listing the same modalities in a
    // different order therefore compare unequal and also give different text.
    for (auto md : m.modalities) mods.push_back(text(name_of(md)));
    o["modalities"] = std::move(mods);
    o["tokens_per_sec"] = m.tokens_per_sec;
    o["loaded"] = m.loaded;
    return o;
}

OJ tool_json(const ToolCapability& t) {
    OJ o = OJ::object();
    o["tool_id"] = t.tool_id;
    o["name"] = t.name;
    o["version"] = t.version;
    // A schema travels as a JSON string, not as nested JSON: a schema text of {"type":"object"} is
    // written with its inner quotes escaped, and read_tool takes it back as plain text without
    // looking inside.
    o["input_schema"] = opt_text(t.input_schema);
    o["output_schema"] = opt_text(t.output_schema);
    o["requires"] = texts(t.requires_);
    o["estimated_time_ms"] = t.estimated_time_ms;
    o["stateless"] = t.stateless;
    return o;
}

OJ limits_json(const ResourceLimits& l) {
    OJ o = OJ::object();
    o["max_concurrent_requests"] = l.max_concurrent_requests;
    o["max_tokens_per_request"] = l.max_tokens_per_request;
    o["rate_limit_rpm"] = l.rate_limit_rpm;
    o["max_batch_size"] = l.max_batch_size;
    o["max_input_bytes"] = l.max_input_bytes;
    o["max_output_bytes"] = l.max_output_bytes;
    return o;
}

}  // namespace

// Writes members that still hold their defaults too: an untouched set gives zeros, empty strings,
// a null gpu and empty arrays instead of leaving keys out.
nlohmann::ordered_json to_json_value(const CapabilitySet& set) {
    OJ o = OJ::object();
    o["hardware"] = hardware_json(set.hardware);
    o["software"] = software_json(set.software);
    OJ models = OJ::array();
    for (const auto& m : set.models) models.push_back(model_json(m));
    o["models"] = std::move(models);
    OJ tools = OJ::array();
    for (const auto& t : set.tools) tools.push_back(tool_json(t));
    o["tools"] = std::move(tools);
    o["tags"] = texts(set.tags);
    o["limits"] = limits_json(set.limits);
    return o;
}

// The strict handler makes dump throw on a string that is not valid UTF-8 rather than replace or
// drop bytes, which would alter the text silently. The catch turns an exception into an empty
// string. A successful result starts with "{", so callers can treat empty as failure.
std::string to_json(const CapabilitySet& set) {
    try {
        // Compact, no ASCII escaping: control bytes become \b \t \n \f \r or \u00xx, the rest is copied.
        return to_json_value(set).dump(-1, ' ', false, OJ::error_handler_t::strict);
    } catch (...) {
        return {};
    }
}

// ---- reading ----

namespace {

using D = Decoder;
using V = StrictDocument::Value;
using Err = std::optional<JsonReadError>;
using FieldSpec = Decoder::FieldSpec;

// Adapts a field reader's result to what the record callbacks return: on failure the error is
// moved out and the target keeps its old value, on success the value is moved into the target and
// nullopt is returned. T and U are deduced separately, so a result of another type is converted by
// plain assignment.
template <class T, class U>
Err put(ReadResult<U>&& r, T& out) {
    if (!r) return std::move(r.error());
    out = std::move(*r);
    return std::nullopt;
}

// The number that read_variant yields is cast straight to E, so the table passed in must belong to
// E and list its names in value order. The same tables serve name_of, which keeps written and read
// names in step.
template <class E, std::size_t N>
ReadResult<E> read_enum(V v, const std::array<std::string_view, N>& names, std::string_view enum_name) {
    auto r = D::read_variant(v, names, enum_name);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<E>(*r);
}

// These one-argument wrappers give list and optional readers a plain function to call for each
// element, and keep the field switches below to one call per case.
ReadResult<std::string> read_text(V v) { return D::read_string(v); }
ReadResult<std::optional<std::string>> read_opt_text(V v) { return D::read_optional<std::string>(v, read_text); }
ReadResult<std::vector<std::string>> read_texts(V v) { return D::read_list<std::string>(v, read_text); }
ReadResult<std::vector<NameVersion>> read_pairs(V v) { return D::read_list<NameVersion>(v, D::read_pair); }

// An error takes precedence over the value, so a partly filled struct is dropped and never reaches
// the caller. Callers pass std::move(x), which makes T the plain struct type; passing an lvalue
// would deduce a reference instead.
template <class T>
ReadResult<T> finish(T&& value, Err&& err) {
    if (err) return std::unexpected(std::move(*err));
    return std::move(value);
}

// The position of a name in kFields is the index i given to the callback, so table and case
// numbers must change together. The last field is handled by default: a name added at the end
// without its own case would be stored into fp16_tflops_x10. The other switch-based readers follow
// the same pattern.
ReadResult<GpuInfo> read_gpu(V v) {
    static constexpr FieldSpec kFields[] = {{"vendor"},       {"model"},        {"vram_mb"},
                                            {"compute_units"}, {"tensor_cores"}, {"fp16_tflops_x10"}};
    GpuInfo g;
    Err e = D::read_record(v, "GpuInfo", kFields, [&](std::size_t i, V f) -> Err {
        switch (i) {
            case 0: return put(read_enum<GpuVendor>(f, kGpuVendorNames, "GpuVendor"), g.vendor);
            case 1: return put(read_text(f), g.model);
            case 2: return put(D::read_uint<std::uint32_t>(f), g.vram_mb);
            case 3: return put(D::read_uint<std::uint16_t>(f), g.compute_units);
            case 4: return put(D::read_uint<std::uint16_t>(f), g.tensor_cores);
            default: return put(D::read_uint<std::uint32_t>(f), g.fp16_tflops_x10);
        }
    });
    return finish(std::move(g), std::move(e));
}

ReadResult<AcceleratorInfo> read_accelerator(V v) {
    static constexpr FieldSpec kFields[] = {{"accel_type"}, {"model"}, {"memory_mb"}, {"tops_x10"}};
    AcceleratorInfo a;
    Err e = D::read_record(v, "AcceleratorInfo", kFields, [&](std::size_t i, V f) -> Err {
        switch (i) {
            case 0: return put(read_enum<AcceleratorType>(f, kAcceleratorTypeNames, "AcceleratorType"), a.accel_type);
            case 1: return put(read_text(f), a.model);
            case 2: return put(D::read_uint<std::uint32_t>(f), a.memory_mb);
            default: return put(D::read_uint<std::uint16_t>(f), a.tops_x10);
        }
    });
    return finish(std::move(a), std::move(e));
}

ReadResult<HardwareCapabilities> read_hardware(V v) {
    // The fields marked true in these tables are the ones read through read_optional, directly or
    // by read_opt_text, into a std::optional member. Keep the mark and the reader in step when a
    // field changes between required and optional.
    static constexpr FieldSpec kFields[] = {{"cpu_cores"},       {"cpu_threads"}, {"memory_mb"},
                                            {"gpu", true},       {"additional_gpus"}, {"storage_mb"},
                                            {"network_mbps"},    {"accelerators"}};
    HardwareCapabilities h;
    Err e = D::read_record(v, "HardwareCapabilities", kFields, [&](std::size_t i, V f) -> Err {
        switch (i) {
            // The width named here has to match the member, because put would narrow without
            // complaint: reading 70000 as 32 bits into the 16-bit cpu_cores would store 4464.
            case 0: return put(D::read_uint<std::uint16_t>(f), h.cpu_cores);
            case 1: return put(D::read_uint<std::uint16_t>(f), h.cpu_threads);
            case 2: return put(D::read_uint<std::uint32_t>(f), h.memory_mb);
            case 3: return put(D::read_optional<GpuInfo>(f, read_gpu), h.gpu);
            case 4: return put(D::read_list<GpuInfo>(f, read_gpu), h.additional_gpus);
            case 5: return put(D::read_uint<std::uint64_t>(f), h.storage_mb);
            case 6: return put(D::read_uint<std::uint32_t>(f), h.network_mbps);
            default: return put(D::read_list<AcceleratorInfo>(f, read_accelerator), h.accelerators);
        }
    });
    return finish(std::move(h), std::move(e));
}

ReadResult<SoftwareCapabilities> read_software(V v) {
    static constexpr FieldSpec kFields[] = {{"os"},         {"os_version"},         {"runtimes"},
                                            {"frameworks"}, {"cuda_version", true}, {"drivers"}};
    SoftwareCapabilities s;
    Err e = D::read_record(v, "SoftwareCapabilities", kFields, [&](std::size_t i, V f) -> Err {
        switch (i) {
            case 0: return put(read_text(f), s.os);
            case 1: return put(read_text(f), s.os_version);
            case 2: return put(read_pairs(f), s.runtimes);
            case 3: return put(read_pairs(f), s.frameworks);
            case 4: return put(read_opt_text(f), s.cuda_version);
            default: return put(read_pairs(f), s.drivers);
        }
    });
    return finish(std::move(s), std::move(e));
}

// Gives read_list a per-element reader with the table and enum name already bound.
ReadResult<Modality> read_modality(V v) { return read_enum<Modality>(v, kModalityNames, "Modality"); }

ReadResult<ModelCapability> read_model(V v) {
    static constexpr FieldSpec kFields[] = {{"model_id"},       {"family"},         {"parameters_b_x10"},
                                            {"context_length"}, {"quantization", true}, {"modalities"},
                                            {"tokens_per_sec"}, {"loaded"}};
    ModelCapability m;
    Err e = D::read_record(v, "ModelCapability", kFields, [&](std::size_t i, V f) -> Err {
        switch (i) {
            case 0: return put(read_text(f), m.model_id);
            case 1: return put(read_text(f), m.family);
            case 2: return put(D::read_uint<std::uint32_t>(f), m.parameters_b_x10);
            case 3: return put(D::read_uint<std::uint32_t>(f), m.context_length);
            case 4: return put(read_opt_text(f), m.quantization);
            case 5: return put(D::read_list<Modality>(f, read_modality), m.modalities);
            case 6: return put(D::read_uint<std::uint32_t>(f), m.tokens_per_sec);
            default: return put(D::read_bool(f), m.loaded);
        }
    });
    return finish(std::move(m), std::move(e));
}

ReadResult<ToolCapability> read_tool(V v) {
    static constexpr FieldSpec kFields[] = {{"tool_id"},           {"name"},     {"version"},
                                            {"input_schema", true}, {"output_schema", true}, {"requires"},
                                            {"estimated_time_ms"}, {"stateless"}};
    ToolCapability t;
    Err e = D::read_record(v, "ToolCapability", kFields, [&](std::size_t i, V f) -> Err {
        switch (i) {
            case 0: return put(read_text(f), t.tool_id);
            case 1: return put(read_text(f), t.name);
            case 2: return put(read_text(f), t.version);
            case 3: return put(read_opt_text(f), t.input_schema);
            case 4: return put(read_opt_text(f), t.output_schema);
            case 5: return put(read_texts(f), t.requires_);
            case 6: return put(D::read_uint<std::uint32_t>(f), t.estimated_time_ms);
            default: return put(D::read_bool(f), t.stateless);
        }
    });
    return finish(std::move(t), std::move(e));
}

// All six members share one type, so a pointer table replaces the switch.
ReadResult<ResourceLimits> read_limits(V v) {
    static constexpr FieldSpec kFields[] = {{"max_concurrent_requests"}, {"max_tokens_per_request"},
                                            {"rate_limit_rpm"},          {"max_batch_size"},
                                            {"max_input_bytes"},         {"max_output_bytes"}};
    ResourceLimits l;
    Err e = D::read_record(v, "ResourceLimits", kFields, [&](std::size_t i, V f) -> Err {
        // This table must list the members in the order of kFields: index 3 is "max_batch_size" in
        // both. Unlike the switches there is no default case, so a name added to kFields without a
        // pointer here would index past the end.
        std::uint32_t* dst[] = {&l.max_concurrent_requests, &l.max_tokens_per_request, &l.rate_limit_rpm,
                                &l.max_batch_size,          &l.max_input_bytes,        &l.max_output_bytes};
        return put(D::read_uint<std::uint32_t>(f), *dst[i]);
    });
    return finish(std::move(l), std::move(e));
}

}  // namespace

// The nested readers run inside this try, so an allocation failure at any depth of the set becomes
// an ordinary read error. Other exceptions still propagate.
ReadResult<CapabilitySet> read_capability_set(StrictDocument::Value v) {
    static constexpr FieldSpec kFields[] = {{"hardware"}, {"software"}, {"models"}, {"tools"}, {"tags"}, {"limits"}};
    CapabilitySet s;
    try {
        Err e = D::read_record(v, "CapabilitySet", kFields, [&](std::size_t i, V f) -> Err {
            switch (i) {
                case 0: return put(read_hardware(f), s.hardware);
                case 1: return put(read_software(f), s.software);
                case 2: return put(D::read_list<ModelCapability>(f, read_model), s.models);
                case 3: return put(D::read_list<ToolCapability>(f, read_tool), s.tools);
                case 4: return put(read_texts(f), s.tags);
                default: return put(read_limits(f), s.limits);
            }
        });
        return finish(std::move(s), std::move(e));
    } catch (const std::bad_alloc&) {
        // The position reported is the start of the whole set, not the field being read when
        // memory ran out.
        return std::unexpected(v.document()->error_at(v.offset(), "out of memory"));
    }
}

// A parse error is returned as it is, before any field is read.
ReadResult<CapabilitySet> parse_capability_set(std::string_view text) {
    auto doc = StrictDocument::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // The root is read while doc is still alive. The resulting set holds its own strings and
    // vectors, so it can outlive both the document and the input text.
    return read_capability_set(doc->root());
}

}  // namespace kiv::capability
