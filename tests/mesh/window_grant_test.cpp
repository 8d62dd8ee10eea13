// The window grant's two wire forms, and applying grants to a stream's send side, on a bare stream.
#include <gtest/gtest.h>

#include <vector>

#include "mesh/window_grant.hpp"
#include "transport/send_loss.hpp"
#include "transport/session.hpp"
#include "transport/stream_state.hpp"
#include "support.hpp"

namespace kiv::mesh {
namespace {

TEST(WindowGrant, WireForms) {
    // The place a window's host took: 24 bytes, naming the window.
    const auto named = encode_window_grant({0x0102030405060708ull, 0x1112131415161718ull, 0x21222324u});
    ASSERT_EQ(named.size, 24u);
    EXPECT_EQ(named.bytes[0], 0x08);
    EXPECT_EQ(named.bytes[8], 0x18);
    EXPECT_EQ(named.bytes[16], 0x24);
    EXPECT_EQ(named.bytes[20] | named.bytes[21] | named.bytes[22] | named.bytes[23], 0);
    EXPECT_EQ(decode_window_grant(named.span()),
              (WindowGrant{0x0102030405060708ull, 0x1112131415161718ull, 0x21222324u}));
    // A running total, as older receivers grant: 16 bytes.
    const auto total = encode_window_grant({7, 9000, 0});
    ASSERT_EQ(total.size, 16u);
    EXPECT_EQ(decode_window_grant(total.span()), (WindowGrant{7, 9000, 0}));
    // Anything else is not a grant; nor is the long form without a window.
    for (std::size_t n : {0u, 15u, 17u, 23u, 25u}) {
        std::vector<std::uint8_t> bytes(n, 1);
        EXPECT_FALSE(decode_window_grant(bytes)) << n << " bytes";
    }
    auto unnamed = named;
    for (int i = 16; i < 20; ++i) unnamed.bytes[i] = 0;
    EXPECT_FALSE(decode_window_grant(unnamed.span()));
    // The long form's last 4 bytes are zero, or it is no grant.
    for (int i = 20; i < 24; ++i) {
        auto tail = named;
        tail.bytes[i] = 0xFF;
        EXPECT_FALSE(decode_window_grant(tail.span())) << "byte " << i;
    }
}

TEST(WindowGrant, Application) {
    struct Case {
        const char* name;
        std::uint32_t window;
        std::uint32_t reserved;
        std::vector<std::pair<std::uint64_t, bool>> grants;  // (taken to, of this window: else another's)
        std::uint32_t credit;
        std::uint64_t mark;
    };
    const Case cases[] = {
        {"part of what was sent", 65536, 10000, {{4000, true}}, 65536 - 6000, 4000},
        {"the furthest place", 65536, 10000, {{9000, true}, {4000, true}}, 65536 - 1000, 9000},
        {"past what was sent: no more than was sent", 65536, 10000, {{1ull << 50, true}}, 65536, 10000},
        {"another window's", 65536, 10000, {{9000, false}}, 65536 - 10000, 0},
        {"nothing sent", 65536, 0, {{5000, true}}, 65536, 0},
        {"an unbounded window only counts", 0, 0, {{5000, true}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport::StreamState s(false, 1, c.window, 1);
        if (c.reserved != 0) {
            ASSERT_EQ(s.send.reserve(c.reserved, 1).kind, transport::SendCredit::Reservation::Charged);
        }
        const std::uint32_t id = s.send.books().window_id();
        const std::uint32_t other = transport::next_window_id();
        for (auto [taken_to, ours] : c.grants) apply_window_grant(s, {4, taken_to, ours ? id : other}, 1);
        EXPECT_EQ(s.send.credit(), c.credit);
        EXPECT_EQ(s.send.books().mark(), c.mark);
        EXPECT_EQ(s.credit_grants_received.load(), c.grants.size());
    }
}

// A stream closed and opened again is a new window: a grant naming it applies as soon as it comes,
// one naming the closed stream's window never does, and a running total (which names no window)
// is ignored until the closed stream's grants can no longer be on their way.
TEST(WindowGrant, AReopenedStreamTakesTheGrantsOfItsOwnWindowAtOnce) {
    constexpr std::uint64_t kMs = 1'000'000, kClosedAt = 1000 * kMs;
    enum class Form { NewWindow, OldWindow, Total };
    struct Case {
        const char* name;
        Form form;
        std::uint64_t after_ms;  // after the close
        std::uint64_t mark;      // of the new window
    };
    const Case cases[] = {
        {"its own window, at once", Form::NewWindow, 1, 4000},
        {"its own window, later", Form::NewWindow, 2500, 4000},
        {"the closed stream's window", Form::OldWindow, 2500, 0},
        {"a total within 2 s of the close", Form::Total, 1999, 0},
        {"a total 2 s after the close", Form::Total, 2000, 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = test::lone_session(9);
        const auto charge = [&] {
            (void)session->open_stream_full(4, false, 1, 65536);
            auto slot = transport::KivSession::try_acquire_tx_credit_at(session, 4, false, 0, 10000, kClosedAt, 1);
            EXPECT_TRUE(slot.granted());
            slot.guard->disarm();
            return slot.place.window_id;
        };
        const std::uint32_t old_window = charge();
        ASSERT_TRUE(session->close_stream_at(4, kClosedAt));
        const std::uint32_t new_window = charge();
        const std::uint32_t named = c.form == Form::NewWindow ? new_window : c.form == Form::OldWindow ? old_window : 0;
        apply_window_grant(*session, {4, 4000, named}, kClosedAt + c.after_ms * kMs);
        ASSERT_TRUE(session->read_stream(4, [&](const transport::StreamState& s) {
            EXPECT_EQ(s.send.books().mark(), c.mark);
        }));
    }
}

}  // namespace
}  // namespace kiv::mesh
