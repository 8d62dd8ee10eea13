// What an idle started node costs: one node on a runtime of its own (a worker per processor, as
// the C interface's runtime has) with 8 joined peers (started, on another runtime) and the default
// 5 s heartbeat, nothing else happening. The processor time of the node's runtime threads is read
// from the kernel over windows of 5 s after a warm-up; the budget is 1 % of one core.
#include <dirent.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mesh/node.hpp"
#include "support/mesh_join.hpp"

using namespace kiv;

namespace {

constexpr std::size_t kPeers = 8;
constexpr int kRounds = 5;
constexpr auto kWindow = std::chrono::seconds(5);
constexpr double kBudgetCores = 0.01;
constexpr const char* kNodeRuntime = "kvidlenode";

std::shared_ptr<mesh::MeshNode> make_node(rt::Runtime& rt) {
    mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
    return bench::make_node(rt, cfg);
}

// Processor time, in nanoseconds, of this process's threads whose name begins with `prefix`.
std::uint64_t thread_cpu_ns(const std::string& prefix) {
    std::uint64_t total = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        if (name.rfind(prefix, 0) != 0) continue;
        std::uint64_t ns = 0;
        std::ifstream(base + "/schedstat") >> ns;  // time spent on a processor
        total += ns;
    }
    ::closedir(dir);
    return total;
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    auto node_rt = bench::must(rt::Runtime::create(kNodeRuntime), "node runtime");
    auto peer_rt = bench::must(rt::Runtime::create("kvidlepeers", 2), "peer runtime");
    auto node = make_node(*node_rt);
    std::vector<std::shared_ptr<mesh::MeshNode>> peers;
    for (std::size_t i = 0; i < kPeers; ++i) {
        peers.push_back(make_node(*peer_rt));
        // The peer on its runtime, the node on its own.
        auto accepted = node_rt->spawn(node->accept(peers.back()->node_id));
        bench::must(peer_rt->block_on(peers.back()->connect(node->local_addr(), node->static_public_key(), node->node_id)),
                    "join: connect to " + node->local_addr().to_string());
        bench::must(bench::must(node_rt->block_on(accepted.join()), "join: accept task"), "join: accept");
    }
    bench::start(*node_rt, *node);
    for (auto& p : peers) bench::start(*peer_rt, *p);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<double> cores;
    for (int r = 0; r < kRounds; ++r) {
        const std::uint64_t cpu0 = thread_cpu_ns(kNodeRuntime);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const std::uint64_t cpu1 = thread_cpu_ns(kNodeRuntime);
        const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        cores.push_back(static_cast<double>(cpu1 - cpu0) / wall);
        std::printf("round %d: idle node used %.4f %% of a core\n", r, 100.0 * cores.back());
    }
    std::sort(cores.begin(), cores.end());
    const double median = cores[cores.size() / 2];
    std::printf("idle node with %zu peers: median %.4f %% of a core over %d windows of %llds\n", kPeers,
                100.0 * median, kRounds, static_cast<long long>(kWindow.count()));
    // Budget: 1 % of one core, over what the idle node used (higher is better).
    std::printf("RATIO idle_node_budget %.3f\n", median > 0 ? kBudgetCores / median : 1000.0);
    std::fflush(stdout);
    std::_Exit(0);  // the nodes and runtimes need no orderly teardown here
}
