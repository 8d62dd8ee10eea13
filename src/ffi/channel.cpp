// Channels through the C interface: registering a channel's configuration, publishing on it with
// a JSON report, and joining or leaving another node's channel.
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi/channel_json.hpp"
#include "ffi/common.hpp"
#include "ffi/mesh_handle.hpp"
#include "ffi/mesh_runtime.hpp"
#include "identity/token.hpp"
#include "kiv.h"
#include "mesh/channel_registry.hpp"
#include "mesh/node.hpp"
#include "util/utf8.hpp"

namespace {

using kiv::ffi::with_mesh;
using kiv::mesh::MeshNode;

kiv::rt::Task<kiv::AdapterResult<>> run_membership(std::shared_ptr<MeshNode> node, std::uint64_t publisher,
                                                   kiv::mesh::ChannelName channel, kiv::mesh::MembershipOp op,
                                                   std::optional<kiv::Bytes> token) {
    co_return co_await node->send_membership_request(publisher, std::move(channel), op, std::move(token));
}

// The channel name of an entry: KIV_ERR_UTF8 or KIV_ERR_CHANNEL when it is not one.
std::expected<kiv::mesh::ChannelName, int32_t> channel_name(const char* channel) {
    const std::string_view text(channel);
    if (!kiv::utf8::valid(text)) return std::unexpected(KIV_ERR_UTF8);
    auto name = kiv::mesh::ChannelName::create(text);
    if (!name) return std::unexpected(KIV_ERR_CHANNEL);
    return std::move(*name);
}

// The shared body of the three membership entries, once the arguments are known to be there.
int32_t membership(KivMeshHandle* mesh, uint64_t publisher, const char* channel, kiv::mesh::MembershipOp op,
                   const uint8_t* token, size_t token_len) noexcept {
    return with_mesh<int32_t>(mesh, KIV_ERR_CLOSED, KIV_ERR_CHANNEL, [&] {
        auto name = channel_name(channel);
        if (!name) return name.error();
        std::optional<kiv::Bytes> bytes;
        if (token != nullptr) {
            if (token_len != kiv::identity::PermissionToken::kWireSize) return KIV_ERR_TOKEN_FORMAT;
            bytes = kiv::Bytes::copy_from(token, token_len);  // travels as given: the publisher judges it
        }
        const auto result = kiv::ffi::block_on(run_membership(mesh->mesh(), publisher, std::move(*name), op, std::move(bytes)));
        return result ? KIV_OK : kiv::ffi::adapter_err_to_channel_code(result.error());
    });
}

}  // namespace

extern "C" {

KIV_API int32_t kiv_mesh_register_channel(KivMeshHandle* mesh, const char* config_json) {
    if (mesh == nullptr || config_json == nullptr) return KIV_ERR_NULL;
    // Local and synchronous: no runtime, so no guard; any thread may register.
    return with_mesh<int32_t>(mesh, KIV_ERR_CLOSED, KIV_ERR_INTERNAL, [&] {
        const std::string_view text(config_json);
        if (!kiv::utf8::valid(text)) return KIV_ERR_UTF8;
        auto config = kiv::ffi::read_channel_config(text);
        if (!config) return config.error();
        mesh->registry()->insert(std::move(*config));
        return KIV_OK;
    });
}

KIV_API int32_t kiv_mesh_publish(KivMeshHandle* mesh, const char* channel, const uint8_t* payload, size_t payload_len,
                                 const char* options_json, char** out, size_t* out_len) {
    if (mesh == nullptr || channel == nullptr || out == nullptr || out_len == nullptr) return KIV_ERR_NULL;
    // A failure to copy the payload (memory) is reported as a failed publish.
    return with_mesh<int32_t>(mesh, KIV_ERR_CLOSED, KIV_ERR_CHANNEL, [&] {
        auto name = channel_name(channel);
        if (!name) return name.error();
        kiv::mesh::PublishConfig options;
        if (options_json != nullptr) {
            const std::string_view text(options_json);
            if (!kiv::utf8::valid(text)) return KIV_ERR_UTF8;
            auto read = kiv::ffi::read_publish_config(text);
            if (!read) return read.error();
            options = *read;
        }
        kiv::mesh::ChannelId id(std::move(*name));
        kiv::Bytes bytes;
        if (payload_len != 0) {
            if (payload == nullptr) return KIV_ERR_NULL;
            if (payload_len > static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max())) return KIV_ERR_INVALID;
            bytes = kiv::Bytes::copy_from(payload, payload_len);  // the one copy every recipient's send shares
        }
        kiv::ffi::refuse_mesh_call_inside_runtime();
        std::vector<kiv::Bytes> payloads;
        payloads.push_back(std::move(bytes));
        // Runs on the host's thread; only a full socket makes it wait on the mesh runtime.
        const std::shared_ptr<MeshNode> node = mesh->mesh();
        const auto result = node->publish_now(kiv::ffi::mesh_runtime(), std::move(id), std::move(payloads), options);
        if (!result) return kiv::ffi::adapter_err_to_channel_code(result.error());
        std::string report;
        try {
            report = kiv::ffi::to_publish_report_json(*result);
        } catch (...) {
            return KIV_ERR_INTERNAL;
        }
        return kiv::ffi::write_string_out(report, out, out_len);
    });
}

KIV_API int32_t kiv_mesh_subscribe_channel(KivMeshHandle* mesh, uint64_t publisher_node_id, const char* channel) {
    if (mesh == nullptr || channel == nullptr) return KIV_ERR_NULL;
    return membership(mesh, publisher_node_id, channel, kiv::mesh::MembershipOp::Subscribe, nullptr, 0);
}

KIV_API int32_t kiv_mesh_subscribe_channel_with_token(KivMeshHandle* mesh, uint64_t publisher_node_id,
                                                      const char* channel, const uint8_t* token, size_t token_len) {
    if (mesh == nullptr || channel == nullptr || token == nullptr) return KIV_ERR_NULL;
    return membership(mesh, publisher_node_id, channel, kiv::mesh::MembershipOp::Subscribe, token, token_len);
}

KIV_API int32_t kiv_mesh_unsubscribe_channel(KivMeshHandle* mesh, uint64_t publisher_node_id, const char* channel) {
    if (mesh == nullptr || channel == nullptr) return KIV_ERR_NULL;
    return membership(mesh, publisher_node_id, channel, kiv::mesh::MembershipOp::Unsubscribe, nullptr, 0);
}

}  // extern "C"
