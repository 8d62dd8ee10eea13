/*
 * Checks how tags become a 32-bit subnet number and how faulty rules are reported. Small helpers
 * build a policy from a list of rules and reduce its answer to a plain integer, so the table can
 * state expected results in hex. Each level owns one byte, level 0 the highest, and a level that
 * no rule matches stays zero.
 */
#include <gtest/gtest.h>

#include <vector>

#include "identity/subnet.hpp"

using namespace kiv::identity;

namespace {

// add_rule consumes the policy it is called on, so p is moved out and assigned back on each round.
SubnetPolicy policy(std::vector<SubnetRule> rules) {
    SubnetPolicy p;
    for (auto& r : rules) p = std::move(p).add_rule(std::move(r));
    return p;
}

std::uint32_t assign(const SubnetPolicy& p, std::vector<std::string_view> tags) { return p.assign(tags).value(); }

}  // namespace

TEST(Subnet, PolicyAssignment) {
    const auto region = SubnetRule("region:", 0).try_map("eu", 1).try_map("us", 2);
    const auto one = policy({region});
    const auto two = policy({SubnetRule("region:", 0).try_map("eu", 1), SubnetRule("zone:", 1).try_map("a", 3)});
    const auto later_wins =
        policy({SubnetRule("a:", 2).try_map("x", 5), SubnetRule("b:", 2).try_map("y", 6)});
    const auto empty_prefix = policy({SubnetRule("", 3).try_map("gpu", 9)});
    const auto no_mappings = policy({SubnetRule("", 0)});
    // The temporary policy in the last row lives as long as the array, because brace
    // initialization binds it to a reference member.
    const struct {
        const SubnetPolicy& p;
        std::vector<std::string_view> tags;
        std::uint32_t want;
    } cases[] = {
        {one, {"region:eu"}, 0x01000000},
        {one, {"x", "region:us"}, 0x02000000},
        {one, {"region:asia"}, 0},
        {one, {"Region:eu"}, 0},
        {one, {"region:"}, 0},
        {one, {}, 0},
        {one, {"region:us", "region:eu"}, 0x02000000},
        {one, {"region:asia", "region:eu"}, 0x01000000},
        {two, {"zone:a", "region:eu"}, 0x01030000},
        {two, {"zone:a"}, 0x00030000},
        {later_wins, {"a:x", "b:y"}, 0x00000600},
        {later_wins, {"a:x"}, 0x00000500},
        {empty_prefix, {"gpu"}, 0x00000009},
        {empty_prefix, {"gpu0"}, 0},
        {no_mappings, {"anything"}, 0},
        {SubnetPolicy(), {"region:eu"}, 0},
    };
    // The first tag labels a failure; the guard is needed because indexing an empty vector is
    // undefined.
    for (const auto& c : cases) {
        EXPECT_EQ(assign(c.p, c.tags), c.want) << (c.tags.empty() ? "" : c.tags[0]);
    }
    std::vector<std::string> owned{"region:us"};
    EXPECT_EQ(one.assign(owned).value(), 0x02000000u);
}

TEST(Subnet, RulesAndErrors) {
    // Levels run from 0 to 3, so 4 is the first one refused.
    auto bad = SubnetPolicy().try_add_rule(SubnetRule("x", 4));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().debug(), "LevelOutOfRange { got: 4 }");
    EXPECT_TRUE(SubnetPolicy().try_add_rule(SubnetRule("x", 3)).has_value());
    EXPECT_EQ((SubnetError{SubnetErrorKind::LevelValueReserved}).debug(), "LevelValueReserved");
    EXPECT_EQ((SubnetError{SubnetErrorKind::TooManyLevels, 5, 4}).debug(), "TooManyLevels { got: 5, max: 4 }");

    // Mapping the same key again overwrites: one entry remains, holding 7.
    auto rule = SubnetRule("t:", 1).try_map("k", 1).try_map("k", 7);
    EXPECT_EQ(rule.values().size(), 1u);
    EXPECT_EQ(rule.values().at("k"), 7);

    // 10 is 0x0A and 20 is 0x14; they fill the top two bytes, and the levels not given are zero.
    const std::uint8_t two[] = {10, 20};
    EXPECT_EQ(SubnetId::from_levels(two)->value(), 0x0A140000u);
    const std::uint8_t five[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(SubnetId::from_levels(five).error().debug(), "TooManyLevels { got: 5, max: 4 }");
    EXPECT_EQ(SubnetId(0x01020304).level(0), 1);
    EXPECT_EQ(SubnetId(0x01020304).level(3), 4);
}

TEST(SubnetDeathTest, AddRuleStopsOnABadLevel) {
    // The parentheses and braces are escaped because the expected message is a regular expression.
    EXPECT_DEATH((void)SubnetPolicy().add_rule(SubnetRule("x", 7)),
                 "SubnetPolicy::add_rule: invalid rule \\(use try_add_rule for fallible\\): "
                 "LevelOutOfRange \\{ got: 7 \\}");
}
