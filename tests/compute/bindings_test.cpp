/*
 * Pins down the byte form of a list of daemon bindings: a count, then for each binding its key,
 * channel name, flag and, under flag 1, a length and token. The helpers lay these bytes out by
 * hand, so the encoder is compared with an independent layout and the decoder can be fed lists the
 * encoder would not write.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compute/bindings.hpp"
#include "compute/byte_io.hpp"

using namespace kiv;
using namespace kiv::compute;

namespace {

using Raw = std::vector<std::uint8_t>;

// For valid names only, since it unwraps the result; malformed names go to binding() as plain
// text.
mesh::ChannelName name(const std::string& text) { return mesh::ChannelName::create(text).value(); }

// One binding's bytes, written field by field so faults can be placed anywhere.
Raw binding(std::uint64_t key, std::string_view channel, int flag = 0, Raw token = {},
            std::optional<std::uint16_t> token_len = std::nullopt) {
    Raw out;
    ByteWriter w(out);
    w.u64(key);
    w.u16(static_cast<std::uint16_t>(channel.size()));
    w.bytes({reinterpret_cast<const std::uint8_t*>(channel.data()), channel.size()});
    w.u8(static_cast<std::uint8_t>(flag));
    if (flag == 1) {
        // A given token_len replaces the real size, so the length can promise more bytes than
        // follow.
        w.u16(token_len.value_or(static_cast<std::uint16_t>(token.size())));
        w.bytes(token);
    }
    return out;
}

Raw list(std::uint32_t count, const std::vector<Raw>& items) {
    Raw out;
    // The count is written as given, whatever items holds: list(1, {}) is a bare header for plus
    // to extend.
    ByteWriter(out).u32(count);
    for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
    return out;
}

}  // namespace

TEST(DaemonBindings, RoundTrip) {
    DaemonBindings b;
    b.entries.push_back({1, name("sensors/temp"), std::nullopt});
    b.entries.push_back({2, name("a"), Raw(159, 0x7E)});
    // An empty token is not the same as none: it travels as flag 1 with length 0, while nullopt is
    // flag 0 alone.
    b.entries.push_back({1, name("sensors/humidity"), Raw{}});
    const Raw bytes = b.to_bytes();
    EXPECT_EQ(bytes, list(3, {binding(1, "sensors/temp"), binding(2, "a", 1, Raw(159, 0x7E)),
                              binding(1, "sensors/humidity", 1)}));
    EXPECT_EQ(DaemonBindings::decode(bytes), b);

    EXPECT_EQ(DaemonBindings{}.to_bytes(), Raw({0, 0, 0, 0}));
    // No bytes at all also decode to an empty list, although the encoder writes a zero count.
    auto none = DaemonBindings::decode({});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->entries.empty());
}

TEST(DaemonBindings, RepeatedKeyAndNameCollapseToTheLater) {
    auto got = DaemonBindings::decode(list(4, {binding(1, "x"), binding(2, "x"), binding(1, "y"), binding(1, "x", 1, {9})}));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->entries.size(), 3u);
    // The later binding replaces the earlier in its place, so key 1 with "x" stays first but
    // carries the last token.
    EXPECT_EQ(got->entries[0], (DaemonBinding{1, name("x"), Raw{9}}));
    EXPECT_EQ(got->entries[1].binding_key, 2u);
    EXPECT_EQ(got->entries[2].channel, name("y"));
}

TEST(DaemonBindings, AnyFaultRefusesTheWholeList) {
    const Raw good = binding(5, "ok");
    auto plus = [](Raw a, const Raw& b) { return a.insert(a.end(), b.begin(), b.end()), a; };
    auto cut = [](Raw a) { return a.pop_back(), a; };
    struct Case {
        const char* what;
        Raw bytes;
    };
    // The smallest frame is 8 + 2 + 1 = 11 bytes before any name, so ten cannot hold a binding.
    // Cutting "ok" by one byte removes its flag. The hand-written bytes end after half of the
    // token length.
    const Case cases[] = {
        {"short count", {1, 0, 0}},
        {"count 1 and ten bytes", plus(list(1, {}), Raw(10, 0))},
        {"count beyond what the bytes hold", list(2, {good})},
        {"empty name", list(1, {binding(5, "")})},
        {"name not a channel name", list(1, {binding(5, "a//b")})},
        {"name not UTF-8", list(1, {binding(5, "caf\xc3")})},
        {"name runs into the end", cut(list(1, {binding(5, "ok")}))},
        {"flag 2", list(1, {binding(5, "ok", 2)})},
        {"flag 1 without a length", plus(list(1, {}), Raw{5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 'o', 'k', 1, 0})},
        {"token longer than the rest", list(1, {binding(5, "ok", 1, Raw(3, 1), 4)})},
        {"a byte after the last binding", plus(list(1, {good}), Raw{0})},
        {"second binding broken", list(2, {good, binding(6, "../x")})},
    };
    for (const auto& c : cases) EXPECT_FALSE(DaemonBindings::decode(c.bytes).has_value()) << c.what;
    EXPECT_TRUE(DaemonBindings::decode(list(1, {good})).has_value());
}

TEST(DaemonBindingsDeathTest, OversizedTokenIsACallerBug) {
    DaemonBindings b;
    // One byte more than a u16 length can express; cast to u16, 65536 would become 0.
    b.entries.push_back({1, name("x"), Raw(65536, 0)});
    EXPECT_DEATH((void)b.to_bytes(), "token bytes exceed u16::MAX");
}
