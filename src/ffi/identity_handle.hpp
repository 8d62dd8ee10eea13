#pragma once
// The identity handle record and the pieces its entries share: the scope-list reader, channel
// name hashing and the token-failure codes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "ffi/common.hpp"
#include "identity/entity.hpp"
#include "identity/token.hpp"
#include "identity/token_cache.hpp"

struct KivIdentityHandle : kiv::ffi::Tombstone {
    std::shared_ptr<const kiv::identity::EntityKeypair> keypair;  // always holds its signing half
    std::shared_ptr<kiv::identity::TokenCache> tokens;
    std::atomic<std::uint32_t> in_flight{0};
    std::atomic<std::uint8_t> freed{0};
};

namespace kiv::ffi {

// A JSON array of "publish", "subscribe", "admin", "delegate" (repeats allowed, white space around
// and inside) as scope bits; nothing for any other text.
std::optional<std::uint32_t> parse_scope_list(std::string_view text) noexcept;

// The channel hash of a valid channel name; nothing for an invalid name.
std::optional<std::uint16_t> channel_name_to_hash(std::string_view name) noexcept;

// The C code of a token failure.
std::int32_t token_error_code(identity::TokenError error) noexcept;

// Copies the 159 bytes of a token into a library allocation; -99 when that fails.
std::int32_t write_token_out(const identity::PermissionToken& token, std::uint8_t** out, std::size_t* out_len) noexcept;

}  // namespace kiv::ffi
