// Looking at a serialised permission token without a handle: its fields as JSON, its signature,
// its end of validity. Nothing here validates beyond the length.
#include <fmt/format.h>

#include <span>
#include <string>

#include "ffi/common.hpp"
#include "identity/token.hpp"
#include "kiv.h"
#include "util/clock.hpp"
#include "util/hex.hpp"

namespace {

using kiv::identity::PermissionToken;
using kiv::identity::TokenScope;

std::span<const std::uint8_t> bytes_of(const uint8_t* token) noexcept { return {token, PermissionToken::kWireSize}; }

std::string parsed_json(const PermissionToken& t) {
    std::string scope;
    for (const auto& [bit, name] : TokenScope::kNamed) {
        if ((t.scope & bit) == 0) continue;
        if (!scope.empty()) scope += ',';
        scope += fmt::format("\"{}\"", name);
    }
    return fmt::format(
        "{{\"issuer_hex\":\"{}\",\"subject_hex\":\"{}\",\"scope\":[{}],\"channel_hash\":{},\"not_before\":{},"
        "\"not_after\":{},\"delegation_depth\":{},\"nonce\":{},\"signature_hex\":\"{}\"}}",
        kiv::hex::encode(std::span<const std::uint8_t>(t.issuer.data(), 32)),
        kiv::hex::encode(std::span<const std::uint8_t>(t.subject.data(), 32)), scope, t.channel_hash, t.not_before,
        t.not_after, t.delegation_depth, t.nonce, kiv::hex::encode(t.signature));
}

// The shared steps of the two flag entries: NULL pointers, the length, then *out = judge(token).
template <class Judge>
int32_t judge_token(const uint8_t* token, size_t len, int32_t* out, Judge judge) noexcept {
    if (token == nullptr || out == nullptr) return KIV_ERR_NULL;
    if (len != PermissionToken::kWireSize) return KIV_ERR_TOKEN_FORMAT;
    const auto t = PermissionToken::from_bytes(bytes_of(token));
    if (!t) return KIV_ERR_TOKEN_FORMAT;
    *out = judge(*t) ? 1 : 0;
    return KIV_OK;
}

}  // namespace

extern "C" {

KIV_API int32_t kiv_parse_token(const uint8_t* token, size_t len, char** out, size_t* out_len) {
    if (token == nullptr || out == nullptr || out_len == nullptr) return KIV_ERR_NULL;
    if (len != PermissionToken::kWireSize) return KIV_ERR_TOKEN_FORMAT;
    try {
        const auto t = PermissionToken::from_bytes(bytes_of(token));
        if (!t) return KIV_ERR_TOKEN_FORMAT;
        return kiv::ffi::write_string_out(parsed_json(*t), out, out_len);
    } catch (...) {
        return KIV_ERR_INTERNAL;
    }
}

KIV_API int32_t kiv_verify_token(const uint8_t* token, size_t len, int32_t* out) {
    // A signature that does not verify and an issuer that is not a curve point both read 0.
    return judge_token(token, len, out, [](const PermissionToken& t) { return t.verify_signature().has_value(); });
}

KIV_API int32_t kiv_token_is_expired(const uint8_t* token, size_t len, int32_t* out) {
    return judge_token(token, len, out, [](const PermissionToken& t) { return t.is_expired_at(kiv::clock::unix_secs()); });
}

}  // extern "C"
