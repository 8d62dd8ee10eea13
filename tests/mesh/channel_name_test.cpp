/*
 * Checks which channel names are accepted, what a refusal reports, and how an id relates to its
 * 16-bit hash. The name tests feed text to ChannelName::create and compare the error's kind,
 * display text and details. The id tests then show that the hash depends on the name alone, while
 * equality still tells apart two names that share a hash.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "mesh/channel_name.hpp"
#include "support.hpp"

using namespace kiv::mesh;
using K = ChannelError::Kind;

namespace {

struct NameCase {
    std::string text;
    std::optional<K> kind;  // nothing: accepted
    std::string display;    // the refusal's text
};

const std::string kSlashEnds = "invalid channel name format: must not start or end with '/'";
const std::string kDoubleSlash = "invalid channel name format: must not contain '//'";
const std::string kDot = "invalid channel name format: segment \".\" is reserved";
const std::string kDotDot = "invalid channel name format: segment \"..\" is reserved";

}  // namespace

TEST(ChannelName, ValidationTable) {
    // Rows with two faults fix the order of the checks: length, then slashes, then characters,
    // then reserved segments. A dot segment is reserved only when it is the whole segment, so
    // "..." and "a..b" pass.
    const NameCase cases[] = {
        {"", K::Empty, "channel name is empty"},
        {std::string(255, 'a'), std::nullopt, ""},
        {std::string(256, 'a'), K::TooLong, "channel name too long (256 > 255)"},
        // Length is judged before any character.
        {std::string(300, ' '), K::TooLong, "channel name too long (300 > 255)"},
        {"/a", K::InvalidFormat, kSlashEnds},
        {"a/", K::InvalidFormat, kSlashEnds},
        {"/", K::InvalidFormat, kSlashEnds},
        {"/a b", K::InvalidFormat, kSlashEnds},  // '/' at an end beats the space
        {"a//b", K::InvalidFormat, kDoubleSlash},
        {"a//b c", K::InvalidFormat, kDoubleSlash},
        {"a b", K::InvalidChar, "invalid character ' ' in channel name"},
        {"a:b", K::InvalidChar, "invalid character ':' in channel name"},
        {"caf\xc3\xa9", K::InvalidChar, "invalid character '\xc3\xa9' in channel name"},
        {"x\xf0\x9f\x98\x80y", K::InvalidChar, "invalid character '\xf0\x9f\x98\x80' in channel name"},
        {"a\xff", K::InvalidChar, "invalid character '\xEF\xBF\xBD' in channel name"},  // not UTF-8
        {"a/../b c", K::InvalidChar, "invalid character ' ' in channel name"},  // characters before segments
        {".", K::InvalidFormat, kDot},
        {"..", K::InvalidFormat, kDotDot},
        {"./a", K::InvalidFormat, kDot},
        {"a/./b", K::InvalidFormat, kDot},
        {"a/..", K::InvalidFormat, kDotDot},
        {"a/../.", K::InvalidFormat, kDotDot},  // the first reserved segment is named
        {".hidden", std::nullopt, ""},
        {"...", std::nullopt, ""},
        {"a..b/c.", std::nullopt, ""},
        {"Sensors/temp-1/raw_v2.x", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = ChannelName::create(c.text);
        if (!c.kind) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // touched on a result that holds a name.
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
            EXPECT_EQ(r->str(), c.text);
            continue;
        }
        // Has to be fatal: the lines below read error(), which an accepted name does not have.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind(), *c.kind) << c.text;
        EXPECT_EQ(r.error().display(), c.display) << c.text;
    }
}

TEST(ChannelName, RefusalsCarryTheirDetails) {
    auto long_name = ChannelName::create(std::string(300, ' ')).error();
    EXPECT_EQ(long_name.len(), 300u);
    EXPECT_EQ(long_name.max(), 255u);
    // The character is the decoded code point, U+00E9 from the bytes C3 A9, not the first
    // offending byte.
    EXPECT_EQ(ChannelName::create("caf\xc3\xa9").error().character(), U'\u00e9');
    // message() gives the detail alone; the "invalid channel name format: " prefix seen in the
    // table comes from display().
    EXPECT_EQ(ChannelName::create("a/../b").error().message(), "segment \"..\" is reserved");
}

TEST(ChannelId, HashIsLow16BitsOfXxh3) {
    // Peers and hosts compare these values, so they are pinned.
    EXPECT_EQ(channel_hash(""), 38082);
    const auto c = kiv::mesh::test::id("sensors/temp");
    EXPECT_EQ(c.hash(), channel_hash("sensors/temp"));
    EXPECT_EQ(c, kiv::mesh::test::id("sensors/temp"));
}

TEST(ChannelId, CollidingNamesStayDistinct) {
    const auto [a, b] = kiv::mesh::test::colliding_names();
    const auto ia = kiv::mesh::test::id(a), ib = kiv::mesh::test::id(b);
    // Without a real collision the checks below would pass for the wrong reason, so this one ends
    // the test.
    ASSERT_EQ(ia.hash(), ib.hash());
    EXPECT_NE(ia, ib);
    // Three inserts leave two entries: the repeated id is dropped as a duplicate, while the
    // colliding one stays because equality looks beyond the hash.
    std::unordered_set<ChannelId> set{ia, ib, kiv::mesh::test::id(a)};
    EXPECT_EQ(set.size(), 2u);
}
