// Publish fan-out: a 100-byte publish from one node to 64 subscriber nodes of the same process,
// against the bare session path in the same run (for each of the 64 sessions: the same packet
// built with the session's pooled builder, then sent on the socket). Both run once per iteration
// inside one task. The subscribers stop reading after they joined, so neither path pays for
// receiving; the channel streams are opened unbounded beforehand, so no credit runs out without
// grants. Also prints subscribe round trips per second between two started nodes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sodium.h>
#include <vector>

#include "mesh/channel_registry.hpp"
#include "mesh/node.hpp"
#include "support/rates.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"

using namespace kiv;

namespace {

constexpr std::size_t kSubscribers = 64;
constexpr std::size_t kPayload = 100;

std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = *rt::Runtime::create("kvbenchpub", 2);
    return rt;
}

mesh::MeshNodeConfig config() {
    mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
    // The subscribers stop answering heartbeats; they must not be declared failed meanwhile.
    cfg.session_timeout = std::chrono::hours(1);
    return cfg;
}

std::shared_ptr<mesh::MeshNode> make_node() {
    return *runtime()->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), config()));
}

void join(mesh::MeshNode& a, mesh::MeshNode& b) {
    auto accepted = runtime()->spawn(b.accept(a.node_id));
    if (!runtime()->block_on(a.connect(b.local_addr(), b.static_public_key(), b.node_id))) std::abort();
    (void)runtime()->block_on(accepted.join());
}

void start(mesh::MeshNode& n) {
    runtime()->block_on([](mesh::MeshNode& n) -> rt::Task<void> {
        n.start();
        co_return;
    }(n));
}

const mesh::ChannelId& channel() {
    static const mesh::ChannelId id(*mesh::ChannelName::create("bench/fanout"));
    return id;
}

struct Fanout {
    std::shared_ptr<mesh::MeshNode> pub = make_node();
    std::vector<std::shared_ptr<mesh::MeshNode>> subs;
    std::vector<std::pair<std::shared_ptr<transport::KivSession>, transport::SocketAddr>> sessions;
    std::uint64_t stream = mesh::channel_stream_id(channel().hash());
    std::uint64_t bare_seq = 0;

    Fanout() {
        auto registry = std::make_shared<mesh::ChannelConfigRegistry>();
        registry->insert(mesh::ChannelConfig(channel()));
        pub->install_channel_configs(registry);
        pub->install_token_cache(std::make_shared<identity::TokenCache>());
        for (std::size_t i = 0; i < kSubscribers; ++i) {
            subs.push_back(make_node());
            join(*subs.back(), *pub);
        }
        start(*pub);
        for (auto& s : subs) {
            start(*s);
            if (!runtime()->block_on(
                    s->send_membership_request(pub->node_id, channel().name(), mesh::MembershipOp::Subscribe)))
                std::abort();
            (void)runtime()->block_on(s->shutdown());
            if (!pub->open_stream(s->node_id, stream, mesh::StreamConfig{0, 1, false})) std::abort();
            auto peer = pub->peers->get(s->node_id);
            sessions.emplace_back(peer->session, peer->addr);
        }
    }
};

Fanout& fanout() {
    static Fanout f;
    return f;
}

void BM_PublishFanout(benchmark::State& state) {
    auto& f = fanout();
    mesh::PublishConfig options;
    options.on_failure = static_cast<mesh::OnFailure>(state.range(0));
    const Bytes payload = Bytes::from_vector(std::vector<std::uint8_t>(kPayload, 0x50));
    std::size_t delivered = 0;
    for (auto _ : state) {
        auto r = runtime()->block_on(f.pub->publish(channel(), payload, options));
        if (!r || r->delivered != kSubscribers) {
            state.SkipWithError("publish failed");
            break;
        }
        delivered += r->delivered;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
}
BENCHMARK(BM_PublishFanout)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

rt::Task<bool> bare_fanout(Fanout& f, const Bytes& payload) {
    const std::uint64_t seq = f.bare_seq++;
    for (auto& [session, addr] : f.sessions) {
        auto builder = session->pool().get();
        const Bytes packet = builder.build(f.stream, seq, std::span<const Bytes>(&payload, 1), 0);
        if (!co_await f.pub->socket->send_to(packet.span(), addr)) co_return false;
    }
    co_return true;
}

void BM_BareSessionSends(benchmark::State& state) {
    auto& f = fanout();
    const Bytes payload = Bytes::from_vector(std::vector<std::uint8_t>(kPayload, 0x50));
    for (auto _ : state) {
        if (!runtime()->block_on(bare_fanout(f, payload))) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSubscribers));
}
BENCHMARK(BM_BareSessionSends)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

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
        if (!runtime()->block_on(sub->send_membership_request(pub->node_id, channel().name(), mesh::MembershipOp::Subscribe))) {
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
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    std::printf("subscribe round trips: %.0f/s\n", reporter.rate("BM_SubscribeRoundTrip/real_time"));
    kiv::bench::print_ratios(reporter, {{"publish_fanout_vs_session_sends", "BM_PublishFanout/0/real_time",
                                         "BM_BareSessionSends/real_time"}});
    std::fflush(stdout);
    std::_Exit(0);  // the static nodes and runtime need no orderly teardown here
}
