/*
 * Checks the text form of CompositeCursor, which is base64 around a JSON object that maps shard
 * numbers to ids. Decoding runs in layers, first base64, then JSON, then the shard keys, and the
 * refusal tests pin the error text of each. The remaining tests cover round trips and how clones
 * share their id texts. decode_json lets cases be written as plain JSON, and it can't produce a
 * base64 fault because it does the encoding itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "consumer/cursor.hpp"
#include "util/base64.hpp"

using namespace kiv;
using consumer::CompositeCursor;

namespace {

// Decodes base64 of `json` and returns the position map as "shard=id;" sorted, or "ERR detail".
std::string decode_json(std::string_view json) {
    auto c = CompositeCursor::decode(base64::encode(json));
    if (!c) return "ERR " + c.error();
    // Ordering by shard number makes the result independent of the order in which the cursor
    // yields its positions.
    std::map<int, std::string> sorted;
    for (const auto& [shard, id] : c->positions()) sorted[shard] = *id;
    std::string out;
    for (const auto& [shard, id] : sorted) out += std::to_string(shard) + "=" + id + ";";
    return out;
}

}  // namespace

TEST(Cursor, EmptyCursorAndDocumentedExample) {
    EXPECT_EQ(CompositeCursor().encode(), "e30=");
    auto empty = CompositeCursor::decode("e30=");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    CompositeCursor c;
    c.set(3, std::string("5-0"));
    EXPECT_EQ(c.encode(), "eyIzIjoiNS0wIn0=");
    auto back = CompositeCursor::decode("eyIzIjoiNS0wIn0=");
    ASSERT_TRUE(back.has_value());
    // Equality goes by the ids' contents: the decoded cursor holds texts of its own.
    EXPECT_EQ(*back, c);
}

TEST(Cursor, RoundTripKeepsAwkwardIdsAndSharesTexts) {
    CompositeCursor c;
    // Quotes, backslashes, control characters, multi-byte characters and an empty id must all
    // survive JSON escaping; 65535 is the highest shard a u16 can name.
    c.set(0, std::string("quote\" back\\slash"));
    c.set(65535, std::string("caf\xc3\xa9 \xf0\x9f\x98\x80"));
    c.set(7, std::string("ctl\b\t\n\f\r\x01\x1f end"));
    c.set(9, std::string(""));
    auto back = CompositeCursor::decode(c.encode());
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c);

    CompositeCursor copy = c.clone();
    EXPECT_EQ(copy.get(0).get(), c.get(0).get());  // the text itself is shared
    // Setting a shard replaces the copy's pointer and leaves the shared text alone, so the
    // original still reads its old id.
    copy.set(0, std::string("other"));
    EXPECT_EQ(*c.get(0), "quote\" back\\slash");
    EXPECT_FALSE(copy == c);
    copy.remove(0);
    // A shard without a position reads as a null pointer, so check the result before dereferencing
    // it.
    EXPECT_EQ(copy.get(0), nullptr);
}

TEST(Cursor, DecodeAcceptsJsonFreedoms) {
    EXPECT_EQ(decode_json(" { \"1\" : \"a\" ,\n\"2\":\"b\" } \n"), "1=a;2=b;");
    // With a repeated key the last value wins.
    EXPECT_EQ(decode_json("{\"1\":\"a\",\"1\":\"b\"}"), "1=b;");
    EXPECT_EQ(decode_json("{\"0\":\"x\",\"65535\":\"y\"}"), "0=x;65535=y;");
    EXPECT_EQ(decode_json("{\"4\":\"\\u00e9\\n\"}"), "4=\xc3\xa9\n;");
}

TEST(Cursor, DecodeRefusals) {
    struct Case {
        std::string json;
        std::string want;  // exact detail, or a prefix when it ends with '*'
    };
    // Keys must be the plain decimal form of a u16. "+7" and "007" do parse to 7, but accepting
    // them would give one shard several spellings, so they are refused with a message of their
    // own.
    const Case cases[] = {
        {"{\"x\":\"1\"}", "shard key \"x\" is not a valid u16"},
        {"{\"65536\":\"1\"}", "shard key \"65536\" is not a valid u16"},
        {"{\"-1\":\"1\"}", "shard key \"-1\" is not a valid u16"},
        {"{\"\":\"1\"}", "shard key \"\" is not a valid u16"},
        {"{\"+\":\"1\"}", "shard key \"+\" is not a valid u16"},
        {"{\"a\\\"b\\\\\":\"1\"}", "shard key \"a\\\"b\\\\\" is not a valid u16"},
        {"{\"01\":\"1\"}", "non-canonical shard key \"01\" (parses to 1, canonical form is 1)"},
        {"{\"+7\":\"1\"}", "non-canonical shard key \"+7\" (parses to 7, canonical form is 7)"},
        {"{\"007\":\"1\"}", "non-canonical shard key \"007\" (parses to 7, canonical form is 7)"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_json(c.json), "ERR " + c.want) << c.json;

    // Faults of the JSON reading itself carry a line and column.
    for (const char* json : {"", "[]", "5", "\"x\"", "{\"1\":5}", "{\"1\":null}", "{\"1\":{}}", "{\"1\":[\"a\"]}",
                             "{\"1\":\"a\"} x", "{\"1\":\"a\",}", "{\"1\":\"a\"", "{\"1\":\"\xff\"}"}) {
        const std::string got = decode_json(json);
        EXPECT_TRUE(got.starts_with("ERR ")) << json << " -> " << got;
        EXPECT_NE(got.find("line 1"), std::string::npos) << json << " -> " << got;
        EXPECT_NE(got.find("column"), std::string::npos) << json << " -> " << got;
    }
    EXPECT_EQ(decode_json("{\"1\":\"a\",\n\"2\":7}"),
              "ERR invalid type: found a number, expected a string as member value at line 2 column 6");
    EXPECT_EQ(decode_json("{\"1\":\"a\"} x"), "ERR trailing characters at line 1 column 11");
    // Empty text is valid base64 for no bytes, so the refusal comes from the JSON layer.
    EXPECT_EQ(decode_json(""), "ERR EOF while parsing a value at line 1 column 1");
    // Every decoded byte counts: a NUL does not end the text early.
    using namespace std::string_literals;
    // The s suffix keeps the NUL and what follows it in the string; a plain literal would be cut
    // there and the case would test nothing.
    for (const std::string& json : {"{\"0\":\"1-0\"}\0junk"s, "{\"0\":\"1-0\"} \0"s})
        EXPECT_NE(decode_json(json).find("column"), std::string::npos) << decode_json(json);

    // Base64 faults come first and unchanged.
    EXPECT_EQ(CompositeCursor::decode("e30").error(), "Invalid padding");
    EXPECT_EQ(CompositeCursor::decode("e30=\n").error(), "Invalid symbol 10, offset 4.");
    EXPECT_EQ(CompositeCursor::decode("e3-=").error(), "Invalid symbol 45, offset 2.");
}
