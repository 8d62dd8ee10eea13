// Building and tearing down a mesh node against its unavoidable work done by hand: binding two
// UDP sockets (the node's and the router's) and generating one X25519 keypair. Also the time
// rerouting takes for 1,000 routes through a failed peer with a 200-node proximity graph.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sodium.h>

#include "mesh/node.hpp"
#include "mesh/reroute.hpp"
#include "support/rates.hpp"
#include "support/setup.hpp"
#include "transport/routing_table.hpp"

using namespace kiv;

namespace {

// Shared by both benchmarks, so each pays for a hop onto the same two-worker runtime.
std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = bench::must(rt::Runtime::create("kvbenchnode", 2), "runtime");
    return rt;
}

mesh::MeshNodeConfig config() {
    return mesh::MeshNodeConfig(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
}

// The identity is generated once and copied per pass, so making it is not timed. The node goes out
// of scope at the end of each pass, which puts its release inside the measurement.
void BM_NodeNew(benchmark::State& state) {
    auto rt = runtime();
    const auto identity = identity::EntityKeypair::generate();
    for (auto _ : state) {
        auto node = rt->block_on(mesh::MeshNode::create(identity::EntityKeypair(identity), config()));
        if (!node) state.SkipWithError(node.error().display().c_str());
        benchmark::DoNotOptimize(node);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeNew)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// The port stays 0, so the kernel assigns a free one and repeated calls do not collide. The caller
// owns the returned descriptor and must close it.
int bind_udp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// The floor: the same system work and key generation, with the same hop onto the runtime.
void BM_BareSocketsAndKey(benchmark::State& state) {
    auto rt = runtime();
    for (auto _ : state) {
        rt->block_on([]() -> rt::Task<void> {
            std::uint8_t pk[32], sk[32];
            crypto_box_keypair(pk, sk);
            const int a = bind_udp(), b = bind_udp();
            // Keeps the compiler from discarding the key generation, whose result is otherwise
            // unused.
            benchmark::DoNotOptimize(pk);
            ::close(a);
            ::close(b);
            sodium_memzero(sk, sizeof sk);
            // The body awaits nothing, so this statement is what makes the lambda a coroutine that
            // can return a Task.
            co_return;
        }());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSocketsAndKey)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// 1,000 routes through the failed peer, 200 graph nodes in a chain behind 10 other peers.
double reroute_ms() {
    // Ids are kept in separate ranges so none has two roles: 1 is local, 2 the failed peer, 10 to
    // 19 the other peers, 100 to 299 graph nodes, 1000 to 1999 route destinations.
    constexpr std::uint64_t kLocal = 1, kFailed = 2;
    auto routes = std::make_shared<transport::RoutingTable>(kLocal);
    auto peers = std::make_shared<mesh::PeerAddrs>();
    auto graph = std::make_shared<capability::ProximityGraph>(capability::proximity_id(kLocal),
                                                              capability::ProximityConfig{});
    // The peer id doubles as the port, which gives each peer a distinct address: peer 12 gets port
    // 12.
    auto addr = [](std::uint16_t p) { return *transport::SocketAddr::parse("127.0.0.1:" + std::to_string(p)); };
    // The failed peer has an address but no edge in the graph; only the ten others are linked to
    // the local node.
    peers->insert(kFailed, addr(2));
    for (std::uint64_t p = 10; p < 20; ++p) {
        peers->insert(p, addr(static_cast<std::uint16_t>(p)));
        graph->insert_or_update_edge(capability::proximity_id(kLocal), capability::proximity_id(p), 1);
    }
    // The last digit of n picks the peer: node 137 hangs off peer 17. Each of the ten peers thus
    // gets 20 nodes, all two edges from the local node.
    for (std::uint64_t n = 100; n < 300; ++n) {
        graph->insert_or_update_edge(capability::proximity_id(10 + n % 10), capability::proximity_id(n), 1);
    }
    // All 1,000 routes use the failed peer's address as next hop, so the failure concerns every
    // one. Their destinations are not in the graph.
    for (std::uint64_t d = 1000; d < 2000; ++d) routes->add_route(d, addr(2));
    mesh::ReroutePolicy policy(routes, peers);
    policy.attach_proximity(graph);
    // The clock starts after the tables, graph and policy are ready, so only on_failure is timed,
    // in a single call.
    const auto t0 = std::chrono::steady_clock::now();
    policy.on_failure(kFailed);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks(argc, argv, reporter)) return 1;
    // Measured once, outside the benchmark framework, and printed as a plain time; it takes no
    // part in the ratio below.
    std::printf("on_failure, 1000 routes through the failed peer, 200-node graph: %.2f ms\n", reroute_ms());
    kiv::bench::print_ratios(reporter, {{"node_new_vs_bare", "BM_NodeNew/real_time", "BM_BareSocketsAndKey/real_time"}});
    // main returns normally here, so static destructors will run; the shared runtime is stopped
    // before they do.
    runtime()->stop();
    return 0;
}
