// Checks of the C entries that need their internals: poll rendering, output helpers, the kiv
// section reader, and the guards against blocking calls from inside a runtime.
#include <gtest/gtest.h>

#include "transport/adapter_config.hpp"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ffi/bus_config.hpp"
#include "ffi/common.hpp"
#include "ffi/mesh_runtime.hpp"
#include "ffi/poll_text.hpp"
#include "kiv.h"
#include "runtime/runtime.hpp"

namespace kiv::ffi {
namespace {

// All events share one id, so only the payload can tell them apart in the rendered text.
StoredEvent event(std::string_view raw) {
    StoredEvent e;
    e.id = "1-0";
    e.raw = Bytes::copy_from(raw);
    return e;
}

// Of the six events, five are rendered, because the one that is not valid text is left out. The
// parse errors count the payloads that could not be rendered as JSON, whether or not they were
// kept: "abc", the two stray bytes, the deep nesting and the empty payload make 4.
TEST(PollText, RendersEachPayloadByWhatItIs) {
    // 200 nested arrays are well-formed JSON, so it is only the depth that sends this payload down
    // the string path.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::vector<StoredEvent> events = {
        event(R"({ "b" : 1,  "a" : [1.5, "x"] })"),  // written back compactly, keys ascending
        event("abc"),                                // not JSON: a string
        event("\xff\xfe"),                           // not text either: left out
        event(deep),                                 // too deep to render as JSON: a string
        event(""),                                   // empty: an empty string
        event("12"),
    };
    auto text = render_poll_response(events, true, std::string("Y3Vyc29y"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"count":5,"events":[{"a":[1.5,"x"],"b":1},"abc",")" + deep +
                         R"(","",12],"has_more":true,"next_id":"Y3Vyc29y","parse_errors":4})");
}

// The fallback returns no events and repeats the cursor of the request, so a caller can poll again
// from the same place. Without a cursor next_id is null. has_more stays true even when the number
// of dropped events is 0.
TEST(PollText, FallbackKeepsTheRequestCursor) {
    EXPECT_EQ(render_poll_fallback(3, std::nullopt),
              R"({"buffer_too_small":true,"count":0,"events":[],"events_dropped":3,"has_more":true,)"
              R"("next_id":null,"parse_errors":0})");
    EXPECT_EQ(render_poll_fallback(0, std::string("abc")),
              R"({"buffer_too_small":true,"count":0,"events":[],"events_dropped":0,"has_more":true,)"
              R"("next_id":"abc","parse_errors":0})");
    // Pins the length of the constant fallback text, so an edit that changes its size shows up
    // here.
    EXPECT_EQ(kFixedFallback.size(), 95u);
}

TEST(Outputs, TextAndBytes) {
    // Deliberately odd starting values, never dereferenced, make it visible whether a failed call
    // touched its outputs.
    char* out = reinterpret_cast<char*>(0x1);
    std::size_t len = 7;
    // A zero byte inside the text would cut a C string short, so the call is refused. The explicit
    // length of 3 is needed, since a view built from the bare literal would stop after "a".
    EXPECT_EQ(write_string_out(std::string_view("a\0b", 3), &out, &len), KIV_ERR_INTERNAL);
    EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(len, 7u);
    ASSERT_EQ(write_string_out("hello", &out, &len), KIV_OK);
    EXPECT_STREQ(out, "hello");
    // The length excludes the terminating zero.
    EXPECT_EQ(len, 5u);
    kiv_free_string(out);

    std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(0x1);
    // A zero length succeeds with a null pointer, so the earlier pointer value must be replaced
    // and there is nothing to free.
    ASSERT_TRUE(alloc_bytes("x", 0, &bytes, &len));
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(len, 0u);
    ASSERT_TRUE(alloc_bytes("xyz", 3, &bytes, &len));
    EXPECT_EQ(std::memcmp(bytes, "xyz", 3), 0);
    // The buffer is released together with the length it was allocated with.
    kiv_free_bytes(bytes, len);
}

// Only numeric addresses with a port from 0 to 65535 pass. Host names are refused, IPv6 needs its
// brackets and IPv4 must not have them. A sign in front of the port is refused too.
TEST(BusConfig, SocketAddresses) {
    for (const char* good : {"127.0.0.1:0", "0.0.0.0:65535", "[::1]:9000", "[fe80::1]:1"})
        EXPECT_TRUE(is_socket_address(good)) << good;
    for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "localhost:80", "::1:80", "[::1]80",
                            "[::1]:", "1.2.3:4", "127.0.0.1:+1", "[127.0.0.1]:5"})
        EXPECT_FALSE(is_socket_address(bad)) << bad;
}

// The point-to-point section is read and checked in full, and selects the transport.
TEST(BusConfig, KivSection) {
    // 64 hex digits stand for 32 bytes, each 0xaa. One refused row below drops two digits to get a
    // key that is a byte short.
    const std::string key(64, 'a');
    // With no role given, the section describes the initiator, which must know the peer's public
    // key. The responder below supplies its own key pair instead. Refused rows cut off the closing
    // brace of this text to append one more key, so each differs from an accepted section in a
    // single setting.
    const std::string initiator = R"({"bind_addr":"127.0.0.1:0","peer_addr":"[::1]:7000","psk":")" + key +
                                  R"(","peer_public_key":")" + key + R"("})";
    const std::string responder = R"({"bind_addr":"127.0.0.1:0","peer_addr":"127.0.0.1:1","psk":")" + key +
                                  R"(","role":"responder","secret_key":")" + key + R"(","public_key":")" + key +
                                  R"(","heartbeat_interval_ms":20,"reliability":"full"})";
    struct Case {
        std::string section;
        bool ok;
    } cases[] = {
        {initiator, true},
        {responder, true},
        {R"({})", false},
        {R"(null)", false},
        {R"({"bind_addr":"127.0.0.1:0"})", false},
        {initiator.substr(0, initiator.size() - 1) + R"(,"role":"Responder"})", false},
        {initiator.substr(0, initiator.size() - 1) + R"(,"heartbeat_interval_ms":0})", false},
        {initiator.substr(0, initiator.size() - 1) + R"(,"session_timeout_ms":0})", false},
        {R"({"bind_addr":"127.0.0.1:0","peer_addr":"[::1]:7000","psk":")" + key.substr(2) +
             R"(","peer_public_key":")" + key + R"("})",
         false},
        {R"({"bind_addr":"host:1","peer_addr":"[::1]:7000","psk":")" + key + R"(","peer_public_key":")" + key +
             R"("})",
         false},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse(R"({"kiv":)" + c.section + "}");
        ASSERT_TRUE(parsed) << c.section;
        auto settings = read_bus_settings(*parsed);
        EXPECT_EQ(settings.has_value(), c.ok) << c.section;
        if (settings) {
            ASSERT_TRUE(settings->kiv);
            // Accepted sections are followed through the builder to the finished adapter
            // configuration, which shows that the settings are usable and not merely readable.
            auto builder = to_builder(*settings);
            ASSERT_TRUE(builder) << c.section;
            auto config = builder->build();
            ASSERT_TRUE(config) << c.section;
            const transport::KivAdapterConfig* kc = config->adapter.kiv_config();
            ASSERT_NE(kc, nullptr) << c.section;
            // No section sets the handshake values or the shard count, so these three are
            // defaults.
            EXPECT_EQ(kc->handshake_timeout, std::chrono::seconds(5));
            EXPECT_EQ(kc->handshake_retries, 3u);
            EXPECT_EQ(kc->num_shards, 1);
            EXPECT_EQ(kc->role == transport::KivRole::Responder, settings->kiv->responder);
            EXPECT_EQ(kc->static_keypair.has_value(), settings->kiv->responder);
            // Written as an inequality of two booleans: the peer's key must be present exactly
            // when the side is not the responder.
            EXPECT_NE(kc->peer_static_pubkey.has_value(), settings->kiv->responder);
        }
        // The secrets are wiped from the parsed text once read.
        if (c.ok) {
            // Reading therefore changes the parsed document, and a later reader of the same object
            // would not find the key.
            EXPECT_NE(parsed->at("kiv").at("psk").get<std::string>(), key);
        }
    }
    // Parsed afresh, since the loop consumed its own copies.
    auto parsed = json::parse(R"({"kiv":)" + responder + "}");
    auto settings = read_bus_settings(*parsed);
    ASSERT_TRUE(settings && settings->kiv);
    EXPECT_TRUE(settings->kiv->responder);
    EXPECT_EQ(settings->kiv->heartbeat_interval_ms, 20u);
    // The session timeout is absent from the text, so this is its default, unlike the interval of
    // 20 above.
    EXPECT_EQ(settings->kiv->session_timeout_ms, 30000u);
    EXPECT_EQ(settings->kiv->reliability, KivSection::Reliability::Full);
    EXPECT_EQ(settings->kiv->secret_key.data()[0], 0xaa);
}

// Runs `f` on a worker thread of a library runtime and returns its result.
template <class F>
auto on_runtime_thread(F f) {
    // A single worker is enough, since one coroutine is run. The runtime is local and outlives the
    // blocking call that uses it.
    auto made = rt::Runtime::create("ffi-test", 1);
    EXPECT_TRUE(made);
    auto& runtime = **made;
    // The callable is a parameter of the coroutine rather than a lambda capture, so it is kept in
    // the coroutine's own frame.
    return runtime.block_on([](F f) -> rt::Task<decltype(f())> { co_return f(); }(std::move(f)));
}

// A blocking entry called from a runtime thread must return its own error code instead of waiting
// there. Ingesting one event is accepted from the same thread, so the guard does not cover the
// whole bus interface.
TEST(Guards, BlockingBusEntriesRefuseRuntimeThreads) {
    KivBusHandle* bus = kiv_init(R"({"num_shards":1,"ring_buffer_capacity":1024})");
    ASSERT_NE(bus, nullptr);
    // The codes are gathered on the worker and compared afterwards on the test thread. kiv_init
    // has no code to return, so a null handle is recorded as 1.
    const auto codes = on_runtime_thread([bus] {
        char buf[512];
        KivPollResult r;
        return std::vector<std::int64_t>{kiv_flush(bus), kiv_poll(bus, nullptr, buf, sizeof buf),
                                         kiv_poll_ex(bus, 1, nullptr, &r), kiv_shutdown(bus),
                                         kiv_init(nullptr) == nullptr ? 1 : 0,
                                         kiv_ingest_raw(bus, reinterpret_cast<const std::uint8_t*>("1"), 1)};
    });
    EXPECT_EQ(codes, (std::vector<std::int64_t>{KIV_ERR_INTERNAL, KIV_ERR_POLL, KIV_ERR_POLL, KIV_ERR_INTERNAL, 1,
                                                KIV_OK}));
    // The refused shutdown left the handle open.
    EXPECT_EQ(kiv_flush(bus), KIV_OK);
    // The same handle shuts down normally from a host thread.
    EXPECT_EQ(kiv_shutdown(bus), KIV_OK);
}

// Four threads ask for the shared runtime at about the same time. Equal addresses show that they
// all got one instance, and the sum of 4 shows that each thread's task completed.
TEST(MeshRuntime, BuiltOnceAndRunsFromHostThreads) {
    std::vector<std::thread> threads;
    std::atomic<rt::Runtime*> seen[4] = {};
    std::atomic<int> results{0};
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&, i] {
            seen[i] = &mesh_runtime();
            results += block_on([]() -> rt::Task<int> { co_return 1; }());
        });
    }
    // All threads must have finished before their results are read, and a joinable thread must not
    // be destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(results.load(), 4);
    for (auto& s : seen) EXPECT_EQ(s.load(), seen[0].load());
}

TEST(MeshRuntimeDeathTest, CallFromInsideARuntimeAborts) {
    // This style runs the test again in a fresh process up to the death statement instead of
    // continuing from a plain fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The abort happens in the child process, so the test itself goes on. The pattern is anchored,
    // so the message must be the first thing on standard error.
    EXPECT_DEATH(on_runtime_thread([] { return block_on([]() -> rt::Task<int> { co_return 1; }()); }),
                 "^FATAL: a mesh call of the C interface was made from inside an asynchronous runtime context; "
                 "aborting so that no runtime-in-runtime failure crosses the C boundary\n");
}

// The blocking mesh entries check their arguments first: a call from inside a runtime that fails
// a check gets its code; one that passes them all ends the process.
TEST(MeshRuntimeDeathTest, MeshEntriesCheckArgumentsBeforeTheGuard) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KivMeshHandle* mesh = nullptr;
    const std::string config = R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + std::string(64, 'a') + "\"}";
    // The node is created on a host thread and never started; it only supplies a valid handle for
    // the argument checks.
    ASSERT_EQ(kiv_mesh_new(config.c_str(), &mesh), KIV_OK);
    const auto codes = on_runtime_thread([mesh] {
        KivMeshHandle* out = nullptr;
        char* text = nullptr;
        std::size_t len = 0;
        // Each call fails exactly one step before the guard: a missing setting, text that is not
        // UTF-8, a null pointer, or an address that cannot be used. "nowhere" is reported as a
        // connection error although the key "00" is too short as well, so the address is judged
        // first.
        return std::vector<std::int64_t>{kiv_mesh_new("{}", &out), kiv_mesh_new("\xff", &out),
                                         kiv_mesh_start(nullptr), kiv_mesh_connect(mesh, "x", nullptr, 1),
                                         kiv_mesh_connect(mesh, "nowhere", "00", 1),
                                         kiv_mesh_accept(mesh, 1, nullptr, &len),
                                         kiv_mesh_send(nullptr, nullptr, nullptr, 0, mesh),
                                         kiv_mesh_recv_shard(mesh, 0, 1, &text, nullptr)};
    });
    EXPECT_EQ(codes, (std::vector<std::int64_t>{KIV_ERR_INVALID, KIV_ERR_UTF8, KIV_ERR_NULL, KIV_ERR_NULL,
                                                KIV_ERR_CONNECTION, KIV_ERR_NULL, KIV_ERR_NULL, KIV_ERR_NULL}));
    // A valid handle is the only argument, so nothing stops this call before the guard.
    EXPECT_DEATH(on_runtime_thread([mesh] { return kiv_mesh_start(mesh); }), "^FATAL: a mesh call of the C interface");
    kiv_mesh_free(mesh);
}

}  // namespace
}  // namespace kiv::ffi
