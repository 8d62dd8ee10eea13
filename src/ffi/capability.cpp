// Capability entries of the C interface: announcing the node's capabilities, the queries over its
// capability index (node lists and the best node for a requirement, with or without a scope) and
// the canonical form of a GPU vendor name.
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "ffi/capability_json.hpp"
#include "ffi/mesh_handle.hpp"
#include "ffi/mesh_runtime.hpp"
#include "kiv.h"
#include "mesh/node.hpp"
#include "util/utf8.hpp"

namespace {

using kiv::ffi::with_mesh;

// "[" ids "]", compact.
int32_t write_node_list(const std::vector<std::uint64_t>& ids, char** out, size_t* out_len) {
    std::string text;
    // 21 bytes per id cover the longest 64-bit number, 20 digits, plus its comma, so the text does
    // not regrow: three ids reserve 2 + 63 = 65 bytes.
    text.reserve(2 + ids.size() * 21);
    text.push_back('[');
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) text.push_back(',');
        fmt::format_to(std::back_inserter(text), "{}", ids[i]);
    }
    text.push_back(']');
    return kiv::ffi::write_string_out(text, out, out_len);
}

// `text` must be non-null and end in a zero byte, since the view measures it up to there; the
// entries below test for null first.
bool utf8(const char* text) { return kiv::utf8::valid(std::string_view(text)); }

// With no winner `*out_node` is left as the host had it, so the host must look at `*out_found`
// before using the node. Finding none is still a success: the callers return KIV_OK.
void write_best(const std::optional<std::uint64_t>& best, uint64_t* out_node, int32_t* out_found) {
    if (best) *out_node = *best;
    *out_found = best ? 1 : 0;
}

// Both parameters are taken by value so that the coroutine frame owns them: the node and the set
// stay alive across a suspension, whatever the caller does with its own copies.
kiv::rt::Task<kiv::AdapterResult<>> announce(std::shared_ptr<kiv::mesh::MeshNode> node,
                                             kiv::capability::CapabilitySet set) {
    co_return co_await node->announce_capabilities(std::move(set));
}

}  // namespace

extern "C" {

// Blocks the calling thread until the announce task has finished, so the code returned reflects
// the node's answer and not merely that a request was queued.
KIV_API int32_t kiv_mesh_announce_capabilities(KivMeshHandle* mesh, const char* capabilities_json) {
    if (mesh == nullptr || capabilities_json == nullptr) return KIV_ERR_NULL;
    return with_mesh<int32_t>(mesh, KIV_ERR_CLOSED, KIV_ERR_ANNOUNCE, [&] {
        if (!utf8(capabilities_json)) return KIV_ERR_UTF8;
        // A refused text never reaches the node: no version is taken, nothing is indexed.
        auto set = kiv::ffi::read_capability_set(capabilities_json);
        if (!set) return KIV_ERR_INVALID;
        // The node refuses only an announcement too large to send; that is reported, not hidden.
        const auto done = kiv::ffi::block_on(announce(mesh->mesh(), std::move(*set)));
        return done ? KIV_OK : KIV_ERR_ANNOUNCE;
    });
}

KIV_API int32_t kiv_mesh_find_nodes(KivMeshHandle* mesh, const char* filter_json, char** out, size_t* out_len) {
    if (mesh == nullptr || filter_json == nullptr || out == nullptr || out_len == nullptr) return KIV_ERR_NULL;
    return with_mesh<int32_t>(mesh, KIV_ERR_CLOSED, KIV_ERR_INTERNAL, [&] {
        if (!utf8(filter_json)) return KIV_ERR_UTF8;
        const auto filter = kiv::ffi::read_capability_filter(filter_json);
        if (!filter) return KIV_ERR_INVALID;
        // No match still writes an answer, the two characters [], so an empty result is not an
        // error.
        return write_node_list(mesh->mesh()->capability_index->query(*filter), out, out_len);
    });
}

// The checks run in a fixed order: null pointers, encoding, parsing, then the index. An error from
// one of the first three leaves both outputs unwritten.
KIV_API int32_t kiv_mesh_find_best_node(KivMeshHandle* mesh, const char* requirement_json, uint64_t* out_node,
                                        int32_t* out_found) {
    if (mesh == nullptr || requirement_json == nullptr || out_node == nullptr || out_found == nullptr)
        return KIV_ERR_NULL;
    return with_mesh<int32_t>(mesh, KIV_ERR_CLOSED, KIV_ERR_INTERNAL, [&] {
        if (!utf8(requirement_json)) return KIV_ERR_UTF8;
        const auto requirement = kiv::ffi::read_capability_requirement(requirement_json);
        if (!requirement) return KIV_ERR_INVALID;
        // The index walks the candidates; equal scores fall to the one met later.
        write_best(mesh->mesh()->capability_index->find_best_node(*requirement), out_node, out_found);
        return KIV_OK;
    });
}

KIV_API int32_t kiv_mesh_find_nodes_scoped(KivMeshHandle* mesh, const char* filter_json, const char* scope_json,
                                           char** out, size_t* out_len) {
    if (mesh == nullptr || filter_json == nullptr || scope_json == nullptr || out == nullptr || out_len == nullptr)
        return KIV_ERR_NULL;
    return with_mesh<int32_t>(mesh, KIV_ERR_CLOSED, KIV_ERR_INTERNAL, [&] {
        // Both texts are checked before either is parsed, so bad UTF-8 in the scope gives
        // KIV_ERR_UTF8 even when the filter is malformed JSON.
        if (!utf8(filter_json) || !utf8(scope_json)) return KIV_ERR_UTF8;
        const auto filter = kiv::ffi::read_capability_filter(filter_json);
        if (!filter) return KIV_ERR_INVALID;
        const auto scope = kiv::ffi::read_scope_filter(scope_json);
        if (!scope) return KIV_ERR_INVALID;
        // The parsed scope outlives this call, the callback uses the ScopeFilter only while it
        // runs, and the ids come back by value.
        const auto ids = kiv::ffi::with_scope_filter(*scope, [&](const kiv::capability::ScopeFilter& f) {
            return mesh->mesh()->find_nodes_by_filter_scoped(*filter, f);
        });
        return write_node_list(ids, out, out_len);
    });
}

KIV_API int32_t kiv_mesh_find_best_node_scoped(KivMeshHandle* mesh, const char* requirement_json,
                                               const char* scope_json, uint64_t* out_node, int32_t* out_found) {
    if (mesh == nullptr || requirement_json == nullptr || scope_json == nullptr || out_node == nullptr ||
        out_found == nullptr)
        return KIV_ERR_NULL;
    return with_mesh<int32_t>(mesh, KIV_ERR_CLOSED, KIV_ERR_INTERNAL, [&] {
        if (!utf8(requirement_json) || !utf8(scope_json)) return KIV_ERR_UTF8;
        const auto requirement = kiv::ffi::read_capability_requirement(requirement_json);
        if (!requirement) return KIV_ERR_INVALID;
        const auto scope = kiv::ffi::read_scope_filter(scope_json);
        if (!scope) return KIV_ERR_INVALID;
        // The scope is handed to the search itself. Testing only the overall winner against it
        // afterwards could report none although a lower-scored node within the scope qualifies.
        write_best(kiv::ffi::with_scope_filter(*scope,
                                               [&](const kiv::capability::ScopeFilter& f) {
                                                   return mesh->mesh()->find_best_node_scoped(*requirement, f);
                                               }),
                   out_node, out_found);
        return KIV_OK;
    });
}

// This entry takes no handle and so does not go through with_mesh; it catches exceptions itself,
// as none may cross into a C caller.
KIV_API int32_t kiv_normalize_gpu_vendor(const char* vendor, char** out, size_t* out_len) {
    if (vendor == nullptr || out == nullptr || out_len == nullptr) return KIV_ERR_NULL;
    if (!utf8(vendor)) return KIV_ERR_UTF8;
    // Indexed by the numeric value of the parsed vendor, so the order must follow the GpuVendor
    // enumerators: value 2 gives "amd". A new enumerator needs a name here too, or the index runs
    // past the table.
    static constexpr const char* kNames[] = {"unknown", "nvidia", "amd", "intel", "apple", "qualcomm"};
    try {
        return kiv::ffi::write_string_out(kNames[static_cast<std::size_t>(kiv::ffi::parse_gpu_vendor_cap(vendor))], out,
                                          out_len);
    } catch (...) {
        return KIV_ERR_INTERNAL;
    }
}

}  // extern "C"
