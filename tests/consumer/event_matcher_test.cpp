// Matching raw event bytes: in place where possible, always with the value tree's answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "consumer/filter.hpp"
#include "filter_support.hpp"
#include "util/json.hpp"

using namespace kiv;
using consumer::Filter;
using testkit::both;
using testkit::filter;
using testkit::nested;

TEST(Filter, ConditionsSharingObjectsAndNestedListsDecideAsWritten) {
    // Conditions on the same objects are looked up in one walk of each object; lists, "$not"
    // and their order still decide as written.
    const char* shared = R"({"$and":[{"path":"a.b","value":1},{"path":"a.c","value":2},{"path":"a","value":{"b":1,"c":2}},)"
                         R"({"$not":{"path":"a.d","value":null}}]})";
    const char* nested = R"({"$or":[{"$and":[{"path":"k","value":"x"},{"$not":{"path":"n","value":1}}]},)"
                         R"({"$not":{"$or":[{"path":"k","value":"x"},{"path":"k","value":"y"}]}},{"$and":[]}]})";
    struct Case {
        const char* filter;
        const char* event;
        bool want;
    };
    const Case cases[] = {
        {shared, R"({"a":{"b":1,"c":2}})", true},
        {shared, R"({"a":{"c":2,"b":1}})", true},
        {shared, R"({"a":{"b":1,"c":2,"d":null}})", false},
        {shared, R"({"a":{"b":1,"c":3}})", false},
        {shared, R"({"a":{"b":1,"c":2},"a":{"b":1}})", false},
        {shared, R"({"a":[1,2]})", false},
        {nested, R"({"k":"x","n":2})", true},
        {nested, R"({"k":"x","n":1})", false},
        {nested, R"({"k":"y"})", false},
        {nested, R"({"k":"z"})", true},
        {nested, R"([])", true},
        // One segment names a member or an index, whichever the event holds there.
        {R"({"$and":[{"path":"x.1","value":5},{"path":"x.01","value":5}]})", R"({"x":[0,5]})", true},
        {R"({"$and":[{"path":"x.1","value":5},{"path":"x.01","value":5}]})", R"({"x":{"1":5,"01":5}})", true},
        {R"({"$and":[{"path":"x.1","value":5},{"path":"x.01","value":5}]})", R"({"x":{"1":5}})", false},
        {R"({"$and":[{"path":"x.0","value":"a"},{"path":"x.2","value":"c"}]})", R"({"x":["a","b","c"]})", true},
        {R"({"$and":[{"path":"x.0","value":"a"},{"path":"x.2","value":"c"}]})", R"({"x":["a","b"]})", false},
        // Names that differ only past their first bytes, or only in length.
        {R"({"$and":[{"path":"abcdefgh1","value":1},{"path":"abcdefgh12","value":2}]})", R"({"abcdefgh12":2,"abcdefgh1":1})", true},
        {R"({"$and":[{"path":"abcdefgh1","value":1},{"path":"abcdefgh12","value":2}]})", R"({"abcdefgh2":1,"abcdefgh12":2})", false},
        {R"({"path":"","value":[1,{"a":[]}]})", R"([1,{"a":[]}])", true},
    };
    for (const auto& c : cases) EXPECT_EQ(both(filter(c.filter), c.event), c.want) << c.filter << " on " << c.event;

    // A member of a filter, matched on its own, and a copy that outlives its original.
    const Filter f = filter(nested);
    EXPECT_TRUE(both(f.children()[1], R"({"k":"z"})"));
    EXPECT_FALSE(both(f.children()[1], R"({"k":"x"})"));
    std::optional<Filter> original = filter(shared);
    const Filter copy = *original;
    original.reset();
    EXPECT_TRUE(both(copy, R"({"a":{"b":1,"c":2}})"));
}

TEST(Filter, PlainAndUnusualEventsDecideAlike) {
    // Plain events are read without building a tree; anything unusual (escapes, exponents,
    // long integers, "-0", deep nesting, a scalar root) is read in full. Both give one answer.
    const char* k1 = R"({"path":"k","value":1})";
    const char* nested_k = R"({"$and":[{"path":"a.b","value":"x"},{"path":"a.c.1","value":2.5}]})";
    struct Case {
        const char* filter;
        std::string event;
        bool want;
    };
    const Case cases[] = {
        {k1, R"({"k":1})", true},
        {k1, " {\n\t\"k\" :\r1 } \n", true},
        {k1, R"({"s":"a\"b","k":1})", true},
        {k1, R"({"s":"a\u0041","k":1})", true},
        {k1, R"({"s":"a\x","k":1})", false},
        {k1, R"({"x":1e2,"k":1})", true},
        {k1, R"({"x":1E+2,"k":1})", true},
        {k1, R"({"x":123456789012345678901234567890,"k":1})", true},
        {R"({"path":"k","value":123456789012345678})", R"({"k":123456789012345678})", true},
        {R"({"path":"k","value":9999999999999999999})", R"({"k":9999999999999999999})", true},
        {R"({"path":"k","value":-123456789012345678})", R"({"k":-123456789012345678})", true},
        {R"({"path":"k","value":0})", R"({"k":-0})", true},
        {R"({"path":"k","value":-0.0})", R"({"k":0.0})", true},
        {R"({"path":"k","value":0.1})", R"({"k":0.1000000000000000000001})", true},
        {R"({"path":"k","value":1.5})", R"({"k":1.5})", true},
        {R"({"path":"k","value":1.5})", R"({"k":-1.5})", false},
        {R"({"path":"k","value":-2})", R"({"k":-2.0})", false},
        {R"({"path":"k","value":true})", R"({"k":true})", true},
        {R"({"path":"k","value":false})", R"({"k":true})", false},
        {R"({"path":"k","value":null})", R"({"k":null,"n":[false]})", true},
        {R"({"path":"k","value":""})", R"({"":1,"k":""})", true},
        {R"({"path":"","value":1})", "1", true},
        {k1, nested(70, R"({"k":1})"), false},
        {k1, R"({"k":1,"d":)" + nested(70, "2") + "}", true},
        // Malformed events never match, however plain they look.
        {k1, R"({"k":1,})", false},
        {k1, R"({"k":1}})", false},
        {k1, R"({"k":1)", false},
        {k1, R"({"k" 1})", false},
        {k1, R"({"k":1 "j":2})", false},
        {k1, R"({"k":1,"j":truex})", false},
        {k1, R"({"k":1,"j":nul})", false},
        {k1, R"({"k":1,"j":01})", false},
        {k1, R"({"k":1,"j":1.})", false},
        {k1, R"({"k":1,"j":.5})", false},
        {k1, R"({"k":1,"j":-})", false},
        {k1, R"({"k":1,"j":1.5.5})", false},
        {k1, R"({"k":1,"j":"a"x})", false},
        {k1, R"({"k":1,"j":[1 2]})", false},
        {k1, R"({"k":1,"j":[1,]})", false},
        {k1, R"({"k":1,"j":[}})", false},
        {k1, R"({"k":1,1:2})", false},
        {k1, R"({"k":1} {})", false},
        {k1, "{\"k\":1,\"j\":\"\x01\"}", false},
        {k1, std::string("{\"k\":1,\"j\":1\0}", 15), false},
        // Paths through the same names more than once: the last occurrence holds.
        {nested_k, R"({"a":{"b":"x","c":[0,2.5]}})", true},
        {nested_k, R"({"a":{"b":"x","c":[0,2.5]},"a":{"b":"x"}})", false},
        {nested_k, R"({"a":{"b":"x","c":[0,2.5],"c":[0]}})", false},
        {nested_k, R"({"a":{"b":"x","c":[0,2.5]},"a":7})", false},
        {nested_k, R"({"a":7,"a":{"b":"x","c":[0,2.5]}})", true},
        {nested_k, R"({"a":{"c":[0,2.5]},"a":{"b":"x","c":{"1":2.5}}})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(both(filter(c.filter), c.event), c.want) << c.filter << " on " << c.event;
}

TEST(Filter, UnreadableOrTooDeepEventsNeverMatch) {
    const Filter any = filter(R"({"$not":{"$and":[]}})");  // matches every readable event
    EXPECT_TRUE(consumer::event_matches_filter(" {\"a\":1} \n\t", any));
    EXPECT_FALSE(consumer::event_matches_filter(std::string_view(), any));
    for (const char* ev : {"", "{", "{\"a\":1} x", "{\"a\":1}{}", "nul", "\xff", "{\"a\":\"\xc3\"}", "[1,]"})
        EXPECT_FALSE(consumer::event_matches_filter(ev, any)) << ev;
    EXPECT_FALSE(consumer::event_matches_filter(std::string_view("{\"a\":1}\0junk", 13), any));

    EXPECT_TRUE(both(any, nested(128, "1")));
    EXPECT_FALSE(consumer::event_matches_filter(nested(129, "1"), any));
    EXPECT_FALSE(consumer::event_matches_filter(nested(100000, ""), any));

    // A tree built by hand deeper than the limit does not match either.
    json::Json deep = 1;
    for (int i = 0; i < 200; ++i) deep = json::Json::array({std::move(deep)});
    EXPECT_FALSE(any.matches(deep));
}

TEST(Filter, MatcherSurvivesLargeEventsAndKeepsWorking) {
    const Filter f = filter(R"({"path":"big.1","value":"y"})");
    consumer::EventMatcher m;
    std::string big = R"({"pad":")" + std::string(3 << 20, 'x') + R"(","big":["x","y"]})";
    EXPECT_TRUE(m.matches(big, f));
    EXPECT_TRUE(m.matches(R"({"big":["x","y"]})", f));
    EXPECT_FALSE(m.matches(R"({"big":["y"]})", f));
}

TEST(EventMatcher, InPlaceAndFullParseDecideAlike) {
    // Every filter against every event: the matcher's answer (read in place where it can) and
    // the full parse's, which is all a build without the in-place readings has. The events
    // cover each road: plain ones read from the structural index, escapes, exponents, long
    // integers and scalar roots read from the parsed tape, integers beyond 64 bits left to the
    // value tree, and events that read on no road.
    const std::string filters[] = {
        R"({"path":"type","value":"click"})",
        R"({"$and":[{"path":"type","value":"click"},{"path":"user.tier","value":"gold"},{"$not":{"$eq":["amount",-1]}}]})",
        R"({"path":"user.id","value":42})",
        R"({"path":"user.id","value":42.0})",
        R"({"path":"user.id","value":18446744073709551615})",
        R"({"path":"user.id","value":-9223372036854775808})",
        R"({"path":"user.id","value":123456789012345678901})",
        R"({"path":"amount","value":-1})",
        R"({"path":"amount","value":0})",
        R"({"path":"amount","value":-9223372036854775809})",
        R"({"$or":[{"path":"ok","value":true},{"path":"n","value":null}]})",
        R"({"$eq":["tags.1","b"]})",
        R"({"$and":[{"path":"tags.1","value":"b"},{"path":"tags.01","value":"b"}]})",
        R"({"path":"user","value":{"id":42,"tier":"gold"}})",
        R"({"path":"tags","value":["a","b"]})",
        R"({"path":"0.type","value":"click"})",
        R"({"path":"","value":42})",
        R"({"$not":{"$and":[]}})",
        R"({"$or":[]})",
    };
    const std::string events[] = {
        R"({"type":"click","user":{"id":42,"tier":"gold"},"amount":-1,"tags":["a","b"],"ok":true,"n":null})",
        R"({"type":"view","user":{"id":42.0,"tier":"gold"},"amount":1.5,"tags":["b","a"],"ok":false})",
        R"({"type":"click","user":{"tier":"gold","id":"42"},"amount":-1.0,"n":null})",
        " {\n\t\"type\" : \"click\" ,\"user\":{ \"id\" :42 } ,\"amount\":-0 } \n",
        R"({"type":"cl\u0069ck","user":{"id":42,"tier":"gold"},"amount":-1})",
        R"({"type":"click","user":{"id":4.2e1,"tier":"gold"},"amount":-1E0})",
        R"({"type":"click","user":{"id":18446744073709551615,"tier":"gold"},"amount":0})",
        R"({"type":"click","user":{"id":-9223372036854775808},"amount":0.0})",
        R"({"type":"click","user":{"id":123456789012345678901,"tier":"gold"}})",
        R"({"type":"click","amount":-9223372036854775809})",
        R"({"type":"click","type":"view","user":{"tier":"gold"},"user":{"id":42}})",
        R"({"type":"view","type":"click","user":{"id":42,"id":7,"tier":"gold"},"tags":["a","b"],"tags":{"1":"b","01":"b"}})",
        R"([{"type":"click"},42])",
        R"(42)",
        R"("click")",
        R"({"type":"click","d":)" + nested(60, "[]") + "}",
        R"({"type":"click","d":)" + nested(127, "1") + "}",
        R"({"type":"click","d":)" + nested(128, "1") + "}",
        R"({"type":"click",})",
        R"({"type":"click"} x)",
        R"({"type":"click")",
        R"({"type":"click","amount":01})",
        R"({"type":"click","ok":tru})",
        "{\"type\":\"cl\x01ick\"}",
        "{\"type\":\"\xc3\"}",
        std::string("{\"type\":\"click\"}\0", 17),
        "",
    };
    consumer::EventMatcher matcher;
    std::size_t matched = 0, unmatched = 0;
    for (const auto& f_text : filters) {
        const Filter f = filter(f_text);
        // A member of a filter is matched without its own compiled form.
        std::vector<const Filter*> roots{&f};
        for (const Filter& member : f.children()) roots.push_back(&member);
        for (const Filter* g : roots)
            for (const auto& event : events) {
                const bool in_place = matcher.matches(event, *g);
                EXPECT_EQ(in_place, consumer::EventMatcher::matches_full_parse(event, *g)) << f_text << " on " << event;
                (in_place ? matched : unmatched) += 1;
            }
    }
    // Both answers occur often enough for the comparison to mean something.
    EXPECT_GT(matched, 50u);
    EXPECT_GT(unmatched, 100u);
}
