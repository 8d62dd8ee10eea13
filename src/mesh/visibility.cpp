/*
 * Both text conversions share one table indexed by the enum's numeric value, and the reach test
 * compares subnet ids as 32-bit words under a mask taken from the peer's id.
 */
#include "mesh/visibility.hpp"

#include <array>

namespace kiv::mesh {

namespace {
constexpr std::array<std::string_view, 4> kTexts{"subnet-local", "parent-visible", "exported", "global"};
}

std::string_view visibility_text(Visibility v) noexcept {
    const auto i = static_cast<std::size_t>(v);
    // A value past the table gives an empty view.
    return i < kTexts.size() ? kTexts[i] : std::string_view{};
}

std::optional<Visibility> parse_visibility(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kTexts.size(); ++i)
        if (kTexts[i] == text) return static_cast<Visibility>(i);
    return std::nullopt;
}

bool visible_to(Visibility v, identity::SubnetId local, identity::SubnetId peer) noexcept {
    switch (v) {
        case Visibility::SubnetLocal: return peer == local;
        case Visibility::ParentVisible: {
            const std::uint32_t s = peer.value();
            if (s == 0) return true;
            // The mask ends at the peer's lowest non-zero byte: peer 0x01020000 gives 0xFFFF0000,
            // so local 0x01020304 matches and 0x01030304 does not.
            const std::uint32_t mask = (s & 0xFFu)       ? 0xFFFFFFFFu
                                       : (s & 0xFF00u)   ? 0xFFFFFF00u
                                       : (s & 0xFF0000u) ? 0xFFFF0000u
                                                         : 0xFF000000u;
            return ((local.value() ^ s) & mask) == 0;
        }
        case Visibility::Exported: return false;
        case Visibility::Global: return true;
    }
    return false;
}

}  // namespace kiv::mesh
