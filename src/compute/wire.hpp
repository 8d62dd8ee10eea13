#pragma once
// The byte form of migration messages. decode is the only gate between a peer's bytes
// and the migration roles: every length is tested against what the input can hold
// before anything is allocated for it.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compute/byte_io.hpp"
#include "compute/message.hpp"
#include "compute/migration_error.hpp"

namespace kiv::compute::wire {

// Fails (StateFailed) only when a length does not fit its field; it does not apply the
// decoder's chunk and count limits, which callers keep by chunking.
std::expected<std::vector<std::uint8_t>, MigrationError> encode(const MigrationMessage& message);

// Bytes after a complete message are ignored.
std::expected<MigrationMessage, MigrationError> decode(std::span<const std::uint8_t> bytes);

// A u16 length and that many bytes of UTF-8; `label` names the field in the error texts.
std::expected<std::string, MigrationError> read_u16_string(ByteReader& in, std::string_view label);

}  // namespace kiv::compute::wire
