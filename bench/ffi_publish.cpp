// A 64-byte publish to four subscribers on loopback through kiv_mesh_publish (payload copied once,
// options read from JSON, the report written as JSON and released) against MeshNode::publish
// called directly from the host thread through a runtime of the same shape, in the same run. In
// both setups the subscribers join through membership requests and then stop reading, and the
// channel streams are opened unbounded beforehand, so neither side pays for receiving or waits for
// credit.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kiv.h"
#include "mesh/channel_registry.hpp"
#include "mesh/node.hpp"
#include "support/c_mesh.hpp"
#include "support/libkiv.hpp"
#include "support/mesh_join.hpp"
#include "support/rates.hpp"
#include "support/runtime.hpp"

using namespace kiv;

namespace {

// Builds a publisher with joined and subscribed peers twice, once through function pointers from
// the library and once with the C++ classes, then times one publish per iteration on each. The two
// setups live in function-local statics that main builds before the benchmarks run. They share the
// channel name, payload size and stream id, and take the same steps in the same order: join,
// register the channel, start, subscribe, shut the subscriber down, open its stream. main ends by
// printing the ratio of the two rates.
constexpr std::size_t kSubscribers = 4;
constexpr std::size_t kPayloadSize = 64;
constexpr const char* kChannel = "bench/publish";

// Derived from the channel name, so a change of kChannel moves the streams of both setups
// together.
std::uint64_t stream_id() {
    return mesh::channel_stream_id(mesh::channel_hash(kChannel));
}

struct CApi {
    // Members are initialised in declaration order, so lib has to stay above the entries that are
    // looked up in it.
    void* lib = bench::open_libkiv();
// Each member has the name of the C function it points to. The leading :: is needed to reach the
// global declaration for its type, and #name turns the same word into the symbol to look up.
#define KIV_ENTRY(name) decltype(&::name) name = bench::entry<decltype(&::name)>(lib, #name)
    KIV_ENTRY(kiv_mesh_new);
    KIV_ENTRY(kiv_mesh_node_id);
    KIV_ENTRY(kiv_mesh_public_key_hex);
    KIV_ENTRY(kiv_mesh_connect);
    KIV_ENTRY(kiv_mesh_accept);
    KIV_ENTRY(kiv_mesh_start);
    KIV_ENTRY(kiv_mesh_shutdown);
    KIV_ENTRY(kiv_mesh_open_stream);
    KIV_ENTRY(kiv_mesh_stream_free);
    KIV_ENTRY(kiv_mesh_register_channel);
    KIV_ENTRY(kiv_mesh_subscribe_channel);
    KIV_ENTRY(kiv_mesh_publish);
    KIV_ENTRY(kiv_free_string);
#undef KIV_ENTRY
    KivMeshHandle* pub = nullptr;

    // Every subscriber joins before any node starts, and the publisher has its channel registered
    // and is running before the first subscription asks for it.
    void setup() {
        std::string pub_addr;
        pub = bench::c_node(*this, pub_addr);
        std::vector<KivMeshHandle*> subs;
        for (std::size_t i = 0; i < kSubscribers; ++i) {
            std::string addr;
            subs.push_back(bench::c_node(*this, addr));
            bench::c_join(*this, subs.back(), pub, pub_addr);
        }
        // Gives {"name":"bench/publish"}. The name goes in unescaped, so kChannel must not contain
        // quotes or backslashes.
        const std::string channel = std::string(R"({"name":")") + kChannel + "\"}";
        const auto check = [](std::int32_t code, const std::string& step) {
            if (code != KIV_OK) bench::fail(step, "returned " + std::to_string(code));
        };
        check(kiv_mesh_register_channel(pub, channel.c_str()), "kiv_mesh_register_channel");
        check(kiv_mesh_start(pub), "kiv_mesh_start of the publisher");
        for (std::size_t i = 0; i < subs.size(); ++i) {
            KivMeshHandle* s = subs[i];
            const std::string who = "subscriber " + std::to_string(i);
            check(kiv_mesh_start(s), "kiv_mesh_start of " + who);
            check(kiv_mesh_subscribe_channel(s, kiv_mesh_node_id(pub), kChannel), "kiv_mesh_subscribe_channel of " + who);
            // The handle is still read for its node id after this call, so it must not be freed
            // here.
            kiv_mesh_shutdown(s);
            KivStreamHandle* stream = nullptr;
            check(kiv_mesh_open_stream(pub, kiv_mesh_node_id(s), stream_id(), R"({"window_bytes":0})", &stream),
                  "kiv_mesh_open_stream to " + who);
            kiv_mesh_stream_free(stream);
        }
    }
};

// The first call runs the whole setup and later calls return the same object. CApi holds plain
// pointers and has no destructor, so returning it by value keeps the handles usable.
CApi& c_api() {
    static CApi api = [] {
        CApi c;
        c.setup();
        return c;
    }();
    return api;
}

struct Direct {
    // runtime must be declared before pub, because node() already uses it while pub is being
    // initialised. Destruction runs the other way, so pub is released first.
    std::shared_ptr<rt::Runtime> runtime = bench::runtime("kvbenchffipub");
    std::shared_ptr<mesh::MeshNode> pub = node();
    mesh::ChannelId channel{*mesh::ChannelName::create(kChannel)};

    std::shared_ptr<mesh::MeshNode> node() {
        // Port 0 lets the system pick a free port, so five nodes can share the loopback address.
        mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
        return bench::make_node(*runtime, cfg);
    }

    Direct() {
        // The registry is filled before it is installed, and both installs come before the
        // publisher starts.
        auto registry = std::make_shared<mesh::ChannelConfigRegistry>();
        registry->insert(mesh::ChannelConfig(channel));
        pub->install_channel_configs(registry);
        pub->install_token_cache(std::make_shared<identity::TokenCache>());
        std::vector<std::shared_ptr<mesh::MeshNode>> subs;
        for (std::size_t i = 0; i < kSubscribers; ++i) {
            auto s = node();
            bench::join(*runtime, *s, *pub);
            subs.push_back(s);
        }
        bench::start(*runtime, *pub);
        for (std::size_t i = 0; i < subs.size(); ++i) {
            auto& s = subs[i];
            const std::string who = "subscriber " + std::to_string(i);
            bench::start(*runtime, *s);
            bench::must(runtime->block_on(s->send_membership_request(pub->node_id, channel.name(), mesh::MembershipOp::Subscribe)),
                        "subscribe of " + who);
            (void)runtime->block_on(s->shutdown());
            // The leading 0 matches the window_bytes of 0 on the C side; keep the two equal or the
            // publishers run under different flow control.
            bench::must(pub->open_stream(s->node_id, stream_id(), mesh::StreamConfig{0, 1, false}), "channel stream to " + who);
        }
    }
};

Direct& direct() {
    static Direct d;
    return d;
}

void BM_CPublish(benchmark::State& state) {
    auto& c = c_api();
    const std::vector<std::uint8_t> payload(kPayloadSize, 0x50);
    for (auto _ : state) {
        char* report = nullptr;
        std::size_t len = 0;
        if (c.kiv_mesh_publish(c.pub, kChannel, payload.data(), payload.size(), nullptr, &report, &len) != KIV_OK) {
            state.SkipWithError("kiv_mesh_publish failed");
            break;
        }
        benchmark::DoNotOptimize(report);
        // The report is released inside the loop, so its release is part of the measured cost.
        c.kiv_free_string(report);
    }
    // One item is one publish, not one delivery: 1000 iterations count as 1000 items although each
    // goes to four subscribers.
    state.SetItemsProcessed(state.iterations());
}
// Wall time is used because work also happens on runtime threads, which the calling thread's CPU
// time would miss. It also adds /real_time to the benchmark name, which main relies on.
BENCHMARK(BM_CPublish)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_DirectPublish(benchmark::State& state) {
    auto& d = direct();
    const std::vector<std::uint8_t> payload(kPayloadSize, 0x50);
    for (auto _ : state) {
        // The payload is copied afresh in each iteration to match the copy made on the C side, and
        // block_on holds the host thread until the publish has finished.
        auto r = d.runtime->block_on(d.pub->publish(d.channel, Bytes::copy_from(payload), mesh::PublishConfig{}));
        // A publish that reaches fewer than all four subscribers ends the run, so partial
        // deliveries never count as a rate.
        if (!r || r->delivered != kSubscribers) {
            state.SkipWithError("publish failed");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectPublish)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    c_api();  // both setups joined, subscribed and started before timing starts
    direct();
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    // Baseline: MeshNode::publish to the same subscribers, called directly on its runtime, without
    // the entry's argument reading, report JSON and release.
    kiv::bench::print_ratios(reporter, {{"ffi_publish", "BM_CPublish/real_time", "BM_DirectPublish/real_time"}});
    return 0;
}
