// The cost of opening a stream must not grow with the streams a session already holds. Two
// comparisons, each between sessions doing the same work per open:
// - below the limit: an open on a session holding 4,000 streams against one on a session holding
//   none (each opened stream closed again, untimed, so the counts stay);
// - at the limit: every open makes room by removing the least recently active stream, on a session
//   at its limit of 4,000 against one at its limit of 1.
// Nodes joined on loopback; each timed open takes a fresh id. Rounds of the four sides alternate
// in a rotating order; medians of the rounds.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sodium.h>
#include <vector>

#include "mesh/node.hpp"
#include "support/mesh_join.hpp"
#include "transport/session.hpp"

using namespace kiv;

namespace {

constexpr std::size_t kCrowd = 4000;   // streams already open on the crowded sessions
constexpr std::size_t kOpens = 512;    // timed opens per round and side
constexpr int kRounds = 9;

std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = bench::must(rt::Runtime::create("kvbenchopen", 2), "runtime");
    return rt;
}

std::shared_ptr<mesh::MeshNode> make_node(std::uint64_t max_streams) {
    mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
    cfg.max_streams_per_session = max_streams;
    return bench::make_node(*runtime(), cfg);
}

// One side: a node joined to `peer` (unstarted: an open needs only the session), whose session
// holds `held` streams; `close` closes each timed open again.
struct Side {
    std::shared_ptr<mesh::MeshNode> node;
    bool close;
    std::vector<double> ns_per_open;

    Side(std::uint64_t max_streams, std::size_t held, bool close_each, mesh::MeshNode& peer, std::uint64_t& next_id)
        : node(make_node(max_streams)), close(close_each) {
        bench::join(*runtime(), *node, peer);
        for (std::size_t i = 0; i < held; ++i) open(peer.node_id, next_id++);
        if (count(peer.node_id) != held)
            bench::fail("opening " + std::to_string(held) + " streams",
                        "the session holds " + std::to_string(count(peer.node_id)));
    }
    void open(std::uint64_t peer, std::uint64_t id) {
        bench::must(node->open_stream(peer, id, mesh::StreamConfig{0, 1, false}), "opening stream " + std::to_string(id));
    }
    std::size_t count(std::uint64_t peer) const { return node->peers->get(peer)->session->stream_count(); }

    void round(std::uint64_t peer, std::uint64_t& next_id) {
        using Clock = std::chrono::steady_clock;
        Clock::duration total{};
        for (std::size_t i = 0; i < kOpens; ++i) {
            const std::uint64_t id = next_id++;
            const auto t0 = Clock::now();
            open(peer, id);
            total += Clock::now() - t0;
            if (close) node->close_stream(peer, id);
        }
        ns_per_open.push_back(std::chrono::duration<double, std::nano>(total).count() / kOpens);
    }
    double median() const {
        auto v = ns_per_open;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    auto peer = make_node(4096);
    std::uint64_t next_id = 1;
    Side first(4096, 0, true, *peer, next_id), crowded(4096, kCrowd, true, *peer, next_id);
    Side at_one(1, 1, false, *peer, next_id), at_crowd(kCrowd, kCrowd, false, *peer, next_id);
    std::array<Side*, 4> sides{&first, &crowded, &at_one, &at_crowd};
    for (int r = 0; r < kRounds; ++r) {
        // A rotating order keeps a drift in load off any one side.
        for (std::size_t i = 0; i < sides.size(); ++i) sides[(i + r) % sides.size()]->round(peer->node_id, next_id);
    }
    for (const Side* side : {&crowded, &at_crowd}) {
        if (const std::size_t n = side->count(peer->node_id); n != kCrowd)
            bench::fail("keeping " + std::to_string(kCrowd) + " streams through the rounds",
                        "the session holds " + std::to_string(n));
    }

    std::printf("open_stream below the limit: with no streams %.0f ns, with %zu streams %.0f ns\n", first.median(),
                kCrowd, crowded.median());
    std::printf("open_stream at the limit (one stream removed per open): limit 1 %.0f ns, limit %zu %.0f ns\n",
                at_one.median(), kCrowd, at_crowd.median());
    // Baseline: the same open, timed the same way, on a session of the same kind holding no streams.
    std::printf("RATIO open_stream_4000_vs_first %.3f\n", first.median() / crowded.median());
    // Baseline: the same open with the same removal, on a session at a limit of one stream.
    std::printf("RATIO open_stream_at_limit_4000_vs_1 %.3f\n", at_one.median() / at_crowd.median());
    std::fflush(stdout);
    std::_Exit(0);  // the nodes and runtime need no orderly teardown here
}
