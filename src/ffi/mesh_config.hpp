#pragma once
// The host's mesh configuration text (MeshNewConfig) read into a node's settings and identity
// seed, with the C codes of kiv_mesh_new.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "mesh/config.hpp"
#include "util/secret.hpp"

namespace kiv::ffi {

struct MeshNewSettings {
    mesh::MeshNodeConfig config;
    std::optional<Secret<32>> identity_seed;  // none: a fresh random identity
};

// Reads the whole text first (any JSON, type or range fault: KIV_ERR_INVALID), then converts the
// values in a fixed order, the first failure deciding the code: the bind address, the pre-shared
// key, zero intervals (KIV_ERR_INVALID), the subnet, the subnet policy, the identity seed
// (KIV_ERR_MESH_CREATE for the others). The text must already be known to be UTF-8.
std::expected<MeshNewSettings, std::int32_t> read_mesh_new_config(std::string_view text) noexcept;

}  // namespace kiv::ffi
