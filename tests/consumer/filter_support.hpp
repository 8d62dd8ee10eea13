#pragma once
// Shared by the filter tests: reading a filter that must read, and matching one event on both
// roads (raw bytes and value tree).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "consumer/filter.hpp"
#include "util/json.hpp"

namespace kiv::testkit {

inline consumer::Filter filter(std::string_view text) {
    auto f = consumer::Filter::parse(text);
    EXPECT_TRUE(f.has_value()) << text << ": " << (f ? "" : f.error());
    return f ? std::move(*f) : *consumer::Filter::parse(R"({"$and":[]})");
}

// Both matching roads (value tree and raw bytes) must agree; returns their common answer.
inline bool both(const consumer::Filter& f, std::string_view event) {
    const bool raw = consumer::event_matches_filter(event, f);
    auto doc = json::parse(event);
    const bool tree = doc && f.matches(*doc);
    EXPECT_EQ(raw, tree) << "roads disagree on " << event;
    return raw;
}

inline std::string nested(std::size_t levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

}  // namespace kiv::testkit
