// Identity handles: creation from fresh randomness or a seed, the derived ids, signing, release,
// and the transport's X25519 keypair text.
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "ffi/identity_handle.hpp"
#include "kiv.h"
#include "transport/handshake.hpp"
#include "util/secret.hpp"

namespace {

using kiv::identity::EntityKeypair;
using kiv::identity::TokenCache;

// A live handle for a new keypair, or nullptr when memory runs out.
KivIdentityHandle* make_handle(EntityKeypair keypair) noexcept {
    // Each allocation below can throw, and the function is noexcept and feeds C entries, so
    // running out of memory has to end here as nullptr. Until release(), the unique_ptr owns the
    // record and frees it if a later step throws.
    try {
        auto h = std::make_unique<KivIdentityHandle>();
        h->keypair = std::make_shared<const EntityKeypair>(std::move(keypair));
        h->tokens = std::make_shared<TokenCache>();
        kiv::ffi::keep_for_process(h.get());
        return h.release();
    } catch (...) {
        return nullptr;
    }
}

// Runs f(keypair) inside the in-flight protocol; `closed` for a released handle.
template <class R, class F>
R with_keypair(KivIdentityHandle* h, R closed, F&& f) noexcept {
    // The call object has to outlive f: f works on plain references into the handle's two shared
    // pointers, which kiv_identity_free resets. The result is computed before the destructor runs,
    // so the whole of f lies inside the protocol.
    kiv::ffi::FlagCall call(h->in_flight, h->freed);
    if (!call.live()) return closed;
    return f(*h->keypair, *h->tokens);
}

}  // namespace

extern "C" {

KIV_API char* kiv_generate_keypair(void) {
    static constexpr std::string_view kHead = "{\"public_key\":\"";
    static constexpr std::string_view kMid = "\",\"secret_key\":\"";
    static constexpr std::string_view kTail = "\"}";
    // The fixed texts are 15, 16 and 2 characters, so the length is 15 + 64 + 16 + 64 + 2 = 161,
    // and 162 bytes are allocated to leave room for the terminator.
    constexpr std::size_t len = kHead.size() + 64 + kMid.size() + 64 + kTail.size();
    try {
        const auto kp = kiv::transport::StaticKeypair::generate();
        // The secret's hex goes straight into the host's text: no other copy of it is made.
        auto* out = static_cast<char*>(std::malloc(len + 1));
        if (out == nullptr) return nullptr;
        char* p = out;
        std::memcpy(p, kHead.data(), kHead.size());
        p += kHead.size();
        // sodium_bin2hex writes 64 digits and a NUL, hence the limit of 65. The pointer advances
        // by 64 only, so the next piece overwrites that NUL; the pieces must therefore be written
        // from left to right.
        sodium_bin2hex(p, 65, kp.public_key.data(), 32);
        p += 64;
        std::memcpy(p, kMid.data(), kMid.size());
        p += kMid.size();
        sodium_bin2hex(p, 65, kp.secret_key.data(), 32);
        p += 64;
        // The extra byte is the literal's own NUL, which ends the text after the last hex NUL has
        // been overwritten.
        std::memcpy(p, kTail.data(), kTail.size() + 1);
        return out;
    } catch (...) {
        return nullptr;
    }
}

KIV_API int32_t kiv_identity_generate(KivIdentityHandle** out) {
    if (out == nullptr) return KIV_ERR_NULL;
    KivIdentityHandle* h = make_handle(EntityKeypair::generate());
    if (h == nullptr) return KIV_ERR_INTERNAL;
    *out = h;
    return KIV_OK;
}

KIV_API int32_t kiv_identity_from_seed(const uint8_t* seed, size_t seed_len, KivIdentityHandle** out) {
    if (seed == nullptr || out == nullptr) return KIV_ERR_NULL;
    // The length is checked before the fixed-size span is built, because that span takes 32
    // readable bytes for granted. A wrong length is an identity error, not a null error.
    if (seed_len != 32) return KIV_ERR_IDENTITY;
    const kiv::Secret<32> secret(std::span<const std::uint8_t, 32>(seed, 32));
    KivIdentityHandle* h = make_handle(EntityKeypair::from_bytes(secret));
    if (h == nullptr) return KIV_ERR_INTERNAL;
    *out = h;
    return KIV_OK;
}

KIV_API int32_t kiv_identity_to_seed(KivIdentityHandle* id, uint8_t* out) {
    if (id == nullptr || out == nullptr) return KIV_ERR_NULL;
    return with_keypair<int32_t>(id, KIV_ERR_CLOSED, [&](const EntityKeypair& kp, TokenCache&) {
        // There is no length argument: the host must provide 32 bytes, the same length
        // kiv_identity_from_seed takes. A released handle leaves the buffer untouched.
        const kiv::Secret<32> seed = kp.secret_bytes();
        std::memcpy(out, seed.data(), seed.size());
        return KIV_OK;
    });
}

KIV_API int32_t kiv_identity_entity_id(KivIdentityHandle* id, uint8_t* out) {
    if (id == nullptr || out == nullptr) return KIV_ERR_NULL;
    return with_keypair<int32_t>(id, KIV_ERR_CLOSED, [&](const EntityKeypair& kp, TokenCache&) {
        std::memcpy(out, kp.entity_id().data(), kiv::identity::EntityId::kSize);
        return KIV_OK;
    });
}

KIV_API uint64_t kiv_identity_node_id(KivIdentityHandle* id) {
    if (id == nullptr) return 0;
    // 0 is the answer for a null handle and for a released one, so the host cannot tell these two
    // apart by the result.
    return with_keypair<uint64_t>(id, 0, [](const EntityKeypair& kp, TokenCache&) { return kp.node_id(); });
}

KIV_API uint64_t kiv_identity_origin_hash(KivIdentityHandle* id) {
    if (id == nullptr) return 0;
    return with_keypair<uint64_t>(id, 0, [](const EntityKeypair& kp, TokenCache&) { return kp.origin_hash(); });
}

KIV_API uint32_t kiv_identity_token_cache_len(KivIdentityHandle* id) {
    if (id == nullptr) return 0;
    return with_keypair<uint32_t>(id, 0, [](const EntityKeypair&, TokenCache& tokens) {
        // At most 65,536 keys of 32 tokens: always fits.
        return static_cast<uint32_t>(tokens.len());
    });
}

KIV_API int32_t kiv_identity_sign(KivIdentityHandle* id, const uint8_t* msg, size_t len, uint8_t* sig_out) {
    if (id == nullptr || sig_out == nullptr || (msg == nullptr && len != 0)) return KIV_ERR_NULL;
    return with_keypair<int32_t>(id, KIV_ERR_CLOSED, [&](const EntityKeypair& kp, TokenCache&) {
        static const std::uint8_t kEmpty = 0;
        // An empty message may come with a null pointer. The span then points at kEmpty with
        // length 0, so sign gets a non-null pointer and the placeholder byte lies outside the
        // message.
        const auto sig = kp.sign(std::span<const std::uint8_t>(msg == nullptr ? &kEmpty : msg, len));
        std::memcpy(sig_out, sig.data(), sig.size());
        return KIV_OK;
    });
}

KIV_API void kiv_identity_free(KivIdentityHandle* id) {
    // Calls still inside after 5 s keep the keypair and cache alive: leaked rather than pulled away.
    if (id == nullptr || !kiv::ffi::release_once(id->freed, id->in_flight)) return;
    // These are plain writes to shared pointers that running calls read without a lock, so they
    // may come only after release_once has agreed. The record itself is not deleted: later calls
    // still read its freed and in_flight fields to learn that it is closed.
    id->keypair.reset();
    id->tokens.reset();
}

}  // extern "C"
