#include "mesh/visibility.hpp"

#include <array>

namespace kiv::mesh {

namespace {
constexpr std::array<std::string_view, 4> kTexts{"subnet-local", "parent-visible", "exported", "global"};
}

std::string_view visibility_text(Visibility v) noexcept {
    const auto i = static_cast<std::size_t>(v);
    return i < kTexts.size() ? kTexts[i] : std::string_view{};
}

std::optional<Visibility> parse_visibility(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kTexts.size(); ++i)
        if (kTexts[i] == text) return static_cast<Visibility>(i);
    return std::nullopt;
}

}  // namespace kiv::mesh
