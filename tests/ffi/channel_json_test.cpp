// The channel texts of the C interface: registrations, publish options, the report, and which
// failures count as unauthorised.
#include <gtest/gtest.h>

#include "ffi/channel_json.hpp"
#include "kiv.h"

namespace kiv::ffi {
namespace {

// Two kinds of failure are kept apart. Text that is not JSON of the right shape, type or range
// gives KIV_ERR_INVALID; a well-formed text whose name or visibility is not acceptable gives
// KIV_ERR_CHANNEL. The array form needs exactly eight values, so both one and nine are refused. A
// priority must be an integer from 0 to 255, and even 1.0 does not count as one.
TEST(ChannelConfigInput, Table) {
    struct Case {
        const char* text;
        std::int32_t code;  // KIV_OK: read
    };
    const Case cases[] = {
        {R"({"name":"a"})", KIV_OK},
        {R"(  {"name":"a","priority":255,"max_rate_pps":0,"extra":[1,{"x":2}]}  )", KIV_OK},
        {R"(["a",null,null,true,null,null,null,null])", KIV_OK},
        {R"({"name":"a","publish_caps":{"require_tags":["gpu"]},"subscribe_caps":{}})", KIV_OK},
        {R"({"name":"a","visibility":"Global"})", KIV_ERR_CHANNEL},
        {R"({"name":"a","visibility":" global"})", KIV_ERR_CHANNEL},
        {R"({"name":""})", KIV_ERR_CHANNEL},
        {R"({"name":"a//b"})", KIV_ERR_CHANNEL},
        {R"({"visibility":"global"})", KIV_ERR_INVALID},
        {R"({"name":null})", KIV_ERR_INVALID},
        {R"({"name":"a","priority":256})", KIV_ERR_INVALID},
        {R"({"name":"a","priority":1.0})", KIV_ERR_INVALID},
        {R"({"name":"a","priority":-1})", KIV_ERR_INVALID},
        {R"({"name":"a","max_rate_pps":4294967296})", KIV_ERR_INVALID},
        {R"({"name":"a","reliable":"true"})", KIV_ERR_INVALID},
        {R"({"name":"a","name":"b"})", KIV_ERR_INVALID},
        {R"({"name":"a","visibility":null,"visibility":"global"})", KIV_ERR_INVALID},
        {R"({"name":"a","publish_caps":"gpu"})", KIV_ERR_INVALID},
        {R"(["a"])", KIV_ERR_INVALID},
        {R"(["a",null,null,null,null,null,null,null,null])", KIV_ERR_INVALID},
        {R"("a")", KIV_ERR_INVALID},
        {"", KIV_ERR_INVALID},
        {R"({"name":"a//b",)", KIV_ERR_INVALID},  // the JSON is read before the name
        {R"({"name":"a"} x)", KIV_ERR_INVALID},
    };
    for (const auto& c : cases) {
        // The error is read only when there is no value, so success and failure compare as one
        // code.
        auto r = read_channel_config(c.text);
        EXPECT_EQ(r ? KIV_OK : r.error(), c.code) << c.text;
    }

    auto full = read_channel_config(
        R"({"name":"s/t","visibility":"parent-visible","reliable":true,"require_token":true,"priority":7,)"
        R"("max_rate_pps":0,"subscribe_caps":{"require_gpu":true}})");
    ASSERT_TRUE(full);
    // The expected id is built from the same name, and dereferencing the created name relies on
    // "s/t" being valid.
    EXPECT_EQ(full->channel_id, mesh::ChannelId(*mesh::ChannelName::create("s/t")));
    EXPECT_EQ(full->visibility, mesh::Visibility::ParentVisible);
    EXPECT_TRUE(full->reliable);
    EXPECT_TRUE(full->require_token);
    EXPECT_EQ(full->priority, 7);
    EXPECT_EQ(full->max_rate_pps, 0u);  // a cap of 0, not "no cap"
    // Capabilities left out of the text stay absent, which is distinct from an empty filter.
    EXPECT_FALSE(full->publish_caps);
    ASSERT_TRUE(full->subscribe_caps);
    EXPECT_TRUE(full->subscribe_caps->require_gpu);

    auto defaults = read_channel_config(R"({"name":"a"})");
    ASSERT_TRUE(defaults);
    // Comparing the whole object with one built from the id alone shows that no absent key changes
    // a default.
    EXPECT_EQ(*defaults, mesh::ChannelConfig(mesh::ChannelId(*mesh::ChannelName::create("a"))));
}

// A wrong type, size or shape gives KIV_ERR_INVALID, and a string that is not an exact option name
// gives KIV_ERR_CHANNEL. A repeated key is found before its values are judged, so the row with "x"
// and "collect" is invalid rather than a channel error. The array form must hold all three values.
TEST(PublishConfigInput, Table) {
    using mesh::OnFailure;
    using mesh::PublishReliability;
    struct Case {
        const char* text;
        std::int32_t code;
        // These initial values are also the expected defaults: rows that list only a code, such as
        // the empty object, check that absent and null options read as fire and forget, best
        // effort and 32 in flight.
        PublishReliability reliability = PublishReliability::FireAndForget;
        OnFailure on_failure = OnFailure::BestEffort;
        std::size_t max_inflight = 32;
    };
    const Case cases[] = {
        {"{}", KIV_OK},
        {R"({"reliability":null,"on_failure":null,"max_inflight":null})", KIV_OK},
        {R"({"reliability":"reliable","on_failure":"collect","max_inflight":4})", KIV_OK,
         PublishReliability::Reliable, OnFailure::Collect, 4},
        {R"(["reliable","fail_fast",0])", KIV_OK, PublishReliability::Reliable, OnFailure::FailFast, 0},
        {R"({"max_inflight":4294967295})", KIV_OK, PublishReliability::FireAndForget, OnFailure::BestEffort,
         4294967295u},
        {R"({"reliability":"RELIABLE"})", KIV_ERR_CHANNEL},
        {R"({"on_failure":"best-effort"})", KIV_ERR_CHANNEL},
        {R"({"reliability":1})", KIV_ERR_INVALID},
        {R"({"max_inflight":-1})", KIV_ERR_INVALID},
        {R"({"max_inflight":4294967296})", KIV_ERR_INVALID},
        {R"(["reliable"])", KIV_ERR_INVALID},
        {R"({"on_failure":"x","on_failure":"collect"})", KIV_ERR_INVALID},
        {"", KIV_ERR_INVALID},
        {"null", KIV_ERR_INVALID},
    };
    for (const auto& c : cases) {
        auto r = read_publish_config(c.text);
        // A mismatch ends the test here, before the lines below could read a value that does not
        // exist.
        ASSERT_EQ(r ? KIV_OK : r.error(), c.code) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->reliability, c.reliability) << c.text;
        EXPECT_EQ(r->on_failure, c.on_failure) << c.text;
        // The limits 0 and 4294967295 come through unchanged, with no special meaning given to 0
        // at this stage.
        EXPECT_EQ(r->max_inflight, c.max_inflight) << c.text;
    }
}

// Three things must hold for the unauthorised code: the error is of the connection kind, its
// message starts with the exact prefix, and the rest equals Some(Unauthorized) after white space
// is trimmed from both ends. The zero width space U+200B is not white space in Unicode, so it
// stays and spoils the match. A fatal error with the same words is an ordinary channel failure.
TEST(ChannelCodes, OnlyAnUnauthorisedRefusalIs116) {
    struct Case {
        AdapterError error;
        std::int32_t code;
    };
    const Case cases[] = {
        {AdapterError::connection("membership request rejected: Some(Unauthorized)"), KIV_ERR_UNAUTHORIZED},
        {AdapterError::connection("membership request rejected:   Some(Unauthorized)  "), KIV_ERR_UNAUTHORIZED},
        // Unicode white space, not only ASCII: no-break space, ideographic space, line separator.
        {AdapterError::connection("membership request rejected: \u00a0Some(Unauthorized)\u3000\u2028"),
         KIV_ERR_UNAUTHORIZED},
        {AdapterError::connection("membership request rejected: \u200bSome(Unauthorized)"), KIV_ERR_CHANNEL},
        {AdapterError::connection("membership request rejected: Some(UnknownChannel)"), KIV_ERR_CHANNEL},
        {AdapterError::connection("membership request rejected: None"), KIV_ERR_CHANNEL},
        {AdapterError::connection("membership request rejected: "), KIV_ERR_CHANNEL},
        {AdapterError::connection("membership request rejected:"), KIV_ERR_CHANNEL},
        {AdapterError::connection("Membership request rejected: Some(Unauthorized)"), KIV_ERR_CHANNEL},
        {AdapterError::fatal("membership request rejected: Some(Unauthorized)"), KIV_ERR_CHANNEL},
        {AdapterError::connection("channel: publish denied by channel ACL"), KIV_ERR_CHANNEL},
        {AdapterError::backpressure(), KIV_ERR_CHANNEL},
    };
    // The displayed error is added to a failure message so the row can be found.
    for (const auto& c : cases) EXPECT_EQ(adapter_err_to_channel_code(c.error), c.code) << c.error.display();
}

TEST(PublishReportJson, KeysInOrderAndEscapedMessages) {
    mesh::PublishReport report;
    // With no failures the errors key is still written, as an empty array.
    EXPECT_EQ(to_publish_report_json(report), R"({"attempted":0,"delivered":0,"errors":[]})");
    report.attempted = 3;
    report.delivered = 1;
    // The id 0x2a appears as the decimal number 42 in node_id, while the hexadecimal form inside
    // the message is left alone.
    report.errors.emplace_back(0x2a, AdapterError::connection("publish: no session for subscriber 0x2a"));
    // The largest 64-bit id must be written as an unsigned integer with all its digits, and the
    // quotes and line break in this message need escaping.
    report.errors.emplace_back(18446744073709551615ull, AdapterError::connection("publish send failed: \"x\"\n"));
    // Raw string literals keep backslashes, so the \" and \n expected here are JSON escapes of two
    // characters each. The "connection error: " prefix comes from the error's kind, not from the
    // message given above.
    EXPECT_EQ(to_publish_report_json(report),
              R"({"attempted":3,"delivered":1,"errors":[)"
              R"({"node_id":42,"message":"connection error: publish: no session for subscriber 0x2a"},)"
              R"({"node_id":18446744073709551615,"message":"connection error: publish send failed: \"x\"\n"}]})");
    // A lone 0xff byte is not valid UTF-8, so the message cannot be written as a JSON string.
    report.errors.emplace_back(1, AdapterError::connection("\xff"));
    EXPECT_ANY_THROW(to_publish_report_json(report));  // the entry turns this into -99
}

}  // namespace
}  // namespace kiv::ffi
