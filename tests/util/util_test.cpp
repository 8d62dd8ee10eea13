/*
 * Pins down the exact results of the byte, clock, random, hex, hash, UTF-8, JSON and sharded map
 * helpers, for refused input as much as for accepted input. The tests share no fixture or state,
 * so they can run in any order. Where a helper has many edge cases, a local table pairs each input
 * with its expected result and one loop runs them all; a new case is a new row. Error texts and
 * positions are compared literally, so rewording a message in the helpers fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/fatal.hpp"
#include "util/hash.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/sharded_map.hpp"
#include "util/utf8.hpp"

using namespace kiv;

TEST(Bytes, CopiesShareStorageAndSlicesShareToo) {
    Bytes a = Bytes::copy_from(std::string_view("hello world"));
    Bytes b = a;
    EXPECT_TRUE(a.same_storage(b));
    EXPECT_EQ(a.data(), b.data());
    // The count is of owners of the storage, so a and b make 2; it has to be read before the slice
    // below adds another.
    EXPECT_EQ(a.use_count(), 2);
    Bytes s = a.slice(6, 5);
    EXPECT_EQ(s.view(), "world");
    EXPECT_TRUE(s.same_storage(a));
    // The text is 11 bytes long: a start of 20 lies past the end and gives an empty slice, while a
    // length of 100 from offset 6 is cut to the 5 bytes that remain.
    EXPECT_EQ(a.slice(20).size(), 0u);  // clamped, no crash
    EXPECT_EQ(a.slice(6, 100).view(), "world");
    // Equality goes by content, since these two buffers were made separately.
    EXPECT_EQ(Bytes::from_vector({1, 2, 3}), Bytes::copy_from(std::string_view("\x01\x02\x03")));
    EXPECT_TRUE(Bytes().empty());
}

TEST(Clock, MonotonicAndWallClocksAgree) {
    // Two reads may fall on the same tick, hence less-or-equal rather than strictly less.
    auto a = clock::mono_ns();
    auto b = clock::mono_ns();
    EXPECT_LE(a, b);
    auto ns = clock::unix_ns();
    auto s = clock::unix_secs();
    EXPECT_GT(s, 1'700'000'000u);
    // The clocks are read one after another and the division drops the fraction, so a second
    // boundary between the reads makes the values differ by 1; the tolerance of 2 absorbs that.
    EXPECT_NEAR(static_cast<double>(ns / 1'000'000'000u), static_cast<double>(s), 2.0);
    EXPECT_NEAR(static_cast<double>(clock::unix_us() / 1'000'000u), static_cast<double>(s), 2.0);
}

TEST(Random, FillsAndDiffers) {
    std::uint8_t a[32]{}, b[32]{};
    ASSERT_TRUE(random::fill(a));
    ASSERT_TRUE(random::fill(b));
    EXPECT_NE(std::memcmp(a, b, 32), 0);
    // Filling nothing counts as success, so callers need no special case for an empty span.
    EXPECT_TRUE(random::fill(std::span<std::uint8_t>()));
}

// EXPECT_DEATH runs the call in a child process and matches its stderr; the ^ demands that the
// line starts the output. GoogleTest runs suites whose names end in DeathTest before the others.
TEST(RandomDeathTest, FatalLineFormat) {
    EXPECT_DEATH(kiv::fatal("random source failed while x"), "^FATAL: random source failed while x\n");
}

TEST(Hex, RoundTripAndRefusals) {
    std::vector<std::uint8_t> v{0x00, 0xab, 0xff, 0x10};
    EXPECT_EQ(hex::encode(v), "00abff10");
    // Decoding takes either letter case, though encoding writes lower case only.
    EXPECT_EQ(hex::decode("00ABff10"), v);
    EXPECT_FALSE(hex::decode("abc"));
    EXPECT_FALSE(hex::decode("zz"));
    std::uint8_t out[2];
    // Three bytes of hex do not fit the two-byte output, so the call is refused rather than cut
    // short.
    EXPECT_FALSE(hex::decode_into("0011aa", out));
}

TEST(Hash, Xxh3KnownValues) {
    // Published XXH3-64 values with seed 0.
    EXPECT_EQ(hash::xxh3_64(std::string_view("")), 0x2D06800538D394C2ull);
    EXPECT_EQ(hash::xxh3_64(std::string_view("a")), 0xE6C632B61E964E1Full);
}

// k0 and k1 are the key bytes read as little-endian words: bytes 00..07 become 0x0706050403020100.
TEST(Hash, SipHashRoundStructure) {
    // Key 00..0f, message 00..len-1: the published SipHash-2-4 vectors check the shared round code.
    const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
    std::uint8_t msg[16];
    for (int i = 0; i < 16; ++i) msg[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(hash::siphash_cd(2, 4, k0, k1, msg, 0), 0x726fdb47dd0e0e31ull);
    // Fifteen bytes are one whole 8-byte word and a 7-byte tail, so both the word loop and the
    // tail handling are covered; length 0 above covers the final block alone.
    EXPECT_EQ(hash::siphash_cd(2, 4, k0, k1, msg, 15), 0xa129ca6149be45e5ull);
    EXPECT_EQ(hash::siphash13(k0, k1, msg, 15), hash::siphash_cd(1, 3, k0, k1, msg, 15));
    // Guards against the round counts being ignored, which the equality above could not show.
    EXPECT_NE(hash::siphash13(k0, k1, msg, 15), hash::siphash_cd(2, 4, k0, k1, msg, 15));
}

TEST(Utf8, Validation) {
    EXPECT_TRUE(utf8::valid("h\xc3\xa9llo"));
    EXPECT_FALSE(utf8::valid("\xc3"));
    EXPECT_FALSE(utf8::valid("\xff"));
    EXPECT_TRUE(utf8::valid(""));
}

TEST(Utf8, LossyReplacesEachBadByte) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8::lossy("plain h\xc3\xa9"), "plain h\xc3\xa9");
    // The literal is split because a hex escape takes every hex digit that follows, and b is one.
    EXPECT_EQ(utf8::lossy("a\xff" "b"), "a" + r + "b");
    EXPECT_EQ(utf8::lossy("\xc3"), r);                      // truncated sequence at the end
    // Two bad bytes give two replacements here, although first_error reports the same bytes as a
    // single bad sequence of length 2.
    EXPECT_EQ(utf8::lossy("\xe2\x82x"), r + r + "x");       // broken three-byte sequence
    EXPECT_EQ(utf8::lossy("\xf0\x9f\x98\x80!"), "\xf0\x9f\x98\x80!");
}

// Malformed input yields U+FFFD with a length of 1, so a caller that advances by the length still
// moves forward and tries the next byte.
TEST(Utf8, ScalarAtAndEncodeRoundTrip) {
    struct Case {
        std::string_view text;
        char32_t scalar;
        std::size_t len;
    };
    const Case cases[] = {
        {"a", U'a', 1},
        {"\xc3\xa9x", U'\u00e9', 2},
        {"\xe2\x82\xac", U'\u20ac', 3},
        {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
        {"\xff", U'\uFFFD', 1},
        {"\xc3", U'\uFFFD', 1},          // truncated
        {"\xc0\xaf", U'\uFFFD', 1},      // overlong '/'
        {"\xed\xa0\x80", U'\uFFFD', 1},  // surrogate
    };
    for (const auto& c : cases) {
        std::size_t len = 0;
        EXPECT_EQ(utf8::scalar_at(c.text, 0, &len), c.scalar) << c.text;
        EXPECT_EQ(len, c.len) << c.text;
        // A replacement does not round-trip: it encodes to three bytes, not to the bad byte it
        // stood for.
        if (c.scalar != U'\uFFFD') {
            EXPECT_EQ(utf8::encode(c.scalar), c.text.substr(0, c.len));
        }
    }
    // Surrogates and values above U+10FFFF have no UTF-8 form, so encode writes the replacement
    // character instead.
    EXPECT_EQ(utf8::encode(0xD800), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8::encode(0x110000), "\xEF\xBF\xBD");
}

// The first field is the offset where valid text ends, the second the length of the bad sequence.
// No length means the input stopped where more bytes could still have completed it; no error at
// all means the text is valid.
TEST(Utf8, FirstErrorNamesTheBadSequence) {
    using E = utf8::Utf8Error;
    struct Case {
        std::string text;
        std::optional<E> want;
    };
    // A bad sequence covers only the bytes that could begin a valid character. In f0 9f 98 x the
    // first three could, so its length is 3; in e0 80 80 the second byte is already out of range
    // after e0, so its length is 1.
    const Case cases[] = {
        {"plain h\xc3\xa9", std::nullopt},
        {"ab\xff", E{2, 1}},                   // never a lead byte
        {"\xc0\xaf", E{0, 1}},                 // overlong lead
        {"a\xe2\x82x", E{1, 2}},               // third byte missing its continuation
        {"\xe0\x80\x80", E{0, 1}},             // overlong three-byte form
        {"\xed\xa0\x80", E{0, 1}},             // surrogate
        {"\xf4\x90\x80\x80", E{0, 1}},         // above U+10FFFF
        {"\xf0\x9f\x98x", E{0, 3}},
        {"ok\xc3", E{2, std::nullopt}},         // ends inside a sequence
        {"\xf0\x9f\x98", E{0, std::nullopt}},
        {"\xe2\x82\xac\x80", E{3, 1}},         // stray continuation after a good one
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::first_error(c.text), c.want) << c.text;
}

TEST(Json, DepthLimit) {
    // nest(3) gives [[[]]], so n is exactly the nesting depth, and 128 against 129 tests both
    // sides of the limit.
    auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(json::parse(nest(128)).has_value());
    auto deep = json::parse(nest(129));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "recursion limit exceeded");
    EXPECT_FALSE(json::parse(nest(100000)).has_value());  // no stack overflow
    EXPECT_FALSE(json::parse("{").has_value());
    // Each array adds a level, the empty innermost one included; a bare number has depth 0.
    EXPECT_EQ(json::depth(json::parse(nest(5)).value()), 5u);
    EXPECT_EQ(json::depth(json::Json(3)), 0u);
}

TEST(Json, EveryByteCountsANulIsNotTheEnd) {
    using namespace std::string_literals;
    // The text must be a std::string built with the s suffix: a plain C string would end at the
    // NUL and hide the bytes after it.
    struct Case {
        std::string text;
        const char* where;  // position named in the refusal, or nullptr for any refusal
    };
    const Case cases[] = {
        {"{\"a\":1}\0{\"b\":2}"s, " at line 1 column 8"},
        {"1\0"s, " at line 1 column 2"},
        {"[1] \n \0junk"s, " at line 2 column 2"},
        {"\0"s, nullptr},
        {"[1,\0 2]"s, nullptr},
        {"\"a\0b\""s, nullptr},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        if (c.where) {
            EXPECT_EQ(v.error(), std::string(json::kNulAfterValue) + c.where);
        }
    }
    // An escaped NUL is an ordinary character of a string.
    EXPECT_EQ(json::parse(R"(["a\u0000b"])").value()[0].get<std::string>(), "a\0b"s);
}

// The reader's faults in the system's words with their position, never the JSON library's
// internal prefix.
TEST(Json, ReaderFaultTexts) {
    struct Case {
        const char* text;
        const char* want;
    };
    // When input runs out, the column is one past the last byte: [1, 2 has 5 bytes and reports
    // column 6. Trailing characters are reported at the first one that is not white space. The
    // overflow text carries no position.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"[1, 2", "EOF while parsing a value at line 1 column 6"},
        {"{\"a\": 1} x", "trailing characters at line 1 column 10"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1,\n]", "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 2 column 1"},
        {"tru", "syntax error while parsing value - invalid literal; last read: 'tru' at line 1 column 4"},
        {"1e999", "number overflow parsing '1e999'"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error(), c.want) << c.text;
    }
    // The string is not valid UTF-8, so dumping must return an error, again without the library's
    // prefix.
    auto bad_utf8 = json::dump_compact(json::Json("\xff"));
    ASSERT_FALSE(bad_utf8.has_value());
    EXPECT_EQ(bad_utf8.error().find("[json.exception"), std::string::npos) << bad_utf8.error();
}

// An integer never equals a float of the same value, even deep inside an array, while the order of
// object keys does not matter.
TEST(Json, ExactEquality) {
    struct Case { const char* a; const char* b; bool eq; };
    const Case cases[] = {
        {"1", "1.0", false}, {"1", "1", true}, {"-1", "-1", true}, {"1.5", "1.5", true},
        {"{\"a\":[1,2]}", "{\"a\":[1,2]}", true}, {"{\"a\":[1,2]}", "{\"a\":[1,2.0]}", false},
        {"\"x\"", "\"x\"", true}, {"null", "false", false}, {"{}", "[]", false},
        {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", true},
    };
    for (const auto& c : cases) {
        auto a = json::parse(c.a).value();
        auto b = json::parse(c.b).value();
        EXPECT_EQ(json::exact_equal(a, b), c.eq) << c.a << " vs " << c.b;
    }
    // signed vs unsigned representation of the same number
    EXPECT_TRUE(json::exact_equal(json::Json(std::int64_t{5}), json::Json(std::uint64_t{5})));
    EXPECT_FALSE(json::exact_equal(json::Json(std::int64_t{-5}), json::Json(std::uint64_t{5})));
}

// Keys are sorted at every level, but array elements keep their order.
TEST(Json, CompactSortedOutput) {
    auto v = json::parse(R"({ "b": 1, "a": {"d": [1, 2], "c": null} })").value();
    EXPECT_EQ(json::dump_compact(v).value(), R"({"a":{"c":null,"d":[1,2]},"b":1})");
    EXPECT_FALSE(json::dump_compact(json::Json(std::string("\xff"))).has_value());
}

TEST(ShardedMap, ConcurrentInsertIterateErase) {
    ShardedMap<int, int> m;
    std::vector<std::thread> ts;
    // Each thread gets its own range of 1,000 keys, so no insert collides with another. t is
    // captured by value because the loop goes on changing it while the threads run.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) m.insert(t * 1000 + i, i);
        });
    std::thread eraser([&] {
        for (int r = 0; r < 20; ++r) m.erase_if([](int, int v) { return v % 2 == 1; });
    });
    for (auto& t : ts) t.join();
    eraser.join();
    // The eraser may finish before the last inserts, so odd values can remain; this pass, after
    // all threads have joined, makes the count exact: 4 threads times 500 even values is 2,000.
    m.erase_if([](int, int v) { return v % 2 == 1; });
    EXPECT_EQ(m.size(), 2000u);
    EXPECT_EQ(m.get(2), 2);
    EXPECT_FALSE(m.get(3));
    EXPECT_TRUE(m.update(2, [](int& v) { v = 7; }));
    EXPECT_EQ(m.get(2), 7);
    // A refused insert leaves the stored value alone, which is why the erase below returns 7 and
    // not 9.
    EXPECT_FALSE(m.try_insert(2, 9));
    EXPECT_EQ(m.erase(2), 7);
}
