// Issuing, delegating, installing and looking up permission tokens through an identity handle,
// and the channel hash of a name.
#include <cstring>
#include <span>

#include "ffi/identity_handle.hpp"
#include "kiv.h"
#include "mesh/channel_name.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace kiv::ffi {

std::optional<std::uint32_t> parse_scope_list(std::string_view text) noexcept {
    try {
        // Depth 1: an array of strings is all a scope list can be.
        auto doc = json::parse(text, 1);
        // Text that does not parse and a lone value such as "admin" without brackets end the same
        // way: nothing is returned, and the entries report KIV_ERR_IDENTITY.
        if (!doc || !doc->is_array()) return std::nullopt;
        // An empty array never enters the loop and returns a present value of 0, which is
        // different from returning nothing. Whether a token may carry no scope is left to the code
        // that issues it.
        std::uint32_t bits = 0;
        for (const auto& item : *doc) {
            if (!item.is_string()) return std::nullopt;
            const auto bit = identity::TokenScope::from_name(item.get_ref<const std::string&>());
            if (!bit) return std::nullopt;
            // Or-ing the bits makes order and repeats irrelevant: "publish" listed twice gives the
            // same result as once. One unknown name refuses the whole list instead of being
            // dropped.
            bits |= *bit;
        }
        return bits;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::uint16_t> channel_name_to_hash(std::string_view name) noexcept {
    try {
        auto parsed = mesh::ChannelName::create(name);
        if (!parsed) return std::nullopt;
        // The hash has 16 bits, so there are 65,536 values for a larger set of names and two
        // channels can share one. Equal hashes do not prove equal names.
        return mesh::ChannelId(std::move(*parsed)).hash();
    } catch (...) {
        return std::nullopt;
    }
}

std::int32_t token_error_code(identity::TokenError error) noexcept {
    using K = identity::TokenErrorKind;
    // Some codes cover more than one cause: InvalidFormat and ZeroTtl both become
    // KIV_ERR_TOKEN_FORMAT, and ReadOnly shares KIV_ERR_IDENTITY with a bad subject, scope or
    // channel. There is no default case, so a compiler that checks enum switches can point out a
    // new kind.
    switch (error.kind) {
        case K::InvalidSignature: return KIV_ERR_TOKEN_SIGNATURE;
        case K::NotYetValid: return KIV_ERR_TOKEN_NOT_YET_VALID;
        case K::Expired: return KIV_ERR_TOKEN_EXPIRED;
        case K::DelegationExhausted: return KIV_ERR_DELEGATION_EXHAUSTED;
        case K::DelegationNotAllowed: return KIV_ERR_DELEGATION_NOT_ALLOWED;
        case K::NotAuthorized: return KIV_ERR_NOT_AUTHORIZED;
        case K::InvalidFormat: return KIV_ERR_TOKEN_FORMAT;
        case K::ReadOnly: return KIV_ERR_IDENTITY;
        case K::ZeroTtl: return KIV_ERR_TOKEN_FORMAT;
    }
    return KIV_ERR_INTERNAL;
}

std::int32_t write_token_out(const identity::PermissionToken& token, std::uint8_t** out, std::size_t* out_len) noexcept {
    const auto bytes = token.to_bytes();
    return alloc_bytes(bytes.data(), bytes.size(), out, out_len) ? KIV_OK : KIV_ERR_INTERNAL;
}

}  // namespace kiv::ffi

namespace {

using kiv::ffi::FlagCall;
using kiv::identity::EntityId;
using kiv::identity::PermissionToken;

// A text argument: -2 when NULL or not UTF-8 (the callers that treat NULL that way), else 0.
std::int32_t check_text(const char* text, std::string_view& view) noexcept {
    // This test must come first, since building a string_view from a null pointer is undefined.
    // The view borrows the host's text and is set even when the UTF-8 check fails, so callers go
    // by the code.
    if (text == nullptr) return KIV_ERR_UTF8;
    view = std::string_view(text);
    return kiv::utf8::valid(view) ? KIV_OK : KIV_ERR_UTF8;
}

std::optional<EntityId> subject_of(const uint8_t* subject, size_t len) noexcept {
    // Null and a wrong length both give nothing, which the entries turn into KIV_ERR_IDENTITY. The
    // length test also has to precede the fixed 32-byte span.
    if (subject == nullptr || len != EntityId::kSize) return std::nullopt;
    return EntityId(std::span<const std::uint8_t, 32>(subject, 32));
}

// A text argument read by `parse` (scope list or channel name) into `value`, or the code of the
// first failing check: -2 NULL or not UTF-8, -120 refused by the parser.
template <class T, class Parse>
std::int32_t read_text_arg(const char* text, Parse parse, T& value) noexcept {
    std::string_view view;
    if (const auto rc = check_text(text, view); rc != KIV_OK) return rc;
    // T comes from the caller's variable, so the parser has to yield that type. The value is
    // assigned only after every check has passed and keeps its old content on failure.
    const std::optional<T> parsed = parse(view);
    if (!parsed) return KIV_ERR_IDENTITY;
    value = *parsed;
    return KIV_OK;
}

std::int32_t read_scope(const char* scope_json, std::uint32_t& bits) noexcept {
    return read_text_arg(scope_json, kiv::ffi::parse_scope_list, bits);
}

std::int32_t read_channel(const char* channel, std::uint16_t& hash) noexcept {
    return read_text_arg(channel, kiv::ffi::channel_name_to_hash, hash);
}

}  // namespace

extern "C" {

KIV_API int32_t kiv_channel_hash(const char* channel, uint16_t* out) {
    // NULL is caught here because read_channel would report it as KIV_ERR_UTF8. The issue and
    // lookup entries leave a null channel to read_channel and so do return that code.
    if (channel == nullptr || out == nullptr) return KIV_ERR_NULL;
    std::uint16_t hash = 0;
    if (const auto rc = read_channel(channel, hash); rc != KIV_OK) return rc;
    *out = hash;
    return KIV_OK;
}

KIV_API int32_t kiv_identity_issue_token(KivIdentityHandle* id, const uint8_t* subject, size_t subject_len,
                                         const char* scope_json, const char* channel, uint32_t ttl_secs,
                                         uint8_t delegation_depth, uint8_t** token_out, size_t* token_len_out) {
    // Only the handle and the output pointers give KIV_ERR_NULL here. A null subject falls through
    // to KIV_ERR_IDENTITY, and a null scope or channel to KIV_ERR_UTF8.
    if (id == nullptr || token_out == nullptr || token_len_out == nullptr) return KIV_ERR_NULL;
    const auto subject_id = subject_of(subject, subject_len);
    if (!subject_id) return KIV_ERR_IDENTITY;
    std::uint32_t scope = 0;
    if (const auto rc = read_scope(scope_json, scope); rc != KIV_OK) return rc;
    std::uint16_t hash = 0;
    if (const auto rc = read_channel(channel, hash); rc != KIV_OK) return rc;
    // The arguments are read before the handle is entered, so a bad argument on a released handle
    // reports the argument's code, not KIV_ERR_CLOSED. From here the call must stay in scope,
    // because id->keypair is dereferenced below.
    FlagCall call(id->in_flight, id->freed);
    if (!call.live()) return KIV_ERR_CLOSED;
    auto token = PermissionToken::try_issue(*id->keypair, *subject_id, scope, hash, ttl_secs, delegation_depth);
    if (!token) return kiv::ffi::token_error_code(token.error());
    return kiv::ffi::write_token_out(*token, token_out, token_len_out);
}

KIV_API int32_t kiv_identity_install_token(KivIdentityHandle* id, const uint8_t* token, size_t len) {
    if (id == nullptr || token == nullptr) return KIV_ERR_NULL;
    if (len != PermissionToken::kWireSize) return KIV_ERR_TOKEN_FORMAT;
    FlagCall call(id->in_flight, id->freed);
    if (!call.live()) return KIV_ERR_CLOSED;
    // Parsing can still fail for 159 bytes of the right length, and its error goes through the
    // same code table as the cache's refusal below.
    auto parsed = PermissionToken::from_bytes(std::span<const std::uint8_t>(token, len));
    if (!parsed) return kiv::ffi::token_error_code(parsed.error());
    // Verifies the signature, then stores without looking at the window or the subject.
    if (auto stored = id->tokens->insert(*parsed); !stored) return kiv::ffi::token_error_code(stored.error());
    return KIV_OK;
}

KIV_API int32_t kiv_identity_lookup_token(KivIdentityHandle* id, const uint8_t* subject, size_t subject_len,
                                          const char* channel, uint8_t** token_out, size_t* token_len_out) {
    if (id == nullptr || token_out == nullptr || token_len_out == nullptr) return KIV_ERR_NULL;
    const auto subject_id = subject_of(subject, subject_len);
    if (!subject_id) return KIV_ERR_IDENTITY;
    std::uint16_t hash = 0;
    if (const auto rc = read_channel(channel, hash); rc != KIV_OK) return rc;
    FlagCall call(id->in_flight, id->freed);
    if (!call.live()) return KIV_ERR_CLOSED;
    // Exactly this channel's list: the wildcard list is not consulted.
    const auto found = id->tokens->lookup(*subject_id, hash);
    // A miss is a success: the host gets KIV_OK with a null pointer and length 0, and must test
    // the pointer rather than the code to know whether a token was found.
    if (!found) {
        *token_out = nullptr;
        *token_len_out = 0;
        return KIV_OK;
    }
    return kiv::ffi::write_token_out(*found, token_out, token_len_out);
}

KIV_API int32_t kiv_delegate_token(KivIdentityHandle* id, const uint8_t* parent, size_t parent_len,
                                   const uint8_t* new_subject, size_t subject_len, const char* scope_json,
                                   uint8_t** token_out, size_t* token_len_out) {
    // Here a null subject or scope is KIV_ERR_NULL, unlike in kiv_identity_issue_token.
    // KIV_ERR_UTF8 can then only mean that the scope text has invalid bytes.
    if (id == nullptr || parent == nullptr || new_subject == nullptr || scope_json == nullptr ||
        token_out == nullptr || token_len_out == nullptr)
        return KIV_ERR_NULL;
    if (parent_len != PermissionToken::kWireSize) return KIV_ERR_TOKEN_FORMAT;
    const auto subject_id = subject_of(new_subject, subject_len);
    if (!subject_id) return KIV_ERR_IDENTITY;
    std::uint32_t scope = 0;
    if (const auto rc = read_scope(scope_json, scope); rc != KIV_OK) return rc;
    FlagCall call(id->in_flight, id->freed);
    if (!call.live()) return KIV_ERR_CLOSED;
    auto parent_token = PermissionToken::from_bytes(std::span<const std::uint8_t>(parent, parent_len));
    if (!parent_token) return kiv::ffi::token_error_code(parent_token.error());
    // The handle's own keypair takes part as the delegating side, and new_subject receives the
    // child. The entry takes no channel or lifetime. A refusal arrives as an error kind, for
    // example DelegationExhausted, which becomes KIV_ERR_DELEGATION_EXHAUSTED.
    auto child = PermissionToken::delegate(*parent_token, *id->keypair, *subject_id, scope);
    if (!child) return kiv::ffi::token_error_code(child.error());
    return kiv::ffi::write_token_out(*child, token_out, token_len_out);
}

}  // extern "C"
