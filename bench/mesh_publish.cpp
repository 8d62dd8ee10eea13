// Publish fan-out of a 100-byte payload from a host thread (one blocking publish per message, run on
// that thread as the C entry runs it) to channels with 1, 8 and 64 subscriber nodes of the same
// process, against the bare encrypted UDP fan-out (support/bare_aead.hpp): the same frames sealed
// once per recipient under that recipient's own key and sent to the same subscriber sockets with
// sendmmsg. The subscribers stop reading after
// they joined, so neither side pays for receiving; the channel streams are opened unbounded
// beforehand, so no credit runs out without grants. Also prints subscribe round trips per second
// between two started nodes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sodium.h>
#include <string>
#include <vector>

#include "mesh/channel_registry.hpp"
#include "mesh/node.hpp"
#include "support/bare_aead.hpp"
#include "support/mesh_join.hpp"
#include "support/rates.hpp"
#include "support/runtime.hpp"

using namespace kiv;

namespace {

constexpr std::size_t kFanouts[] = {1, 8, 64};
constexpr std::size_t kPayload = 100;

std::shared_ptr<rt::Runtime> runtime() { return bench::runtime("kvbenchpub"); }

mesh::MeshNodeConfig config() {
    mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
    // The subscribers stop answering heartbeats; they must not be declared failed meanwhile.
    cfg.session_timeout = std::chrono::hours(1);
    return cfg;
}

std::shared_ptr<mesh::MeshNode> make_node() { return bench::make_node(*runtime(), config()); }
void join(mesh::MeshNode& a, mesh::MeshNode& b) { bench::join(*runtime(), a, b); }
void start(mesh::MeshNode& n) { bench::start(*runtime(), n); }

mesh::ChannelId channel(std::size_t fanout) {
    return mesh::ChannelId(*mesh::ChannelName::create("bench/fanout" + std::to_string(fanout)));
}

struct Fanout {
    std::shared_ptr<mesh::MeshNode> pub = make_node();
    std::vector<std::shared_ptr<mesh::MeshNode>> subs;
    std::vector<sockaddr_in> addrs;  // the subscribers' sockets, for the bare fan-out
    std::vector<bench::BareKey> keys;

    Fanout() {
        auto registry = std::make_shared<mesh::ChannelConfigRegistry>();
        for (std::size_t f : kFanouts) registry->insert(mesh::ChannelConfig(channel(f)));
        pub->install_channel_configs(registry);
        pub->install_token_cache(std::make_shared<identity::TokenCache>());
        for (std::size_t i = 0; i < kFanouts[2]; ++i) {
            subs.push_back(make_node());
            join(*subs.back(), *pub);
            addrs.push_back(*reinterpret_cast<const sockaddr_in*>(subs.back()->local_addr().data()));
            keys.push_back(bench::bare_key());
        }
        start(*pub);
        for (std::size_t i = 0; i < subs.size(); ++i) {
            auto& s = subs[i];
            start(*s);
            // Subscriber i is on every channel with more than i subscribers.
            for (std::size_t f : kFanouts) {
                if (i >= f) continue;
                const std::string who = "subscriber " + std::to_string(i) + " on " + std::string(channel(f).name().view());
                bench::must(runtime()->block_on(s->send_membership_request(pub->node_id, channel(f).name(),
                                                                           mesh::MembershipOp::Subscribe)),
                            "subscribe of " + who);
                bench::must(pub->open_stream(s->node_id, mesh::channel_stream_id(channel(f).hash()),
                                             mesh::StreamConfig{0, 1, false}),
                            "channel stream to " + who);
            }
            (void)runtime()->block_on(s->shutdown());
        }
    }
};

Fanout& fanout() {
    static Fanout f;
    return f;
}

void BM_Publish(benchmark::State& state) {
    auto& f = fanout();
    const std::size_t n = kFanouts[state.range(0)];
    const auto ch = channel(n);
    const Bytes payload = Bytes::from_vector(std::vector<std::uint8_t>(kPayload, 0x50));
    for (auto _ : state) {
        auto r = f.pub->publish_now(*runtime(), ch, {payload}, mesh::PublishConfig{});
        if (!r || r->delivered != n) {
            state.SkipWithError("publish failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish)->DenseRange(0, 2)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

void BM_BareFanout(benchmark::State& state) {
    auto& f = fanout();
    const std::size_t n = kFanouts[state.range(0)];
    static bench::BareAeadSender sender(1 << 20, bench::bare_key());
    const std::vector<std::uint8_t> payload(kPayload, 0x50);
    const std::span<const std::uint8_t> events[] = {payload};
    for (auto _ : state) {
        if (sender.fan_out(events, std::span(f.addrs).first(n), std::span(f.keys).first(n)) != n) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareFanout)->DenseRange(0, 2)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

void BM_SubscribeRoundTrip(benchmark::State& state) {
    static std::shared_ptr<mesh::MeshNode> pub, sub;
    if (!pub) {
        pub = make_node();
        sub = make_node();
        join(*sub, *pub);
        start(*pub);
        start(*sub);
    }
    for (auto _ : state) {
        if (!runtime()->block_on(sub->send_membership_request(pub->node_id, channel(1).name(), mesh::MembershipOp::Subscribe))) {
            state.SkipWithError("subscribe failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubscribeRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    fanout();  // joined and subscribed before anything is timed
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    std::printf("subscribe round trips: %.0f/s\n", reporter.rate("BM_SubscribeRoundTrip/real_time"));
    std::vector<kiv::bench::Comparison> cs;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string arg = "/" + std::to_string(i) + "/real_time";
        // Baseline: the same payload sealed per recipient with libsodium and sent with sendmmsg.
        cs.push_back({"publish_vs_bare_fanout_" + std::to_string(kFanouts[i]), "BM_Publish" + arg, "BM_BareFanout" + arg});
    }
    kiv::bench::print_ratios(reporter, cs);
    std::fflush(stdout);
    std::_Exit(0);  // the static nodes and runtime need no orderly teardown here
}
