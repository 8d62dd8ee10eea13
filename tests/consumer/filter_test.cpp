#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "consumer/filter.hpp"
#include "util/json.hpp"

using namespace kiv;
using consumer::Filter;

namespace {

Filter filter(std::string_view text) {
    auto f = Filter::parse(text);
    EXPECT_TRUE(f.has_value()) << text << ": " << (f ? "" : f.error());
    return f ? std::move(*f) : *Filter::parse(R"({"$and":[]})");
}

// Both matching roads (value tree and raw bytes) must agree; returns their common answer.
bool both(const Filter& f, std::string_view event) {
    const bool raw = consumer::event_matches_filter(event, f);
    auto doc = json::parse(event);
    const bool tree = doc && f.matches(*doc);
    EXPECT_EQ(raw, tree) << "roads disagree on " << event;
    return raw;
}

std::string nested(std::size_t levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

}  // namespace

TEST(Filter, ReadsTheFormsInOrder) {
    using K = Filter::Kind;
    struct Case {
        const char* text;
        K kind;
    };
    const Case cases[] = {
        {R"({"$and":[{"path":"a","value":1}],"$or":[]})", K::And},
        {R"({"$or":[],"$not":{"path":"a","value":1}})", K::Or},
        {R"({"$not":{"path":"a","value":1},"path":"b","value":2})", K::Not},
        {R"({"$eq":{"path":"a","value":1,"x":0}})", K::Eq},
        {R"({"$eq":["a",null]})", K::Eq},
        {R"({"path":"a","value":1,"note":"x"})", K::EqWrapped},
        // A form whose member is unusable gives way to a later form.
        {R"({"$and":{},"path":"a","value":1})", K::EqWrapped},
        {R"({"$not":5,"$eq":["a",1]})", K::Eq},
    };
    for (const auto& c : cases) EXPECT_EQ(filter(c.text).kind(), c.kind) << c.text;

    const Filter f = filter(R"({"$eq":["x.y",[1,{"k":"v"}]]})");
    EXPECT_EQ(f.condition().path, "x.y");
    EXPECT_EQ(f.condition().value, json::parse(R"([1,{"k":"v"}])").value());
}

TEST(Filter, RefusalsCarryTheFixedText) {
    for (const char* text : {R"({"$eq":["a"]})", R"({"$eq":["a",1,2]})", R"({"$eq":[1,1]})", R"({"path":"a"})",
                             R"({"path":1,"value":1})", R"({"$and":[{"path":"a","value":1},{"bad":1}]})",
                             R"({"$not":{"$or":[{"$eq":{"path":"a"}}]}})", R"([])", R"("x")", R"(null)", R"({})"}) {
        auto f = Filter::parse(text);
        ASSERT_FALSE(f.has_value()) << text;
        EXPECT_EQ(f.error(), consumer::kFilterNoVariant) << text;
    }
    // Reader faults carry the reader's words and position.
    EXPECT_EQ(Filter::parse(R"({"path":"a","value":1} x)").error(), "trailing characters at line 1 column 24");
    EXPECT_EQ(Filter::parse(R"({"path":"a",)").error(), "EOF while parsing a value at line 1 column 13");
    // A NUL does not end the text: what follows it is still text after the value.
    using namespace std::string_literals;
    EXPECT_EQ(Filter::parse("{\"path\":\"a\",\"value\":1}\0junk"s).error(), "trailing characters at line 1 column 23");
}

TEST(Filter, NestingBeyondTheLimitIsRefusedNotRecursed) {
    // 127 "$not" objects inside one more: 128 levels is fine.
    std::string ok = R"({"path":"a","value":1})";
    for (int i = 0; i < 127; ++i) ok = R"({"$not":)" + ok + "}";
    ASSERT_TRUE(Filter::parse(ok).has_value());
    EXPECT_EQ(Filter::parse(R"({"$not":)" + ok + "}").error(), "recursion limit exceeded");

    // The same limit holds for an already parsed document, however it was built.
    json::Json deep = json::parse(R"({"path":"a","value":1})").value();
    for (int i = 0; i < 200; ++i) deep = json::Json{{"$not", std::move(deep)}};
    EXPECT_EQ(Filter::from_json(deep).error(), "recursion limit exceeded");

    // A condition value counts too.
    const std::string deep_value = R"({"path":"a","value":)" + nested(200, "1") + "}";
    EXPECT_FALSE(Filter::parse(deep_value).has_value());
}

TEST(Filter, MatchingRules) {
    struct Case {
        const char* filter;
        const char* event;
        bool want;
    };
    const Case cases[] = {
        {R"({"path":"user.id","value":42})", R"({"user":{"id":42}})", true},
        {R"({"path":"user.id","value":42})", R"({"user":{"id":42.0}})", false},
        {R"({"path":"user.id","value":42})", R"({"user":{"id":"42"}})", false},
        {R"({"path":"user.id","value":42})", R"({"user":{}})", false},
        {R"({"path":"n","value":100})", R"({"n":1e2})", false},
        {R"({"path":"n","value":1.5})", R"({"n":1.50})", true},
        {R"({"path":"n","value":-7})", R"({"n":-7})", true},
        {R"({"path":"n","value":18446744073709551615})", R"({"n":18446744073709551615})", true},
        {R"({"path":"n","value":1e30})", R"({"n":1000000000000000000000000000000})", true},
        {R"({"path":"n","value":true})", R"({"n":1})", false},
        {R"({"$not":{"path":"user.id","value":42}})", R"({"other":1})", true},
        {R"({"$and":[]})", R"({"a":1})", false},
        {R"({"$or":[]})", R"({"a":1})", false},
        {R"({"$not":{"$and":[]}})", R"(7)", true},
        {R"({"$and":[{"path":"a","value":1},{"path":"b","value":2}]})", R"({"a":1,"b":2})", true},
        {R"({"$and":[{"path":"a","value":1},{"path":"b","value":2}]})", R"({"a":1,"b":3})", false},
        {R"({"$or":[{"path":"a","value":0},{"path":"b","value":2}]})", R"({"a":1,"b":2})", true},
        {R"({"$eq":["items.1.name","b"]})", R"({"items":[{"name":"a"},{"name":"b"}]})", true},
        {R"({"$eq":["items.01.name","b"]})", R"({"items":[{"name":"a"},{"name":"b"}]})", true},
        {R"({"$eq":["items.+1.name","b"]})", R"({"items":[{"name":"a"},{"name":"b"}]})", true},
        {R"({"$eq":["items.-1.name","b"]})", R"({"items":[{"name":"a"},{"name":"b"}]})", false},
        {R"({"$eq":["items.2.name","b"]})", R"({"items":[{"name":"a"},{"name":"b"}]})", false},
        {R"({"$eq":["items.+.name","a"]})", R"({"items":[{"name":"a"}]})", false},
        {R"({"$eq":["items.99999999999999999999","a"]})", R"({"items":["a"]})", false},
        {R"({"path":"a","value":null})", R"({"a":null})", true},
        {R"({"path":"a","value":null})", R"({"b":null})", false},
        {R"({"path":"","value":{"k":1}})", R"({"k":1})", true},
        {R"({"path":"o","value":{"x":1,"y":2}})", R"({"o":{"y":2,"x":1}})", true},
        {R"({"path":"o","value":{"x":1,"y":2}})", R"({"o":{"y":2,"x":1,"z":3}})", false},
        {R"({"path":"o","value":{"x":1,"y":2}})", R"({"o":{"x":1}})", false},
        {R"({"path":"o","value":[1,2]})", R"({"o":[1,2,3]})", false},
        {R"({"path":"o","value":[1,[2]]})", R"({"o":[1,[2]]})", true},
        {R"({"path":"a.b","value":5})", R"({"a":5})", false},
        {R"({"path":"a..b","value":1})", R"({"a":{"":{"b":1}}})", true},
        {R"({"path":"a.","value":1})", R"({"a":{"":1}})", true},
        {R"({"path":"A","value":1})", R"({"a":1})", false},
        {R"({"path":"s","value":"caf\u00e9"})", R"({"s":"café"})", true},
        // Duplicate member names: the last one counts, on both roads.
        {R"({"path":"a","value":2})", R"({"a":1,"a":2})", true},
        {R"({"path":"a","value":1})", R"({"a":1,"a":2})", false},
        {R"({"path":"o","value":{"x":2}})", R"({"o":{"x":1,"x":2}})", true},
        {R"({"path":"o","value":{"x":1}})", R"({"o":{"x":1,"x":2}})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(both(filter(c.filter), c.event), c.want) << c.filter << " on " << c.event;
}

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

TEST(Filter, SingleMemberListsMatchLikeTheirMember) {
    const char* inner = R"({"path":"a","value":1})";
    const Filter f = filter(inner);
    const Filter a = filter(std::string(R"({"$and":[)") + inner + "]}");
    const Filter o = filter(std::string(R"({"$or":[)") + inner + "]}");
    for (const char* ev : {R"({"a":1})", R"({"a":2})", R"({})", R"([1])"}) {
        EXPECT_EQ(both(a, ev), both(f, ev)) << ev;
        EXPECT_EQ(both(o, ev), both(f, ev)) << ev;
    }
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
