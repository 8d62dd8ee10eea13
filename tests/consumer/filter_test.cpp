// The matching rules, on a value tree and on raw bytes alike.
#include <gtest/gtest.h>

#include <string>

#include "consumer/filter.hpp"
#include "filter_support.hpp"
#include "util/json.hpp"

using namespace kiv;
using consumer::Filter;
using testkit::both;
using testkit::filter;

// Each row pairs a filter with an event, both as JSON text, and gives the answer that the value
// tree and the raw bytes must both reach. A new rule needs only a new row, because the loop at the
// end runs every row down both roads.
TEST(Filter, MatchingRules) {
    struct Case {
        const char* filter;
        const char* event;
        bool want;
    };
    // Integers and floats stay apart: 42 does not match 42.0, nor 100 match 1e2, while 1.5 matches
    // 1.50 because both are floats. Array steps accept leading zeros and a plus sign, so "01" and
    // "+1" both pick index 1; a minus sign, a bare plus, an index past the end or one too large
    // for an integer selects nothing. An empty list matches nothing under either "$and" or "$or",
    // so "$not" around it matches even the bare event 7. A null value needs the member to exist,
    // and an empty path selects the whole document.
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
    // A filter that fails to parse is replaced by one that matches nothing, so a row wanting false
    // could still pass this comparison; the expectation inside filter() is what reports it.
    for (const auto& c : cases) EXPECT_EQ(both(filter(c.filter), c.event), c.want) << c.filter << " on " << c.event;
}

// Wrapping one condition in "$and" or "$or" must not change its answer. The bare condition serves
// as the reference, so no expected values are written out.
TEST(Filter, SingleMemberListsMatchLikeTheirMember) {
    const char* inner = R"({"path":"a","value":1})";
    const Filter f = filter(inner);
    const Filter a = filter(std::string(R"({"$and":[)") + inner + "]}");
    const Filter o = filter(std::string(R"({"$or":[)") + inner + "]}");
    // The events cover a match, a wrong value, a missing member and an array where the path
    // expects an object.
    for (const char* ev : {R"({"a":1})", R"({"a":2})", R"({})", R"([1])"}) {
        EXPECT_EQ(both(a, ev), both(f, ev)) << ev;
        EXPECT_EQ(both(o, ev), both(f, ev)) << ev;
    }
}
