/*
 * Parses the options strictly, then has one callback fill a default configuration by key index, so
 * the object and the array form share the same field handling. The reliability word is only stored
 * during that pass and judged after it, which keeps the two error codes apart.
 */
#include "ffi/stream_config.hpp"

#include <array>
#include <optional>
#include <string>

#include "ffi/json_record.hpp"
#include "kiv.h"

namespace kiv::ffi {
namespace {

// The switch in the callback goes by position in this array, so the order here and the case
// numbers must change together.
constexpr std::array<std::string_view, 3> kStreamKeys = {"reliability", "window_bytes", "fairness_weight"};

}  // namespace

std::expected<mesh::StreamConfig, std::int32_t> read_stream_open_config(std::string_view text) noexcept {
    try {
        auto doc = capability::StrictDocument::parse(text);
        if (!doc) return std::unexpected(KIV_ERR_INVALID);
        const JsonValue root = doc->root();
        // An array has to hold all three places, with null for a value left out; ["reliable"]
        // alone is refused.
        if (root.kind() == JsonKind::Array && root.size() != kStreamKeys.size()) return std::unexpected(KIV_ERR_INVALID);

        std::optional<std::string> reliability;
        mesh::StreamConfig config;  // window 65536, weight 1, fire and forget
        const bool ok = read_record(root, kStreamKeys, kStreamKeys.size(), [&](std::size_t idx, JsonValue v) {
            // Accepted before the switch, so the default already in `config` stands.
            if (v.kind() == JsonKind::Null) return true;
            switch (idx) {
                case 0:
                    if (v.kind() != JsonKind::String) return false;
                    reliability = std::string(v.text());
                    return true;
                case 1: {
                    const auto window = json_uint(v, 0xFFFF'FFFFu);
                    if (window) config.window_bytes = static_cast<std::uint32_t>(*window);
                    return window.has_value();
                }
                default: {
                    const auto weight = json_uint(v, 0xFFu);
                    // A weight of 0 is raised to 1 rather than refused; 255 is kept and 256 is a
                    // range fault.
                    if (weight) config.fairness_weight = *weight == 0 ? 1 : static_cast<std::uint8_t>(*weight);
                    return weight.has_value();
                }
            }
        });
        if (!ok) return std::unexpected(KIV_ERR_INVALID);
        // Being judged last, an unknown word next to a bad window_bytes gives KIV_ERR_INVALID, not
        // KIV_ERR_TRANSPORT.
        if (reliability && *reliability != "fire_and_forget") {
            if (*reliability != "reliable") return std::unexpected(KIV_ERR_TRANSPORT);
            config.reliable = true;
        }
        return config;
    } catch (...) {
        return std::unexpected(KIV_ERR_INVALID);
    }
}

}  // namespace kiv::ffi
