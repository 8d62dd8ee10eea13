/*
 * Packs up to four one-byte levels into a 32-bit subnet id, either directly or by matching tags
 * against a policy's rules. Rules and policies are built by chained calls that move the object
 * along, and assign then walks the rules in the order they were added. That order matters, since a
 * later rule overwrites an earlier one on the same level.
 */
#include "identity/subnet.hpp"

#include <array>
#include <fmt/format.h>

#include "util/fatal.hpp"

namespace kiv::identity {

std::string SubnetError::debug() const {
    switch (kind) {
        case SubnetErrorKind::LevelOutOfRange: return fmt::format("LevelOutOfRange {{ got: {} }}", got);
        case SubnetErrorKind::LevelValueReserved: return "LevelValueReserved";
        case SubnetErrorKind::TooManyLevels: return fmt::format("TooManyLevels {{ got: {}, max: {} }}", got, max);
    }
    return "Unknown";
}

std::string SubnetError::display() const {
    switch (kind) {
        case SubnetErrorKind::LevelOutOfRange: return fmt::format("subnet level {} out of range (0 to 3)", got);
        case SubnetErrorKind::LevelValueReserved: return "subnet level value 0 is reserved";
        case SubnetErrorKind::TooManyLevels: return fmt::format("too many subnet levels: {} (max {})", got, max);
    }
    return "unknown subnet error";
}

std::expected<SubnetId, SubnetError> SubnetId::from_levels(std::span<const std::uint8_t> levels) noexcept {
    // Also protects the shift below, where an index of 4 would make 3 - i wrap around.
    if (levels.size() > kMaxLevels)
        return std::unexpected(
            SubnetError{SubnetErrorKind::TooManyLevels, static_cast<std::uint32_t>(levels.size()), kMaxLevels});
    std::uint32_t raw = 0;
    // The first level takes the top byte: levels {1, 2} give 0x01020000, and unused levels stay 0.
    for (std::size_t i = 0; i < levels.size(); ++i) raw |= std::uint32_t{levels[i]} << (8 * (3 - i));
    return SubnetId(raw);
}

SubnetRule SubnetRule::try_map(std::string remainder, std::uint8_t value) && {
    // Mapping the same remainder twice keeps the last value.
    values_.insert_or_assign(std::move(remainder), value);
    return std::move(*this);
}

SubnetRule SubnetRule::try_map(std::string remainder, std::uint8_t value) const& {
    // The temporary copy selects the && overload, so this does not call itself and the original
    // rule stays unchanged.
    return SubnetRule(*this).try_map(std::move(remainder), value);
}

std::expected<SubnetPolicy, SubnetError> SubnetPolicy::try_add_rule(SubnetRule rule) && {
    // Refused before the push, so a bad level never enters rules_.
    if (rule.level() >= SubnetId::kMaxLevels)
        return std::unexpected(SubnetError{SubnetErrorKind::LevelOutOfRange, rule.level()});
    rules_.push_back(std::move(rule));
    return std::move(*this);
}

SubnetPolicy SubnetPolicy::add_rule(SubnetRule rule) && {
    auto r = std::move(*this).try_add_rule(std::move(rule));
    if (!r) kiv::die("SubnetPolicy::add_rule: invalid rule (use try_add_rule for fallible): " + r.error().debug());
    return std::move(*r);
}

namespace {
template <class Tag>
SubnetId assign_impl(const std::vector<SubnetRule>& rules, std::span<const Tag> tags) noexcept {
    if (rules.empty() || tags.empty()) return SubnetId();
    std::array<std::uint8_t, SubnetId::kMaxLevels> levels{};
    for (const auto& rule : rules) {
        if (rule.values().empty()) continue;
        const std::string_view prefix = rule.tag_prefix();
        for (const auto& tag : tags) {
            const std::string_view t = tag;
            if (!t.starts_with(prefix)) continue;
            // The prefix match guarantees that substr starts within the tag. With prefix "region:"
            // and "eu" mapped to 3 on level 0, the tag "region:eu" gives 0x03000000.
            auto it = rule.values().find(t.substr(prefix.size()));
            // A tag with an unmapped remainder does not end the search; the first tag that maps
            // decides the rule.
            if (it == rule.values().end()) continue;
            if (rule.level() < levels.size()) levels[rule.level()] = it->second;
            break;
        }
    }
    return SubnetId(std::uint32_t{levels[0]} << 24 | std::uint32_t{levels[1]} << 16 | std::uint32_t{levels[2]} << 8 |
                    levels[3]);
}
}  // namespace

SubnetId SubnetPolicy::assign(std::span<const std::string> tags) const noexcept { return assign_impl(rules_, tags); }
SubnetId SubnetPolicy::assign(std::span<const std::string_view> tags) const noexcept {
    return assign_impl(rules_, tags);
}

}  // namespace kiv::identity
