#pragma once
// The host's stream options text (StreamOpenConfig) read into a stream's options, with the C
// codes of kiv_mesh_open_stream.
#include <cstdint>
#include <expected>
#include <string_view>

#include "mesh/stream.hpp"

namespace kiv::ffi {

// An object, or an array of exactly three values ("reliability", "window_bytes",
// "fairness_weight"), null meaning absent. Any JSON, type or range fault: KIV_ERR_INVALID; a
// "reliability" other than "fire_and_forget" or "reliable", checked only once the whole text has
// read: KIV_ERR_TRANSPORT. The text must already be known to be UTF-8.
std::expected<mesh::StreamConfig, std::int32_t> read_stream_open_config(std::string_view text) noexcept;

}  // namespace kiv::ffi
