// One-way latency of single 64-byte events at 1,000 events per second between two started nodes
// on loopback, as hosts of the C entries see it: one host thread sends each event with a blocking
// send_on_stream call (run on that thread), another polls the receiving node's shard in a loop; the latency is from the moment before
// the send to the moment the poll returned the event. The baseline is the bare encrypted UDP pipe
// (support/bare_aead.hpp): seal + sendmmsg of the one event, a thread blocked in recvmmsg that
// opens it. Rounds of each alternate; the figures are medians over the rounds of each round's
// percentiles.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "mesh/node.hpp"
#include "support/bare_aead.hpp"
#include "support/mesh_join.hpp"
#include "support/runtime.hpp"

using namespace kiv;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kEventSize = 64;
constexpr std::size_t kPerRound = 300;
constexpr int kRounds = 7;
constexpr auto kInterval = std::chrono::milliseconds(1);
constexpr auto kRoundBound = std::chrono::seconds(5);

std::shared_ptr<rt::Runtime> runtime() { return bench::runtime("kvblatency"); }

std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

std::vector<std::uint8_t> stamped() {
    std::vector<std::uint8_t> e(kEventSize, 0x41);
    const std::int64_t t = now_ns();
    std::memcpy(e.data(), &t, 8);
    return e;
}

std::int64_t stamp_of(std::span<const std::uint8_t> e) {
    std::int64_t t = 0;
    std::memcpy(&t, e.data(), 8);
    return t;
}

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<std::int64_t> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2] / 1e3, v[std::min(v.size() - 1, v.size() * 99 / 100)] / 1e3};
}

// Sends kPerRound events paced at kInterval through `send`.
template <class Send>
void paced(Send send) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < kPerRound; ++i) {
        std::this_thread::sleep_until(t0 + i * kInterval);
        send(stamped());
    }
}

struct Mesh {
    std::shared_ptr<mesh::MeshNode> a = node(), b = node();
    mesh::StreamHandle h;

    static std::shared_ptr<mesh::MeshNode> node() {
        mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
        return bench::make_node(*runtime(), cfg);
    }
    Mesh() {
        bench::join_and_start(*runtime(), *a, *b);
        h = bench::must(a->open_stream(b->node_id, 4, mesh::StreamConfig{0, 1, false}), "stream");  // shard 0 of 4
    }

    Percentiles round() {
        std::vector<std::int64_t> lat;
        std::thread receiver([&] {
            const auto end = Clock::now() + kRoundBound;
            while (lat.size() < kPerRound && Clock::now() < end) {
                auto r = b->poll_shard_now(0, 64);
                const std::int64_t now = now_ns();
                for (const auto& e : r.events) lat.push_back(now - stamp_of(e.raw.span()));
            }
        });
        paced([&](std::vector<std::uint8_t> e) {
            std::vector<Bytes> one{Bytes::from_vector(std::move(e))};
            bench::must(runtime()->run_on_caller(a->send_on_stream(h, std::move(one))), "send on the stream");
        });
        receiver.join();
        return percentiles(std::move(lat));
    }
};

struct Bare {
    struct Record {
        std::vector<std::int64_t>* lat;
        void operator()(std::span<const std::uint8_t> e) const { lat->push_back(now_ns() - stamp_of(e)); }
    };
    std::vector<std::int64_t> lat;
    bench::BareKey key = bench::bare_key();
    bench::BareAeadReceiver<Record> rx{1 << 20, key, Record{&lat}};
    bench::BareAeadSender tx{1 << 20, key};

    Percentiles round() {
        const std::uint64_t target = rx.events() + kPerRound;
        paced([&](std::vector<std::uint8_t> e) {
            const std::span<const std::uint8_t> one[] = {e};
            tx.send(one, rx.addr());
        });
        const auto end = Clock::now() + kRoundBound;
        while (rx.events() < target && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto out = percentiles(lat);  // the receiver has recorded every counted event
        lat.clear();
        return out;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    Mesh mesh;
    Bare bare;
    std::vector<double> m50, m99, b50, b99;
    for (int r = 0; r < kRounds; ++r) {
        const auto m = mesh.round();
        const auto b = bare.round();
        m50.push_back(m.p50);
        m99.push_back(m.p99);
        b50.push_back(b.p50);
        b99.push_back(b.p99);
        std::printf("round %d: mesh p50 %.1f us p99 %.1f us, bare p50 %.1f us p99 %.1f us\n", r, m.p50, m.p99, b.p50,
                    b.p99);
    }
    std::printf("one-way latency at 1,000 events/s: mesh p50 %.1f us p99 %.1f us, bare p50 %.1f us p99 %.1f us\n",
                median(m50), median(m99), median(b50), median(b99));
    // Baseline: the bare sealed-UDP pipe; bare p50 over mesh p50, so higher is better.
    std::printf("RATIO latency_p50_bare_over_mesh %.3f\n", median(b50) / median(m50));
    std::fflush(stdout);
    std::_Exit(0);  // the nodes and runtime need no orderly teardown here
}
