#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapter/redis/read_window.hpp"

using namespace kiv;
using redis::ReadWindows;
using redis::WalkedEntry;

namespace {

std::vector<WalkedEntry> entries(std::initializer_list<const char*> ids, std::size_t payload = 10) {
    std::vector<WalkedEntry> out;
    for (const char* id : ids) {
        WalkedEntry e;
        e.event.id = id;
        e.event.raw = Bytes::from_string(std::string(payload, 'x'));
        e.usable = true;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> ids_of(const std::vector<WalkedEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.event.id);
    return out;
}

TEST(ReadWindows, ServesWhatFollowsAKeptPositionOnce) {
    ReadWindows w;
    struct Case {
        std::optional<std::string> at;
        std::optional<std::vector<std::string>> want;  // nullopt: not covered, the window stays
    };
    const Case cases[] = {
        {std::nullopt, std::vector<std::string>{"1-0", "1-1", "2-0"}},  // the read's own start
        {"1-1", std::vector<std::string>{"2-0"}},
        {"2-0", std::vector<std::string>{}},  // its end: nothing kept to serve
        {"1-5", std::nullopt},                // not a kept id
        {"0-9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at.value_or("start"));
        w.keep(7, std::nullopt, entries({"1-0", "1-1", "2-0"}));
        EXPECT_EQ(w.take(3, c.at), std::nullopt);  // another shard's window
        auto got = w.take(7, c.at);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(ids_of(*got), *c.want);
            EXPECT_EQ(w.take(7, c.at), std::nullopt);  // taken, not copied
        }
        EXPECT_EQ(w.windows_held(), got ? 0u : 1u);
        w.keep(7, std::nullopt, {});  // an empty read replaces the window with nothing
        EXPECT_EQ(w.windows_held(), 0u);
        EXPECT_EQ(w.bytes_held(), 0u);
    }
    // A window kept from a position other than the start serves only from there on.
    w.keep(1, "5-0", entries({"6-0"}));
    EXPECT_EQ(w.take(1, std::nullopt), std::nullopt);
    EXPECT_EQ(ids_of(*w.take(1, "5-0")), std::vector<std::string>{"6-0"});
}

TEST(ReadWindows, BudgetAndAgeDropTheOldestFirst) {
    const std::size_t one = [] {
        ReadWindows probe;
        probe.keep(0, std::nullopt, entries({"1-0", "1-1"}, 100));
        return probe.bytes_held();
    }();
    ReadWindows w(2 * one, std::chrono::hours(1));
    w.keep(0, std::nullopt, entries({"1-0", "1-1"}, 100));
    w.keep(1, std::nullopt, entries({"1-0", "1-1"}, 100));
    w.keep(2, std::nullopt, entries({"1-0", "1-1"}, 100));
    EXPECT_EQ(w.windows_held(), 2u);
    EXPECT_EQ(w.bytes_held(), 2 * one);
    EXPECT_EQ(w.take(0, std::nullopt), std::nullopt);  // the oldest made room
    EXPECT_TRUE(w.take(1, std::nullopt).has_value());
    // One read larger than the whole budget is not kept, and costs the others nothing.
    w.keep(3, std::nullopt, entries({"1-0", "1-1", "1-2", "1-3", "1-4"}, 100));
    EXPECT_EQ(w.windows_held(), 1u);
    EXPECT_TRUE(w.take(2, std::nullopt).has_value());

    ReadWindows aging(1 << 20, std::chrono::milliseconds(1));
    aging.keep(0, std::nullopt, entries({"1-0"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    aging.keep(1, std::nullopt, entries({"1-0"}));
    EXPECT_EQ(aging.windows_held(), 1u);
    EXPECT_EQ(aging.take(0, std::nullopt), std::nullopt);
}

}  // namespace
