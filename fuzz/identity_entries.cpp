// Hosts hand the identity entries scope lists and channel names as text and tokens as bytes they
// received from elsewhere. The first input byte picks the argument; the rest is its content. Every
// call must end in one of its documented codes, and what it hands out must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv.h"

namespace {

KivIdentityHandle* identity() {
    static KivIdentityHandle* h = [] {
        KivIdentityHandle* made = nullptr;
        if (kiv_identity_generate(&made) != KIV_OK) std::abort();
        return made;
    }();
    return h;
}

void require(bool ok) {
    if (!ok) std::abort();
}

void scope_list(const std::string& text) {
    const std::uint8_t subject[32] = {1};
    std::uint8_t* token = nullptr;
    std::size_t len = 0;
    const int rc = kiv_identity_issue_token(identity(), subject, 32, text.c_str(), "fuzz/channel", 60, 1, &token, &len);
    require(rc == KIV_OK || rc == KIV_ERR_UTF8 || rc == KIV_ERR_IDENTITY);
    if (rc != KIV_OK) return;
    require(len == 159);
    // Only the four named bits can come out of a scope list.
    std::uint32_t scope = 0;
    for (int i = 0; i < 4; ++i) scope |= std::uint32_t{token[64 + i]} << (8 * i);
    require((scope & ~0x0Fu) == 0);
    kiv_free_bytes(token, len);
}

void channel(const std::string& text) {
    std::uint16_t hash = 0;
    const int rc = kiv_channel_hash(text.c_str(), &hash);
    require(rc == KIV_OK || rc == KIV_ERR_UTF8 || rc == KIV_ERR_IDENTITY);
}

void token_bytes(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> token(data, data + size);
    token.resize(159);
    char* text = nullptr;
    std::size_t len = 0;
    require(kiv_parse_token(token.data(), 159, &text, &len) == KIV_OK);
    const auto doc = nlohmann::json::parse(std::string(text, len), nullptr, false);
    require(doc.is_object() && doc.size() == 9 && doc["issuer_hex"].get<std::string>().size() == 64);
    kiv_free_string(text);
    std::int32_t flag = -1;
    require(kiv_verify_token(token.data(), 159, &flag) == KIV_OK && (flag == 0 || flag == 1));
    require(kiv_token_is_expired(token.data(), 159, &flag) == KIV_OK && (flag == 0 || flag == 1));
    const int installed = kiv_identity_install_token(identity(), token.data(), 159);
    require(installed == KIV_OK || installed == KIV_ERR_TOKEN_SIGNATURE);
    const std::uint8_t subject[32] = {2};
    std::uint8_t* child = nullptr;
    const int delegated = kiv_delegate_token(identity(), token.data(), 159, subject, 32, "[\"publish\"]", &child, &len);
    require(delegated == KIV_OK || (delegated <= KIV_ERR_TOKEN_SIGNATURE && delegated >= KIV_ERR_NOT_AUTHORIZED));
    if (delegated == KIV_OK) kiv_free_bytes(child, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t* rest = data + 1;
    const std::size_t n = size - 1;
    // Texts reach the entries NUL-terminated: an interior NUL ends them early, as in C.
    const std::string text(reinterpret_cast<const char*>(rest), strnlen(reinterpret_cast<const char*>(rest), n));
    switch (data[0] % 3) {
        case 0: scope_list(text); break;
        case 1: channel(text); break;
        default: token_bytes(rest, n); break;
    }
    return 0;
}
