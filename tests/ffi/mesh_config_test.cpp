// The readers of the hosts' mesh settings and stream options: what each accepted text becomes,
// and which code each refused one gets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ffi/mesh_config.hpp"
#include "ffi/stream_config.hpp"
#include "kiv.h"

namespace kiv::ffi {
namespace {

// 64 hex digits, which decode to 32 bytes of 0xaa.
const std::string kPsk(64, 'a');

// The extra text goes straight after the last value, so it must be empty or begin with a comma.
std::string config(const std::string& extra) {
    return R"({"bind_addr":"127.0.0.1:7000","psk_hex":")" + kPsk + "\"" + extra + "}";
}

// Only the two required keys are given, so everything else checked here is what a host gets
// without asking for it, including no subnet, no policy and no identity seed.
TEST(MeshNewConfig, DefaultsAndFixedValues) {
    const auto s = read_mesh_new_config(config(""));
    ASSERT_TRUE(s);
    const mesh::MeshNodeConfig& c = s->config;
    EXPECT_EQ(c.bind_addr.to_string(), "127.0.0.1:7000");
    EXPECT_EQ(c.psk.data()[0], 0xaa);
    EXPECT_EQ(c.heartbeat_interval, std::chrono::seconds(5));
    EXPECT_EQ(c.session_timeout, std::chrono::seconds(30));
    EXPECT_EQ(c.capability_gc_interval, std::chrono::seconds(60));
    EXPECT_EQ(c.handshake_timeout, std::chrono::seconds(5));
    EXPECT_EQ(c.stream_idle_timeout, std::chrono::seconds(300));
    EXPECT_EQ(c.announce_min_interval, std::chrono::seconds(10));
    EXPECT_EQ(c.num_shards, 4);
    EXPECT_TRUE(c.require_signed_capabilities);
    EXPECT_TRUE(c.subnet.is_none());
    EXPECT_EQ(c.subnet_policy, nullptr);
    EXPECT_FALSE(s->identity_seed);
}

TEST(MeshNewConfig, ConvertedValues) {
    const auto s = read_mesh_new_config(config(
        R"(,"heartbeat_ms":18446744073709551615,"session_timeout_ms":250,"num_shards":0,"capability_gc_interval_ms":0,)"
        R"("require_signed_capabilities":false,"subnet":[10,0,3],"identity_seed_hex":")" + std::string(64, 'F') +
        R"(","subnet_policy":{"rules":[{"tag_prefix":"region:","level":0,"values":{"eu":1,"us":2}},["zone:",3]]})"));
    // The error code is printed on failure, since a refused text has no configuration to inspect.
    ASSERT_TRUE(s) << s.error();
    const mesh::MeshNodeConfig& c = s->config;
    // The largest millisecond count saturates instead of wrapping into a short interval.
    EXPECT_EQ(c.heartbeat_interval, mesh::Duration::max());
    EXPECT_EQ(c.session_timeout, std::chrono::milliseconds(250));
    // Zero is accepted for this interval, although a heartbeat of zero is refused.
    EXPECT_EQ(c.capability_gc_interval, mesh::Duration::zero());
    EXPECT_EQ(c.num_shards, 0);
    EXPECT_FALSE(c.require_signed_capabilities);
    // Each level fills one byte from the top: 10, 0 and 3 give 0A, 00 and 03, and the fourth
    // level, not given, stays 00.
    EXPECT_EQ(c.subnet.value(), 0x0A000300u);
    ASSERT_TRUE(s->identity_seed);
    // Upper-case hex digits are accepted, and index 31 is the last byte of the seed.
    EXPECT_EQ(s->identity_seed->data()[31], 0xff);
    ASSERT_NE(c.subnet_policy, nullptr);
    const std::string tags[] = {"zone:x", "region:us"};
    // "region:us" maps to 2 at level 0, the top byte. "zone:x" matches the rule written as an
    // array, but that rule has no value table, so level 3 stays 0.
    EXPECT_EQ(c.subnet_policy->assign(tags).value(), 0x02000000u);
}

// Nulls hold the place of settings to be left at their defaults, and values after the last one
// needed may be omitted. The subnet [7] fills only the top byte.
TEST(MeshNewConfig, ArrayFormInKeyOrder) {
    const auto s = read_mesh_new_config(R"(["[::1]:9", ")" + kPsk + R"(", 100, null, 2, null, null, [7]])");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->config.bind_addr.to_string(), "[::1]:9");
    EXPECT_EQ(s->config.heartbeat_interval, std::chrono::milliseconds(100));
    EXPECT_EQ(s->config.num_shards, 2);
    EXPECT_EQ(s->config.subnet.value(), 0x07000000u);
}

// Text of the wrong shape, type or integer range gives KIV_ERR_INVALID, and readable values that
// cannot be converted give KIV_ERR_MESH_CREATE. A subnet level of 4294967296 is the first sort and
// 256 the second. A zero heartbeat is invalid, and the last row shows that it is reported before
// the subnet level of 999.
TEST(MeshNewConfig, RefusedTexts) {
    const struct {
        std::string text;
        std::int32_t code;
    } cases[] = {
        {"[]", KIV_ERR_INVALID},
        {"[\"127.0.0.1:1\"]", KIV_ERR_INVALID},
        {"\"x\"", KIV_ERR_INVALID},
        {"[\"127.0.0.1:1\",\"" + kPsk + "\",1,1,1,1,true,null,null,null,null,false,1]", KIV_ERR_INVALID},
        {config(R"(,"num_shards":-0)"), KIV_ERR_INVALID},
        {config(R"(,"heartbeat_ms":1e3)"), KIV_ERR_INVALID},
        {config(R"(,"heartbeat_ms":18446744073709551616)"), KIV_ERR_INVALID},
        {config(R"(,"subnet":[4294967296])"), KIV_ERR_INVALID},
        {config(R"(,"subnet":[null])"), KIV_ERR_INVALID},
        {config(R"(,"subnet":[1,256])"), KIV_ERR_MESH_CREATE},
        {config(R"(,"subnet_policy":{"rules":null})"), KIV_ERR_INVALID},
        {config(R"(,"subnet_policy":{"rules":[],"rules":[]})"), KIV_ERR_INVALID},
        {config(R"(,"subnet_policy":{"rules":[{"tag_prefix":null,"level":1}]})"), KIV_ERR_INVALID},
        {config(R"(,"subnet_policy":{"rules":[{"tag_prefix":"a","level":1,"values":{"x":0}}]})"), KIV_ERR_MESH_CREATE},
        {config(R"(,"subnet_policy":{"rules":[{"tag_prefix":"a","level":1,"values":{"x":-1}}]})"), KIV_ERR_INVALID},
        {config(R"(,"identity_seed_hex":")" + std::string(62, 'a') + "\""), KIV_ERR_MESH_CREATE},
        {config(R"(,"other":{"deep":[[[[1]]]]})"), KIV_OK},
        {config(R"(,"other":)" + std::string(200, '[') + std::string(200, ']')), KIV_ERR_INVALID},
        // The conversions run in a fixed order: the address first, zero intervals after the key.
        {R"({"bind_addr":"x","psk_hex":"zz","heartbeat_ms":0})", KIV_ERR_MESH_CREATE},
        {R"({"bind_addr":"127.0.0.1:1","psk_hex":")" + kPsk + R"(","heartbeat_ms":0,"subnet":[999]})",
         KIV_ERR_INVALID},
    };
    for (const auto& c : cases) {
        const auto s = read_mesh_new_config(c.text);
        EXPECT_EQ(s ? KIV_OK : s.error(), c.code) << c.text;
    }
}

// A fairness weight of 0 is raised to 1, while a window of 0 is kept. Unlike the mesh settings, an
// array must have exactly three values. The whole text is read before the reliability name is
// judged, so "x" next to a weight of 256 is invalid, not a transport error.
TEST(StreamOpenConfig, Table) {
    const struct {
        const char* text;
        std::int32_t code;
        // In refused rows this and the two fields below are placeholders that are not compared.
        std::uint32_t window;
        std::uint8_t weight;
        bool reliable;
    } cases[] = {
        {"{}", KIV_OK, 65536, 1, false},
        {" [null,null,null]\n", KIV_OK, 65536, 1, false},
        {R"({"reliability":"reliable","window_bytes":0,"fairness_weight":0})", KIV_OK, 0, 1, true},
        {R"(["fire_and_forget",4294967295,255])", KIV_OK, 4294967295u, 255, false},
        {R"({"unknown":{"a":[1,2]},"fairness_weight":7})", KIV_OK, 65536, 7, false},
        {R"({"reliability":"Reliable"})", KIV_ERR_TRANSPORT, 0, 0, false},
        {R"({"reliability":"x","fairness_weight":256})", KIV_ERR_INVALID, 0, 0, false},
        {R"({"window_bytes":4294967296})", KIV_ERR_INVALID, 0, 0, false},
        {R"({"window_bytes":true})", KIV_ERR_INVALID, 0, 0, false},
        {R"({"reliability":1})", KIV_ERR_INVALID, 0, 0, false},
        {R"([null,null,null,null])", KIV_ERR_INVALID, 0, 0, false},
        {R"([])", KIV_ERR_INVALID, 0, 0, false},
        {R"({"window_bytes":1,"window_bytes":1})", KIV_ERR_INVALID, 0, 0, false},
        {R"({} {})", KIV_ERR_INVALID, 0, 0, false},
        {"  ", KIV_ERR_INVALID, 0, 0, false},
        {"3", KIV_ERR_INVALID, 0, 0, false},
    };
    for (const auto& c : cases) {
        const auto r = read_stream_open_config(c.text);
        // Stops before the value is used if the outcome is not the expected one.
        ASSERT_EQ(r ? KIV_OK : r.error(), c.code) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->window_bytes, c.window) << c.text;
        EXPECT_EQ(r->fairness_weight, c.weight) << c.text;
        EXPECT_EQ(r->reliable, c.reliable) << c.text;
    }
}

}  // namespace
}  // namespace kiv::ffi
