// A 2 MiB daemon snapshot moved between three started mesh nodes on loopback, from the
// orchestrator's TakeSnapshot until the target's RestoreComplete is back at the orchestrator
// (source -> orchestrator -> target), against the same bytes sent as 7000-byte plain UDP datagrams
// over two loopback hops (a sender, a relay loop that forwards each datagram, a sink). Migration
// has no retransmission: a run whose chunks are lost stalls, is counted and cleared, and is left
// out of the timing; the stall count is printed above the RATIO line.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "compute/wire.hpp"
#include "mesh/node.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "support/migration_host.hpp"
#include "support/rates.hpp"
#include "transport/socket.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kStateSize = 2u << 20;
constexpr std::size_t kDatagram = 7000;
// Each node's and socket's receive buffer: room for one snapshot's burst.
constexpr std::uint64_t kRecvBuffer = 4u << 20;
constexpr auto kStallAfter = 5s;

std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = *rt::Runtime::create("kvbenchmig", 3);
    return rt;
}

Secret<32> psk() {
    std::array<std::uint8_t, 32> k;
    k.fill(9);
    return Secret<32>(std::span<const std::uint8_t, 32>(k));
}

std::shared_ptr<mesh::MeshNode> node() {
    mesh::MeshNodeConfig c(*transport::SocketAddr::parse("127.0.0.1:0"), psk());
    c.recv_buffer_size = kRecvBuffer;
    c.send_buffer_size = kRecvBuffer;
    auto n = runtime()->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(c)));
    if (!n) {
        std::fprintf(stderr, "node: %s\n", n.error().display().c_str());
        std::exit(1);
    }
    return *n;
}

void join(mesh::MeshNode& a, mesh::MeshNode& b) {
    auto accepted = runtime()->spawn(b.accept(a.node_id));
    auto connected = runtime()->block_on(a.connect(b.local_addr(), b.static_public_key(), b.node_id));
    auto acc = runtime()->block_on(accepted.join());
    if (!connected || !acc || !*acc) {
        std::fprintf(stderr, "join failed\n");
        std::exit(1);
    }
}

bool wait_for(const std::function<bool()>& pred, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50us);
    }
    return true;
}

// Three nodes with a handler each; the daemon starts at S.
struct Mesh {
    test::MigrationHost o, s, t;
    identity::EntityKeypair daemon_kp = identity::EntityKeypair::generate();
    std::uint64_t origin = daemon_kp.origin_hash();
    std::size_t stalls = 0;

    Mesh() {
        o.node = node();
        s.node = node();
        t.node = node();
        join(*o.node, *s.node);
        join(*o.node, *t.node);
        join(*s.node, *t.node);
        for (auto* h : {&o, &s, &t}) {
            runtime()->block_on([](mesh::MeshNode& n) -> rt::Task<void> {
                n.start();
                co_return;
            }(*h->node));
            h->install();
        }
    }
    ~Mesh() {
        for (auto* h : {&o, &s, &t}) (void)runtime()->block_on(h->node->shutdown());
    }

    // Puts the daemon back at S, ready to move to T again.
    void reset() {
        for (auto* h : {&o, &s, &t}) {
            (void)h->registry->unregister(origin);
            h->source->abort(origin);
            h->target->abort(origin);
            h->orchestrator->records().take(origin);
        }
        s.registry->register_if_absent(
            origin, std::make_shared<compute::DaemonHost>(daemon_kp, std::make_unique<test::ChainDaemon>(kStateSize)));
        t.target->register_factory(origin, compute::DaemonFactory{daemon_kp, [] { return std::make_unique<test::ChainDaemon>(); }, {}});
    }

    // One transfer; false when it stalled (then every node is told it failed).
    bool transfer() {
        o.orchestrator->begin(origin, s.node->node_id, t.node->node_id);
        const auto take = Bytes::from_vector(*compute::wire::encode(compute::msg::TakeSnapshot{origin, t.node->node_id}));
        (void)runtime()->block_on(o.node->send_migration(s.node->node_id, take));
        const bool restored = wait_for(
            [&] {
                auto p = o.orchestrator->phase(origin);
                return !p || *p >= compute::MigrationPhase::Replay;
            },
            kStallAfter);
        if (restored && t.restored.load() > 0) {
            // Let the rest of the migration finish before the next round.
            wait_for([&] { return !o.orchestrator->phase(origin) && !s.registry->contains(origin); }, kStallAfter);
            return true;
        }
        ++stalls;
        const auto failed = Bytes::from_vector(*compute::wire::encode(compute::msg::MigrationFailed{
            origin, compute::MigrationFailureReason::state_failed("stalled")}));
        for (auto* h : {&o, &s, &t}) (void)runtime()->block_on(h->node->deliver_migration_locally(failed));
        return false;
    }
};

Mesh& mesh_rig() {
    static Mesh m;
    return m;
}

// Times each transfer (after an untimed `prepare`); a stall ends the run with `what` as its error.
template <class Prepare, class Transfer>
void timed_transfers(benchmark::State& state, Prepare prepare, Transfer transfer, const std::size_t& stalls,
                     const char* what) {
    std::size_t done = 0;
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = transfer();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError(what);
            break;
        }
        ++done;
    }
    state.counters["stalls"] = static_cast<double>(stalls);
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
    state.SetBytesProcessed(static_cast<std::int64_t>(done * kStateSize));
}

void BM_MigrationTransfer(benchmark::State& state) {
    auto& m = mesh_rig();
    timed_transfers(
        state,
        [&] {
            m.reset();
            m.t.restored = 0;
        },
        [&] { return m.transfer(); }, m.stalls, "migration stalled (a chunk was lost)");
}
BENCHMARK(BM_MigrationTransfer)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Plain UDP: sender -> relay -> sink, the relay forwarding each datagram as it arrives.
struct Udp {
    std::shared_ptr<transport::KivSocket> sender = sock(), relay = sock(), sink = sock();
    std::size_t stalls = 0;

    static std::shared_ptr<transport::KivSocket> sock() {
        return *runtime()->block_on(transport::KivSocket::with_config(
            {*transport::SocketAddr::parse("127.0.0.1:0"), kRecvBuffer, kRecvBuffer}));
    }

    static rt::Task<void> forward(std::shared_ptr<transport::KivSocket> relay, transport::SocketAddr to, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            auto got = co_await rt::timeout(kStallAfter, relay->recv_from());
            if (!got || !*got) co_return;
            (void)co_await relay->send_to((*got)->bytes.span(), to);
        }
    }
    static rt::Task<bool> send_all(std::shared_ptr<transport::KivSocket> sender, std::shared_ptr<transport::KivSocket> sink,
                                   transport::SocketAddr relay, const std::vector<std::uint8_t>& bytes) {
        for (std::size_t off = 0; off < bytes.size(); off += kDatagram) {
            const std::size_t n = std::min(kDatagram, bytes.size() - off);
            (void)co_await sender->send_to(std::span<const std::uint8_t>(bytes.data() + off, n), relay);
        }
        std::size_t received = 0;
        while (received < bytes.size()) {
            auto got = co_await rt::timeout(kStallAfter, sink->recv_from());
            if (!got || !*got) co_return false;
            received += (*got)->bytes.size();
        }
        co_return true;
    }
    bool transfer(const std::vector<std::uint8_t>& bytes) {
        const std::size_t count = (bytes.size() + kDatagram - 1) / kDatagram;
        auto fwd = runtime()->spawn(forward(relay, sink->local_addr(), count));
        const bool ok = runtime()->block_on(send_all(sender, sink, relay->local_addr(), bytes));
        (void)runtime()->block_on(fwd.join());
        if (!ok) ++stalls;
        return ok;
    }
};

void BM_PlainUdpTwoHops(benchmark::State& state) {
    static Udp u;
    const std::vector<std::uint8_t> bytes(kStateSize, 0x5A);
    timed_transfers(state, [] {}, [&] { return u.transfer(bytes); }, u.stalls, "plain transfer lost datagrams");
}
BENCHMARK(BM_PlainUdpTwoHops)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks(argc, argv, reporter)) return 1;
    const double ours = reporter.rate("BM_MigrationTransfer/manual_time");
    const double base = reporter.rate("BM_PlainUdpTwoHops/manual_time");
    std::printf("migration stalls: %zu\n", mesh_rig().stalls);
    if (base > 0) std::printf("RATIO migration_transfer_vs_loopback %.3f\n", ours / base);
    return 0;
}
