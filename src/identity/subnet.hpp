#pragma once
// Subnets: a four-level hierarchy packed into 32 bits (level 0 in the top byte),
// and the policy that derives a node's subnet from its tags.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::identity {

enum class SubnetErrorKind { LevelOutOfRange, LevelValueReserved, TooManyLevels };

struct SubnetError {
    SubnetErrorKind kind;
    std::uint32_t got = 0;  // LevelOutOfRange: the level; TooManyLevels: the count
    std::uint8_t max = 0;   // TooManyLevels only
    // "LevelOutOfRange { got: 4 }", "LevelValueReserved", "TooManyLevels { got: 5, max: 4 }"
    std::string debug() const;
    std::string display() const;
    friend bool operator==(const SubnetError&, const SubnetError&) = default;
};

class SubnetId {
public:
    static constexpr std::uint8_t kMaxLevels = 4;

    constexpr SubnetId() noexcept = default;
    constexpr explicit SubnetId(std::uint32_t raw) noexcept : raw_(raw) {}
    // One to four level values, level 0 first; missing levels are 0. More than four
    // gives TooManyLevels. (Reserved zero values are the callers' to refuse.)
    static std::expected<SubnetId, SubnetError> from_levels(std::span<const std::uint8_t> levels) noexcept;

    constexpr std::uint32_t value() const noexcept { return raw_; }
    // Level 0..3; 0 means not set.
    constexpr std::uint8_t level(unsigned n) const noexcept {
        return n < kMaxLevels ? static_cast<std::uint8_t>(raw_ >> (8 * (3 - n))) : 0;
    }
    constexpr bool is_none() const noexcept { return raw_ == 0; }
    friend constexpr bool operator==(SubnetId, SubnetId) noexcept = default;

private:
    std::uint32_t raw_ = 0;
};

class SubnetRule {
public:
    SubnetRule(std::string tag_prefix, std::uint8_t level) : prefix_(std::move(tag_prefix)), level_(level) {}

    // Adds remainder -> value, replacing an earlier value for the same remainder.
    // Builders chain: SubnetRule("region:", 0).try_map("eu", 1).try_map("us", 2).
    SubnetRule try_map(std::string remainder, std::uint8_t value) &&;
    SubnetRule try_map(std::string remainder, std::uint8_t value) const&;

    const std::string& tag_prefix() const noexcept { return prefix_; }
    std::uint8_t level() const noexcept { return level_; }
    const std::map<std::string, std::uint8_t, std::less<>>& values() const noexcept { return values_; }

private:
    std::string prefix_;
    std::uint8_t level_;
    std::map<std::string, std::uint8_t, std::less<>> values_;
};

class SubnetPolicy {
public:
    SubnetPolicy() = default;

    // Appends the rule; a level of 4 or more gives LevelOutOfRange.
    std::expected<SubnetPolicy, SubnetError> try_add_rule(SubnetRule rule) &&;
    // As try_add_rule, but a bad rule stops the process.
    SubnetPolicy add_rule(SubnetRule rule) &&;

    // Each rule in order sets its level from the first tag (in list order) with its
    // prefix and a known remainder; later rules overwrite earlier ones for a level.
    SubnetId assign(std::span<const std::string> tags) const noexcept;
    SubnetId assign(std::span<const std::string_view> tags) const noexcept;

    const std::vector<SubnetRule>& rules() const noexcept { return rules_; }

private:
    std::vector<SubnetRule> rules_;
};

}  // namespace kiv::identity
