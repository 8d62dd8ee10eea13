// The membership messages on the wire: the encoder's layout, and every decoder rule.
#include <gtest/gtest.h>

#include <vector>

#include "mesh/membership.hpp"
#include "support.hpp"

namespace kiv::mesh::membership {
namespace {

using Raw = std::vector<std::uint8_t>;

// Copies the encoder's output into a plain vector, so that it can be compared with expected byte
// lists and passed to `decode` again.
Raw raw(const Bytes& b) { return Raw(b.data(), b.data() + b.size()); }

// kind | id 7 | length | name
Raw head(std::uint8_t kind, std::string_view name, std::size_t len_byte) {
    // The length byte is passed apart from the name so that a row can make the two disagree:
    // `head(0, "ab", 3)` claims three bytes and carries two.
    Raw r;
    r.reserve(10 + name.size());
    r.push_back(kind);
    r.push_back(7);
    // Growing to 9 bytes zero-fills the upper seven bytes of the id, which makes it a
    // little-endian 64-bit 7; the length byte then lands at offset 9 and the name at 10.
    r.resize(9, 0);
    r.push_back(static_cast<std::uint8_t>(len_byte));
    for (char c : name) r.push_back(static_cast<std::uint8_t>(c));
    return r;
}
// The left side is taken by value, so appending to it leaves the caller's bytes as they were.
Raw operator+(Raw a, const Raw& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(MembershipCodec, SubscribeLayoutAndShortForm) {
    const auto bytes = raw(encode(Subscribe{7, test::name("abc"), std::nullopt, std::nullopt}));
    EXPECT_EQ(bytes, (head(0, "abc", 3) + Raw{0, 0}));  // 15 bytes: the token length is always there
    // A subscribe may also end right after its name, without a token length. Both forms must
    // decode to the same message, with neither token nor group.
    for (const Raw& input : {bytes, head(0, "abc", 3)}) {
        auto m = decode(input);
        ASSERT_TRUE(m) << m.error().reason;
        const auto& s = std::get<Subscribe>(*m);
        EXPECT_EQ(s.request_id, 7u);
        EXPECT_EQ(s.channel.view(), "abc");
        EXPECT_FALSE(s.token);
        EXPECT_FALSE(s.queue_group);
    }
}

TEST(MembershipCodec, TokenAndQueueGroupRoundTrip) {
    const Bytes token = Bytes::copy_from(std::string(159, 'x'));
    // The group's length travels in one byte, so 300 cannot be written; the encoder cuts the name
    // without reporting an error.
    const std::string long_group(300, 'g');
    const auto bytes = raw(encode(Subscribe{7, test::name("a/b"), token, long_group}));
    ASSERT_EQ(bytes.size(), 10u + 3 + 2 + 159 + 1 + 255);  // the group is clamped to 255 bytes
    auto m = decode(bytes);
    ASSERT_TRUE(m) << m.error().reason;
    const auto& s = std::get<Subscribe>(*m);
    EXPECT_EQ(s.token->view(), token.view());
    EXPECT_EQ(*s.queue_group, long_group.substr(0, 255));

    // A queue group of length 0 is no queue group.
    auto empty_group = decode(head(0, "abc", 3) + Raw{0, 0, 0});
    ASSERT_TRUE(empty_group);
    EXPECT_FALSE(std::get<Subscribe>(*empty_group).queue_group);
}

TEST(MembershipCodec, UnsubscribeAndAck) {
    // An unsubscribe ends with its name: 13 bytes here, with no token length after it.
    EXPECT_EQ(raw(encode(Unsubscribe{7, test::name("abc")})), head(1, "abc", 3));
    // Kind 2, eight bytes of id, the accepted flag 0, then the reason as the number 4.
    const Raw ack{2, 7, 0, 0, 0, 0, 0, 0, 0, 0, 4};
    EXPECT_EQ(raw(encode(MembershipAck{7, false, AckReason::TooManyChannels})), ack);
    auto m = decode(ack);
    ASSERT_TRUE(m);
    const auto& a = std::get<MembershipAck>(*m);
    EXPECT_EQ(a.request_id, 7u);
    EXPECT_FALSE(a.accepted);
    EXPECT_EQ(a.reason, AckReason::TooManyChannels);
    // With the flag at 1, a reason byte of 0 decodes to no reason at all.
    auto none = decode(Raw{2, 7, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::get<MembershipAck>(*none).accepted);
    EXPECT_FALSE(std::get<MembershipAck>(*none).reason);
}

TEST(MembershipCodec, Rejections) {
    // Stops before the flag and the reason, so each row adds its own ending; a whole ack is 11
    // bytes.
    const Raw ack_head{2, 7, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        Raw input;
        std::string_view reason;
    };
    // The exact text is compared, so a row also pins which check refuses it. Kind 3 comes with a
    // full 11 bytes, for instance, so that its length cannot be what is refused.
    const std::vector<Case> cases = {
        {"empty", {}, "empty"},
        {"kind 3", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "invalid kind"},
        {"short header", {0, 7, 0, 0}, "subscribe header"},
        {"name length 0", head(0, "", 0), "empty channel name"},
        {"name cut short", head(0, "ab", 3), "truncated name"},
        {"name not UTF-8", head(1, "a\xff", 2), "non-utf8 channel name"},
        {"name refused", head(0, "a//b", 4), "invalid channel name"},
        {"unsubscribe trailing", head(1, "abc", 3) + Raw{0}, "trailing bytes after unsubscribe"},
        {"one byte of token length", head(0, "abc", 3) + Raw{0}, "subscribe token length prefix"},
        {"token cut short", head(0, "abc", 3) + Raw{5, 0, 1, 2}, "truncated token"},
        {"group cut short", head(0, "abc", 3) + Raw{0, 0, 3, 'a'}, "truncated queue group"},
        {"group not UTF-8", head(0, "abc", 3) + Raw{0, 0, 1, 0xC0}, "non-utf8 subscribe queue-group name"},
        {"after the group", head(0, "abc", 3) + Raw{0, 0, 1, 'g', 'x'}, "trailing bytes after subscribe queue-group"},
        {"empty group then more", head(0, "abc", 3) + Raw{0, 0, 0, 'x'}, "trailing bytes after subscribe queue-group"},
        {"short ack", ack_head + Raw{1}, "ack"},
        {"accepted byte 2", ack_head + Raw{2, 0}, "invalid value"},
        {"reason 5", ack_head + Raw{0, 5}, "invalid value"},
        {"long ack", ack_head + Raw{1, 0, 0}, "trailing bytes after ack"},
    };
    for (const auto& c : cases) {
        auto m = decode(c.input);
        // An input that decodes has no error to read, so the test ends here; a wrong text below
        // only fails its own row.
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error().reason, c.reason) << c.what;
    }
}

}  // namespace
}  // namespace kiv::mesh::membership
