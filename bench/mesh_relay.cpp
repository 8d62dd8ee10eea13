// Forwarding routed ("RT") datagrams through a started relay node, against a bare relay loop on
// the same runtime (receive, rewrite three header bytes, send). Both run the same harness: a
// sender puts a burst of datagrams to the relay and a sink takes them back. Also prints how long
// an idle node takes to shut down.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sodium.h>
#include <vector>

#include "mesh/node.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "support/mesh_join.hpp"
#include "support/rates.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "transport/socket.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

constexpr int kBurst = 32;
constexpr int kRounds = 7;
constexpr std::uint64_t kDest = 0xD00D;
const std::size_t kSizes[] = {200, 1200};

std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = bench::must(rt::Runtime::create("kvbenchrelay", 2), "runtime");
    return rt;
}

std::shared_ptr<transport::KivSocket> udp() {
    return bench::must(runtime()->block_on(transport::KivSocket::with_config(
                           {*transport::SocketAddr::parse("127.0.0.1:0"), 1 << 20, 1 << 20})),
                       "UDP socket on 127.0.0.1");
}

std::vector<std::uint8_t> routed(std::size_t size) {
    std::vector<std::uint8_t> d(size, 0xAB);
    d[0] = 'R', d[1] = 'T', d[2] = 16, d[3] = 0, d[4] = 0, d[5] = 0;
    for (int i = 0; i < 8; ++i) d[10 + i] = static_cast<std::uint8_t>(kDest >> (8 * i));
    return d;
}

// One burst through the relay at `relay`; false when a datagram did not come back in time.
rt::Task<bool> burst(transport::KivSocket& sender, transport::KivSocket& sink, transport::SocketAddr relay,
                     const std::vector<std::uint8_t>& d) {
    for (int i = 0; i < kBurst; ++i) (void)co_await sender.send_to(d, relay);
    for (int i = 0; i < kBurst; ++i) {
        auto got = co_await rt::timeout(1s, sink.recv_from());
        if (!got) co_return false;
    }
    co_return true;
}

struct Harness {
    std::shared_ptr<transport::KivSocket> sender = udp(), sink = udp();
};

void BM_NodeRelay(benchmark::State& state) {
    static Harness h;
    static std::shared_ptr<mesh::MeshNode> relay = [] {
        mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
        auto n = bench::make_node(*runtime(), std::move(cfg));
        n->router->table()->add_route(kDest, h.sink->local_addr());
        bench::start(*runtime(), *n);
        return n;
    }();
    const auto d = routed(kSizes[state.range(0)]);
    for (auto _ : state) {
        if (!runtime()->block_on(burst(*h.sender, *h.sink, relay->local_addr(), d))) state.SkipWithError("lost");
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_NodeRelay)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(kRounds)->ReportAggregatesOnly(true);

void BM_BareRelay(benchmark::State& state) {
    static Harness h;
    static auto middle = udp();
    static bool running = [] {
        runtime()->spawn([](std::shared_ptr<transport::KivSocket> in, transport::SocketAddr to) -> rt::Task<void> {
            for (;;) {
                auto got = co_await in->recv_from();
                if (!got) continue;
                std::vector<std::uint8_t> out = got->bytes.to_vector();
                out[2] = static_cast<std::uint8_t>(out[2] - 1);
                if (out[3] != 0xFF) ++out[3];
                out[4] &= 0x0F;
                (void)co_await in->send_to(out, to);
            }
        }(middle, h.sink->local_addr()));
        return true;
    }();
    benchmark::DoNotOptimize(running);
    const auto d = routed(kSizes[state.range(0)]);
    for (auto _ : state) {
        if (!runtime()->block_on(burst(*h.sender, *h.sink, middle->local_addr(), d))) state.SkipWithError("lost");
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_BareRelay)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(kRounds)->ReportAggregatesOnly(true);

double idle_shutdown_ms() {
    mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
    auto n = bench::make_node(*runtime(), std::move(cfg));
    runtime()->block_on([](mesh::MeshNode& node) -> rt::Task<void> {
        node.start();
        co_await rt::sleep(50ms);  // the handles are stored and every loop waits
    }(*n));
    const auto t0 = std::chrono::steady_clock::now();
    (void)runtime()->block_on(n->shutdown());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    std::printf("shutdown of an idle started node: %.3f ms\n", idle_shutdown_ms());
    double worst = 0;
    for (int i = 0; i < 2; ++i) {
        const std::string arg = "/" + std::to_string(i) + "/real_time";
        const double ours = reporter.rate("BM_NodeRelay" + arg), base = reporter.rate("BM_BareRelay" + arg);
        std::printf("%zu-byte datagrams: node relay %.0f/s, bare relay %.0f/s\n", kSizes[i], ours, base);
        if (base > 0) worst = (i == 0 || ours / base < worst) ? ours / base : worst;
    }
    // Baseline: a bare loop on the same runtime doing a relay's work (receive, copy, rewrite the
    // three header bytes, send) without lookups or task spawns; the weaker of the two sizes counts.
    std::printf("RATIO rt_forward_vs_bare_relay %.3f\n", worst);
    std::fflush(stdout);
    std::_Exit(0);  // the static relay and runtime need no orderly teardown here
}
