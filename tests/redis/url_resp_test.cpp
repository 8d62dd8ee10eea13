#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter/redis/resp.hpp"
#include "adapter/redis/url.hpp"

using namespace kiv::redis;

TEST(RedisUrl, AcceptedForms) {
    struct Case {
        const char* url;
        bool is_unix;
        const char* host_or_path;
        std::uint16_t port;
        std::int64_t db;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"redis://localhost", false, "localhost", 6379, 0, "", ""},
        {"redis://127.0.0.1:7000/3", false, "127.0.0.1", 7000, 3, "", ""},
        {"valkey://h:1/", false, "h", 1, 0, "", ""},
        {"REDIS://h", false, "h", 6379, 0, "", ""},
        {"redis://:s3cret@h", false, "h", 6379, 0, "", "s3cret"},
        {"redis://alice:p%40ss%3Aw@h:6380/2?protocol=resp2&x=y", false, "h", 6380, 2, "alice", "p@ss:w"},
        {"redis://[::1]:6390", false, "::1", 6390, 0, "", ""},
        {"unix:///tmp/r.sock", true, "/tmp/r.sock", 6379, 0, "", ""},
        {"unix:/tmp/r.sock?db=4&user=u&pass=pw", true, "/tmp/r.sock", 6379, 4, "u", "pw"},
        {"redis+unix:///var/run/a%20b.sock", true, "/var/run/a b.sock", 6379, 0, "", ""},
        {"valkey+unix:///s?password=x", true, "/s", 6379, 0, "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = parse_url(c.url);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->is_unix, c.is_unix);
        EXPECT_EQ(c.is_unix ? r->path : r->host, c.host_or_path);
        if (!c.is_unix) {
            EXPECT_EQ(r->port, c.port);
        }
        EXPECT_EQ(r->db, c.db);
        EXPECT_EQ(r->user, c.user);
        EXPECT_EQ(r->password.expose(), c.password);
    }
}

TEST(RedisUrl, RefusedFormsGiveExactTexts) {
    struct Case {
        const char* url;
        std::string_view text;
    };
    const Case cases[] = {
        {"rediss://h:6379", kTlsNotEnabled},
        {"valkeys://h", kTlsNotEnabled},
        {"http://h", kNotRedisUrl},
        {"localhost:6379", kNotRedisUrl},
        {"", kUrlDidNotParse},
        {"not a url", kUrlDidNotParse},
        {"redis:h", kUrlDidNotParse},
        {"redis://h:99999", kUrlDidNotParse},
        {"redis://h:abc", kUrlDidNotParse},
        {"redis://[::1", kUrlDidNotParse},
        {"redis://:p%zz@h", kUrlDidNotParse},
        {"://h", kUrlDidNotParse},
        {"redis://h/x", "Invalid database number"},
        {"redis://", "Missing hostname in Redis URL"},
        {"unix://", "Missing socket path in Redis URL"},
        {"redis://h?protocol=resp3", "RESP3 is not supported by this client"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = parse_url(c.url);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidConfig);
        EXPECT_EQ(r.error().display(), c.text);
    }
}

TEST(RedisUrl, PasswordNeverInDebugFormOrErrors) {
    auto r = parse_url("redis://bob:hunter2@db.local:6390/1");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->debug_string(), "redis://bob:***@db.local:6390/1");
    auto u = parse_url("unix:///s?pass=hunter2");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->debug_string(), "unix://:***@/s?db=0");
    auto bad = parse_url("redis://bob:hunter2@db.local:6390/x");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display().find("hunter2"), std::string::npos);
}

namespace {

// Feeds the bytes and takes out every reply they complete.
void feed_and_take(ReplyReader& r, Replies& got, std::string_view bytes) {
    ASSERT_TRUE(r.feed(bytes.data(), bytes.size()));
    for (;;) {
        auto n = r.next(got.arena());
        ASSERT_TRUE(n.has_value()) << n.error().display();
        if (*n == nullptr) return;
        got.add(*n);
    }
}

}  // namespace

TEST(Resp, CommandsAreArraysOfBulkStrings) {
    std::string out;
    CommandWriter w(out);
    w.command(std::string_view("XADD"), std::string_view("k"), std::uint64_t{1000}, std::string_view(""));
    EXPECT_EQ(out, "*4\r\n$4\r\nXADD\r\n$1\r\nk\r\n$4\r\n1000\r\n$0\r\n\r\n");
    out.clear();
    w.command(std::string_view("SET"), std::string_view("a\r\nb"));  // binary-safe, never inline text
    EXPECT_EQ(out, "*2\r\n$3\r\nSET\r\n$4\r\na\r\nb\r\n");
}

TEST(Resp, ReadsNestedRepliesAcrossSplitFeeds) {
    ReplyReader r;
    const std::string wire = "+OK\r\n-ERR bad\r\n:42\r\n$-1\r\n*2\r\n$3\r\nabc\r\n*1\r\n:7\r\n$0\r\n\r\n";
    Replies got;
    for (char c : wire) {  // one byte at a time: every reply boundary is split
        feed_and_take(r, got, std::string_view(&c, 1));
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].type, ReplyType::Status);
    EXPECT_EQ(got[0].str, "OK");
    EXPECT_TRUE(got[1].is_error());
    EXPECT_EQ(got[1].str, "ERR bad");
    EXPECT_EQ(got[2].integer, 42);
    EXPECT_EQ(got[3].type, ReplyType::Nil);
    ASSERT_TRUE(got[4].is_array());
    ASSERT_EQ(got[4].elements.size(), 2u);
    EXPECT_EQ(got[4].elements[0].str, "abc");
    EXPECT_EQ(got[4].elements[1].elements[0].integer, 7);
    EXPECT_EQ(got[5].type, ReplyType::String);
    EXPECT_EQ(got[5].str, "");
    EXPECT_EQ(r.buffered(), 0u);
}

TEST(Resp, HostileRepliesFailWithoutHugeAllocations) {
    ReplyReader::Limits lim;
    lim.max_array_elements = 100;
    lim.max_nodes = 50;
    lim.max_buffered = 1000;
    struct Case {
        std::string wire;
        const char* why;
    };
    const Case cases[] = {
        {"*2147483647\r\n", "array count above the limit"},
        {"*10\r\n*40\r\n*40\r\n", "more nodes than allowed, counted as arrays are sized"},
        {"!oops\r\n", "unknown type byte"},
        {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", "nesting deeper than the reader allows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ReplyReader r(lim);
        ASSERT_TRUE(r.feed(c.wire.data(), c.wire.size()));
        ReplyArena arena;
        auto n = r.next(arena);
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error().kind, ErrorKind::Protocol);
    }
    // A bulk length that promises more than the buffer bound is refused as bytes arrive.
    ReplyReader r(lim);
    std::string head = "$1000000000\r\n";
    ASSERT_TRUE(r.feed(head.data(), head.size()));
    ReplyArena arena;
    ASSERT_TRUE(r.next(arena).has_value());
    std::string chunk(600, 'x');
    ASSERT_TRUE(r.feed(chunk.data(), chunk.size()));
    EXPECT_FALSE(r.feed(chunk.data(), chunk.size()).has_value());
}

TEST(Resp, ArrayHeadersAloneAllocateNothing) {
    // Within the limits, but no element has arrived yet: slots are not taken on the header's word.
    for (const std::string wire : {"*1801009\r\n", "*1400000\r\n*1400000\r\n*1390000\r\n", "*2\r\n:1\r\n*2097152\r\n"}) {
        SCOPED_TRACE(wire);
        ReplyReader r;
        ASSERT_TRUE(r.feed(wire.data(), wire.size()));
        ReplyArena arena;
        auto n = r.next(arena);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, nullptr);
        EXPECT_LT(arena.nodes_held(), 1024u);
    }
}

TEST(Resp, LargeArraysGrowAsElementsArrive) {
    // 5000 elements, every seventh a nested pair, fed in uneven pieces: slots grow past several
    // doublings while nested arrays are open and their parent moves.
    constexpr int kCount = 5000;
    std::string wire = "*" + std::to_string(kCount) + "\r\n";
    for (int i = 0; i < kCount; ++i) {
        if (i % 7 == 0)
            wire += "*2\r\n:" + std::to_string(i) + "\r\n$1\r\ns\r\n";
        else
            wire += ":" + std::to_string(i) + "\r\n";
    }
    wire += "+OK\r\n";
    ReplyReader r;
    Replies got;
    for (std::size_t at = 0; at < wire.size(); at += 997) {
        feed_and_take(r, got, std::string_view(wire).substr(at, 997));
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(got.size(), 2u);
    const Reply& top = got[0];
    ASSERT_TRUE(top.is_array());
    ASSERT_EQ(top.elements.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        const Reply& e = top.elements[static_cast<std::size_t>(i)];
        if (i % 7 == 0) {
            ASSERT_TRUE(e.is_array()) << i;
            ASSERT_EQ(e.elements.size(), 2u) << i;
            EXPECT_EQ(e.elements[0].integer, i);
            EXPECT_EQ(e.elements[1].str, "s");
        } else {
            ASSERT_EQ(e.type, ReplyType::Integer) << i;
            EXPECT_EQ(e.integer, i);
        }
    }
    EXPECT_EQ(got[1].str, "OK");
}

TEST(Resp, SharedTextsAreTheArenasOwnBytesAndOutliveIt) {
    // Enough texts to fill several blocks, so that texts are found in every block, not only the last.
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) texts.push_back(std::string(static_cast<std::size_t>(50 + i % 97), static_cast<char>('a' + i % 26)));
    auto arena = std::make_unique<ReplyArena>();
    std::vector<std::string_view> held;
    for (const auto& t : texts) held.push_back(arena->bytes(t.data(), t.size()));

    std::vector<kiv::Bytes> shared;
    for (std::size_t i = 0; i < held.size(); ++i) {
        // In reverse too, so the search does not depend on the order texts are shared in.
        const std::string_view v = held[i % 2 == 0 ? i : held.size() - i];
        kiv::Bytes b = arena->share(v);
        ASSERT_EQ(b.size(), v.size()) << i;
        EXPECT_EQ(static_cast<const void*>(b.data()), static_cast<const void*>(v.data())) << i;  // no copy
        shared.push_back(std::move(b));
    }
    kiv::Bytes middle = arena->share(held[7].substr(3, 10));
    EXPECT_EQ(middle.view(), held[7].substr(3, 10));

    const std::string foreign = "not the arena's";
    struct Case {
        const char* what;
        std::string_view text;
    };
    const Case refused[] = {
        {"foreign", foreign},
        {"empty", std::string_view()},
        {"past its block", std::string_view(held[0].data(), std::size_t{1} << 24)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(arena->share(c.text).empty());
    }

    arena.reset();  // the shared bytes keep their blocks
    for (std::size_t i = 0; i < shared.size(); ++i) {
        const std::string& want = texts[i % 2 == 0 ? i : texts.size() - i];
        EXPECT_EQ(shared[i].view(), want) << i;
    }
    EXPECT_EQ(middle.view(), texts[7].substr(3, 10));
}
