// Mesh handles: node creation from the host's configuration, release, the getters, the bare
// counted references, start, shutdown, connect and accept, and the NAT-traversal entries this
// build does not offer.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "ffi/mesh_config.hpp"
#include "ffi/mesh_handle.hpp"
#include "ffi/mesh_runtime.hpp"
#include "identity/entity.hpp"
#include "identity/token_cache.hpp"
#include "kiv.h"
#include "mesh/channel_registry.hpp"
#include "mesh/node.hpp"
#include "util/fatal.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace kiv::ffi {

// A count that wrapped would let a later release destroy an object that still has users, so ending
// the process is the lesser harm.
void host_ref_overflow() noexcept {
    fatal("a mesh reference count of the C interface would pass 2^63 - 1; aborting before it wraps");
}

}  // namespace kiv::ffi

namespace {

using kiv::AdapterError;
using kiv::ffi::SharedNode;
using kiv::ffi::SharedRegistry;
using kiv::ffi::with_mesh;
using kiv::mesh::MeshNode;
using kiv::transport::SocketAddr;

// The node's settings and identity made into a running-ready node on the mesh runtime, with a
// fresh channel registry and token cache installed; the handle, or a code.
int32_t create_handle(kiv::ffi::MeshNewSettings settings, KivMeshHandle** out) {
    // With a seed the same text gives the same identity on each creation. Without one every new
    // node gets a fresh random identity.
    auto identity = settings.identity_seed ? kiv::identity::EntityKeypair::from_bytes(*settings.identity_seed)
                                           : kiv::identity::EntityKeypair::generate();
    // The keypair has been derived, so the settings' copy of the seed is dropped now instead of
    // being held while the node is created.
    settings.identity_seed.reset();
    // The host's thread waits here until creation has finished. The cause of a failure is not
    // passed on: the host sees only KIV_ERR_MESH_CREATE.
    auto made = kiv::ffi::block_on(MeshNode::create(std::move(identity), std::move(settings.config)));
    if (!made) return KIV_ERR_MESH_CREATE;
    std::shared_ptr<MeshNode> node = std::move(*made);
    auto registry = std::make_shared<kiv::mesh::ChannelConfigRegistry>();
    // Node and handle share this one registry object, so what is changed through the handle's
    // reference is what the node reads.
    node->install_channel_configs(registry);
    // This cache is new and belongs to the node. It is not the cache of an identity handle, so a
    // token stored by kiv_identity_install_token does not appear here.
    node->install_token_cache(std::make_shared<kiv::identity::TokenCache>());

    auto handle = std::make_unique<KivMeshHandle>();
    handle->node = SharedNode::adopt(std::move(node));
    handle->channel_configs = SharedRegistry::adopt(std::move(registry));
    // Either adoption can fail alone. The handle's members are raw pointers, so deleting the
    // record would not give back the reference that was obtained; it has to be released by hand
    // before returning.
    if (handle->node == nullptr || handle->channel_configs == nullptr) {
        if (handle->node != nullptr) handle->node->release();
        if (handle->channel_configs != nullptr) handle->channel_configs->release();
        return KIV_ERR_MESH_CREATE;
    }
    // From here the handle is complete. kiv_mesh_free later gives up its two references but does
    // not delete the record, so its flags can still be read after the release.
    kiv::ffi::keep_for_process(handle.get());
    *out = handle.release();
    return KIV_OK;
}

template <class T>
KivArcRef* clone_ref(T* shared) noexcept {
    // The record is allocated before the count is raised, so a failed allocation returns nullptr
    // with nothing to undo. Exactly one of the two pointers is then filled, chosen at compile time
    // by T; the other stays null, which free_ref relies on.
    auto* ref = new (std::nothrow) KivArcRef();
    if (ref == nullptr) return nullptr;
    if constexpr (std::is_same_v<T, SharedNode>) ref->node = shared->acquire();
    else ref->registry = shared->acquire();
    return ref;
}

// Either kind of reference goes, whichever release entry the host used.
void free_ref(KivArcRef* ref) noexcept {
    if (ref == nullptr) return;
    if (ref->node != nullptr) ref->node->release();
    if (ref->registry != nullptr) ref->registry->release();
    delete ref;
}

int32_t connect_code(const AdapterError& e) noexcept {
    // The host can tell only two outcomes apart: the Connection kind has its own code, and each
    // other kind is reported as a transport error.
    return e.kind() == AdapterError::Kind::Connection ? KIV_ERR_CONNECTION : KIV_ERR_TRANSPORT;
}

// The node operations the entries run on the mesh runtime; each holds its own node reference.
kiv::rt::Task<void> start_on_runtime(std::shared_ptr<MeshNode> node) {
    node->start();  // spawns the loops on the runtime running this task
    co_return;
}

kiv::rt::Task<void> shutdown_node(std::shared_ptr<MeshNode> node) {
    (void)co_await node->shutdown();  // never fails
}

kiv::rt::Task<kiv::AdapterResult<std::uint64_t>> connect_node(std::shared_ptr<MeshNode> node, SocketAddr addr,
                                                             kiv::mesh::StaticKey key, uint64_t peer_node_id) {
    // Address and key are taken by value, so the coroutine's frame owns them while it is
    // suspended.
    co_return co_await node->connect(addr, key, peer_node_id);
}

kiv::rt::Task<kiv::AdapterResult<SocketAddr>> accept_peer(std::shared_ptr<MeshNode> node, uint64_t peer_node_id) {
    co_return co_await node->accept(peer_node_id);
}

}  // namespace

extern "C" {

KIV_API int32_t kiv_mesh_new(const char* config_json, KivMeshHandle** out) {
    if (config_json == nullptr || out == nullptr) return KIV_ERR_NULL;
    const std::string_view text(config_json);
    if (!kiv::utf8::valid(text)) return KIV_ERR_UTF8;
    // The reader picks the code and it is passed on unchanged: KIV_ERR_INVALID for text that does
    // not fit the format, mostly KIV_ERR_MESH_CREATE for values that cannot be used.
    auto settings = kiv::ffi::read_mesh_new_config(text);
    if (!settings) return settings.error();
    try {
        return create_handle(std::move(*settings), out);
    } catch (...) {
        return KIV_ERR_MESH_CREATE;
    }
}

KIV_API void kiv_mesh_free(KivMeshHandle* handle) {
    // Calls still inside after 5 s keep the node and registry alive: leaked rather than pulled away.
    if (handle == nullptr || !kiv::ffi::release_once(handle->freed, handle->in_flight)) return;
    // Only the handle's own references go. A reference taken with kiv_mesh_arc_clone keeps the
    // node alive beyond this point. This entry does not call shutdown(), and kiv_mesh_shutdown
    // answers KIV_ERR_CLOSED once the handle is released.
    handle->node->release();
    handle->channel_configs->release();
}

KIV_API uint64_t kiv_mesh_node_id(KivMeshHandle* handle) {
    if (handle == nullptr) return 0;
    return with_mesh<uint64_t>(handle, 0, 0, [&] { return handle->mesh()->node_id; });
}

KIV_API int32_t kiv_mesh_public_key_hex(KivMeshHandle* handle, char** out, size_t* out_len) {
    if (handle == nullptr || out == nullptr || out_len == nullptr) return KIV_ERR_NULL;
    return with_mesh<int32_t>(handle, KIV_ERR_CLOSED, KIV_ERR_INTERNAL, [&] {
        return kiv::ffi::write_string_out(kiv::hex::encode(handle->mesh()->static_public_key()), out, out_len);
    });
}

KIV_API int32_t kiv_mesh_entity_id(KivMeshHandle* handle, uint8_t* out) {
    if (handle == nullptr || out == nullptr) return KIV_ERR_NULL;
    return with_mesh<int32_t>(handle, KIV_ERR_CLOSED, KIV_ERR_INTERNAL, [&] {
        const auto& id = handle->mesh()->entity_id();
        // The id is a reference into the node, so it is copied out while the call still counts as
        // inside the handle. The host must provide kSize bytes, as no length is passed.
        std::memcpy(out, id.data(), kiv::identity::EntityId::kSize);
        return KIV_OK;
    });
}

KIV_API KivArcRef* kiv_mesh_arc_clone(KivMeshHandle* handle) {
    if (handle == nullptr) return nullptr;
    // The count is raised inside with_mesh, so a concurrent release cannot give up the handle's
    // reference between the check and the acquire. nullptr covers a null handle, a released one
    // and a failed allocation.
    return with_mesh<KivArcRef*>(handle, nullptr, nullptr, [&] { return clone_ref(handle->node); });
}

KIV_API void kiv_mesh_arc_free(KivArcRef* ref) { free_ref(ref); }

KIV_API KivArcRef* kiv_mesh_channel_configs_arc_clone(KivMeshHandle* handle) {
    if (handle == nullptr) return nullptr;
    return with_mesh<KivArcRef*>(handle, nullptr, nullptr, [&] { return clone_ref(handle->channel_configs); });
}

KIV_API void kiv_mesh_channel_configs_arc_free(KivArcRef* ref) { free_ref(ref); }

KIV_API int32_t kiv_mesh_start(KivMeshHandle* handle) {
    if (handle == nullptr) return KIV_ERR_NULL;
    return with_mesh<int32_t>(handle, KIV_ERR_CLOSED, KIV_ERR_INTERNAL, [&] {
        // This waits only until start() has returned, not until the loops it spawned end.
        kiv::ffi::block_on(start_on_runtime(handle->mesh()));
        return KIV_OK;
    });
}

KIV_API int32_t kiv_mesh_shutdown(KivMeshHandle* handle) {
    if (handle == nullptr) return KIV_ERR_NULL;
    return with_mesh<int32_t>(handle, KIV_ERR_CLOSED, KIV_ERR_INTERNAL, [&] {
        // The host's thread waits until the shutdown has finished. The handle stays open and still
        // needs kiv_mesh_free.
        kiv::ffi::block_on(shutdown_node(handle->mesh()));
        return KIV_OK;
    });
}

KIV_API int32_t kiv_mesh_connect(KivMeshHandle* handle, const char* peer_addr, const char* peer_public_key,
                                 uint64_t peer_node_id) {
    if (handle == nullptr || peer_addr == nullptr || peer_public_key == nullptr) return KIV_ERR_NULL;
    // The texts are checked inside the call, so a released handle answers KIV_ERR_CLOSED even when
    // the address or key is also bad.
    return with_mesh<int32_t>(handle, KIV_ERR_CLOSED, KIV_ERR_TRANSPORT, [&] {
        const std::string_view addr_text(peer_addr);
        if (!kiv::utf8::valid(addr_text)) return KIV_ERR_UTF8;
        const auto addr = SocketAddr::parse(addr_text);
        if (!addr) return KIV_ERR_CONNECTION;
        const std::string_view key_text(peer_public_key);
        if (!kiv::utf8::valid(key_text)) return KIV_ERR_UTF8;
        kiv::mesh::StaticKey key{};
        // The key must be 64 hex digits for 32 bytes, and the length is tested before decoding. A
        // malformed key or address gives KIV_ERR_CONNECTION, the code a failed connection can also
        // give, so the host cannot separate the two.
        if (key_text.size() != 64 || !kiv::hex::decode_into(key_text, key)) return KIV_ERR_CONNECTION;
        const auto result = kiv::ffi::block_on(connect_node(handle->mesh(), *addr, key, peer_node_id));
        return result ? KIV_OK : connect_code(result.error());
    });
}

KIV_API int32_t kiv_mesh_accept(KivMeshHandle* handle, uint64_t peer_node_id, char** out, size_t* out_len) {
    if (handle == nullptr || out == nullptr || out_len == nullptr) return KIV_ERR_NULL;
    return with_mesh<int32_t>(handle, KIV_ERR_CLOSED, KIV_ERR_TRANSPORT, [&] {
        // A waiting accept counts as a call inside the handle. If it is still waiting 5 s after
        // kiv_mesh_free began, the node is leaked instead of released.
        const auto result = kiv::ffi::block_on(accept_peer(handle->mesh(), peer_node_id));
        if (!result) return connect_code(result.error());
        return kiv::ffi::write_string_out(result->to_string(), out, out_len);
    });
}

// NAT traversal is not part of this build: six entry points under nine names, each refusing at
// once without reading its arguments.
KIV_API int32_t kiv_mesh_connect_direct(KivMeshHandle*, uint64_t) { return KIV_ERR_UNSUPPORTED; }
// The output pointers are not written, so the host must not read or free them after this code.
KIV_API int32_t kiv_mesh_reflex_addr(KivMeshHandle*, char**, size_t*) { return KIV_ERR_UNSUPPORTED; }
// An alias needs a target defined in this same source file under its plain C name, and it shares
// the target's address. The two signatures must stay the same.
KIV_API int32_t kiv_mesh_nat_type(KivMeshHandle*, char**, size_t*) __attribute__((alias("kiv_mesh_reflex_addr")));
KIV_API int32_t kiv_mesh_probe_reflex(KivMeshHandle*, uint64_t, char**, size_t*) { return KIV_ERR_UNSUPPORTED; }
KIV_API int32_t kiv_mesh_peer_nat_type(KivMeshHandle*, uint64_t, char**, size_t*)
    __attribute__((alias("kiv_mesh_probe_reflex")));
KIV_API int32_t kiv_mesh_set_reflex_override(KivMeshHandle*, const char*) { return KIV_ERR_UNSUPPORTED; }
KIV_API int32_t kiv_mesh_clear_reflex_override(KivMeshHandle*) { return KIV_ERR_UNSUPPORTED; }
KIV_API int32_t kiv_mesh_reclassify_nat(KivMeshHandle*) __attribute__((alias("kiv_mesh_clear_reflex_override")));
KIV_API int32_t kiv_mesh_traversal_stats(KivMeshHandle*, char**, size_t*) { return KIV_ERR_UNSUPPORTED; }

}  // extern "C"
