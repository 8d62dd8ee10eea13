// Applying a window grant to a stream's send side, on a bare stream.
#include <gtest/gtest.h>

#include "mesh/window_grant.hpp"
#include "transport/stream_state.hpp"

namespace kiv::mesh {
namespace {

// Takes send credit as a reservation does.
void reserve(const transport::StreamState& s, std::uint32_t bytes) {
    ASSERT_EQ(s.send.reserve(bytes, 1).kind, transport::SendCredit::Reservation::Charged);
    s.send.mark_sent(bytes);
}

TEST(WindowGrant, WireForm) {
    const auto bytes = encode_window_grant({0x0102030405060708ull, 0x1112131415161718ull});
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bytes[8], 0x18);
    const auto back = decode_window_grant(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stream_id, 0x0102030405060708ull);
    EXPECT_EQ(back->consumed, 0x1112131415161718ull);
    EXPECT_FALSE(decode_window_grant(std::span(bytes).first(15)));
    std::array<std::uint8_t, 17> longer{};
    EXPECT_FALSE(decode_window_grant(longer));
}

TEST(WindowGrant, Application) {
    struct Case {
        const char* name;
        std::uint32_t window;
        std::uint32_t reserved;
        std::vector<std::uint64_t> grants;
        std::uint32_t credit;
        std::uint64_t mark;
    };
    const Case cases[] = {
        {"part of what was sent", 65536, 10000, {4000}, 65536 - 6000, 4000},
        {"running totals", 65536, 10000, {4000, 9000}, 65536 - 1000, 9000},
        {"more than was sent returns nothing: the counts are out of step", 65536, 10000, {1ull << 50}, 65536 - 10000, 0},
        {"an older total changes nothing", 65536, 10000, {9000, 4000}, 65536 - 1000, 9000},
        {"a repeated total changes nothing", 65536, 10000, {4000, 4000}, 65536 - 6000, 4000},
        {"nothing sent", 65536, 0, {5000}, 65536, 0},
        {"an unbounded window only counts", 0, 0, {5000}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport::StreamState s(false, 1, c.window, 1);
        if (c.window != 0) reserve(s, c.reserved);
        for (auto g : c.grants) apply_window_grant(s, g);
        EXPECT_EQ(s.send.credit(), c.credit);
        EXPECT_EQ(s.send.books().mark(), c.mark);
        EXPECT_EQ(s.credit_grants_received.load(), c.grants.size());
    }
}

TEST(WindowGrant, CreditNeverPassesTheWindow) {
    transport::StreamState s(false, 1, 1000, 1);
    ASSERT_EQ(s.send.reserve(800, 1).kind, transport::SendCredit::Reservation::Charged);
    s.send.refund(0, 800);  // a failed send gave it back, but the peer acknowledges it as well
    apply_window_grant(s, 800);
    EXPECT_EQ(s.send.credit(), 1000u);
    EXPECT_EQ(s.send.books().lost(), 0u);
}

}  // namespace
}  // namespace kiv::mesh
