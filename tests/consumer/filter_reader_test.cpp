// Reading filters from JSON: the forms, their order, the refusals.
#include <gtest/gtest.h>

#include <string>

#include "consumer/filter.hpp"
#include "filter_support.hpp"
#include "util/json.hpp"

using namespace kiv;
using consumer::Filter;
using testkit::filter;
using testkit::nested;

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
