// Daemon snapshots of 2 MiB and 8 MiB moved between three started mesh nodes on loopback with
// the default 256 KiB receive buffers, from the orchestrator's TakeSnapshot until the target's
// RestoreComplete is back at the orchestrator (source -> orchestrator -> target, every chunk paced
// by the next hop's grants), against the same bytes sent as 7000-byte plain UDP datagrams over two
// loopback hops with the same buffers and the same window of bytes out, the sink telling the
// sender its total. Rounds of both sides are interleaved; each migration then runs to its end and
// counts as completed or not.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "compute/wire.hpp"
#include "mesh/node.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "support/mesh_join.hpp"
#include "support/migration_host.hpp"
#include "support/rates.hpp"
#include "transport/socket.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kDatagram = 7000;
constexpr std::uint64_t kDefaultBuffer = 262144;  // a node's default receive and send buffers
constexpr auto kStallAfter = 20s;
constexpr int kRounds = 10;

std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = bench::must(rt::Runtime::create("kvbenchmig", 3), "runtime");
    return rt;
}

Secret<32> psk() {
    std::array<std::uint8_t, 32> k;
    k.fill(9);
    return Secret<32>(std::span<const std::uint8_t, 32>(k));
}

// A node with the default settings but for the address.
std::shared_ptr<mesh::MeshNode> node() {
    return bench::make_node(*runtime(), mesh::MeshNodeConfig(*transport::SocketAddr::parse("127.0.0.1:0"), psk()));
}

void join(mesh::MeshNode& a, mesh::MeshNode& b) { bench::join(*runtime(), a, b); }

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
    std::map<std::size_t, int> attempted, completed;  // by state size

    Mesh() {
        o.node = node();
        s.node = node();
        t.node = node();
        join(*o.node, *s.node);
        join(*o.node, *t.node);
        join(*s.node, *t.node);
        for (auto* h : {&o, &s, &t}) {
            bench::start(*runtime(), *h->node);
            h->install();
        }
    }
    ~Mesh() {
        for (auto* h : {&o, &s, &t}) (void)runtime()->block_on(h->node->shutdown());
    }

    // Puts the daemon back at S, ready to move to T again.
    void reset(std::size_t state_bytes) {
        for (auto* h : {&o, &s, &t}) (void)h->registry->unregister(origin);
        s.registry->register_if_absent(
            origin, std::make_shared<compute::DaemonHost>(daemon_kp, std::make_unique<test::ChainDaemon>(state_bytes)));
        t.target->register_factory(origin, compute::DaemonFactory{daemon_kp, [] { return std::make_unique<test::ChainDaemon>(); }, {}});
        t.restored = 0;
    }

    // The transfer, timed until the restore is reported back; `end` then waits (untimed, by the
    // caller) for the rest of the migration. False when the transfer stalled.
    bool transfer() {
        o.orchestrator->begin(origin, s.node->node_id, t.node->node_id);
        const auto take = Bytes::from_vector(*compute::wire::encode(compute::msg::TakeSnapshot{origin, t.node->node_id}));
        (void)runtime()->block_on(o.node->send_migration(s.node->node_id, take));
        return wait_for(
            [&] {
                auto p = o.orchestrator->phase(origin);
                return !p || *p >= compute::MigrationPhase::Replay;
            },
            kStallAfter);
    }
    // Whether the migration ran to its end: the target hosts the daemon, no record is left. A
    // migration that did not is cleared everywhere.
    bool end(std::size_t state_bytes) {
        ++attempted[state_bytes];
        const bool done = wait_for([&] { return !o.orchestrator->phase(origin) && s.source->records().size() == 0; },
                                   kStallAfter) &&
                          t.restored.load() == 1 && t.registry->contains(origin) && !s.registry->contains(origin);
        if (done) {
            ++completed[state_bytes];
            return true;
        }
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

// Plain UDP: sender -> relay -> sink, the relay forwarding each datagram as it arrives, the sink
// reading them as they come and telling the sender its running total every quarter window, and
// the sender keeping at most a window of bytes out: the migration's pacing without its sealing,
// handler and copies.
struct Udp {
    std::shared_ptr<transport::KivSocket> sender = sock(), relay = sock(), sink = sock();

    static std::shared_ptr<transport::KivSocket> sock() {
        return bench::must(runtime()->block_on(transport::KivSocket::with_config(
                               {*transport::SocketAddr::parse("127.0.0.1:0"), kDefaultBuffer, kDefaultBuffer})),
                           "UDP socket on 127.0.0.1");
    }

    static rt::Task<void> forward(std::shared_ptr<transport::KivSocket> relay, transport::SocketAddr to, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            auto got = co_await rt::timeout(kStallAfter, relay->recv_from());
            if (!got || !*got) co_return;
            (void)co_await relay->send_to((*got)->bytes.span(), to);
        }
    }
    static rt::Task<bool> sink_all(std::shared_ptr<transport::KivSocket> sink, transport::SocketAddr sender,
                                   std::size_t total) {
        std::uint64_t received = 0, told = 0;
        while (received < total) {
            auto got = co_await rt::timeout(kStallAfter, sink->recv_from());
            if (!got || !*got) co_return false;
            received += (*got)->bytes.size();
            if (received - told >= mesh::kMigrationGrantStep || received == total) {
                told = received;
                (void)co_await sink->send_to(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&told), 8),
                                             sender);
            }
        }
        co_return true;
    }
    static rt::Task<bool> send_all(std::shared_ptr<transport::KivSocket> sender, transport::SocketAddr relay,
                                   const std::vector<std::uint8_t>& bytes) {
        std::uint64_t acked = 0;
        for (std::size_t off = 0; off < bytes.size();) {
            const std::size_t n = std::min(kDatagram, bytes.size() - off);
            if (off - acked + n > mesh::kMigrationWindow) {
                auto got = co_await rt::timeout(kStallAfter, sender->recv_from());
                if (!got || !*got || (*got)->bytes.size() != 8) co_return false;
                std::memcpy(&acked, (*got)->bytes.data(), 8);
                continue;
            }
            (void)co_await sender->send_to(std::span<const std::uint8_t>(bytes.data() + off, n), relay);
            off += n;
        }
        // The last total, so that the next round starts from nothing out.
        while (acked < bytes.size()) {
            auto got = co_await rt::timeout(kStallAfter, sender->recv_from());
            if (!got || !*got || (*got)->bytes.size() != 8) co_return false;
            std::memcpy(&acked, (*got)->bytes.data(), 8);
        }
        co_return true;
    }
    bool transfer(const std::vector<std::uint8_t>& bytes) {
        const std::size_t count = (bytes.size() + kDatagram - 1) / kDatagram;
        auto fwd = runtime()->spawn(forward(relay, sink->local_addr(), count));
        auto sunk = runtime()->spawn(sink_all(sink, sender->local_addr(), bytes.size()));
        const bool sent = runtime()->block_on(send_all(sender, relay->local_addr(), bytes));
        const auto ok = runtime()->block_on(sunk.join());
        (void)runtime()->block_on(fwd.join());
        return sent && ok && *ok;
    }
};

void report(benchmark::State& state, std::size_t bytes, std::size_t done) {
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
    state.SetBytesProcessed(static_cast<std::int64_t>(done * bytes));
}

void BM_MigrationTransfer(benchmark::State& state) {
    auto& m = mesh_rig();
    const auto bytes = static_cast<std::size_t>(state.range(0));
    std::size_t done = 0;
    for (auto _ : state) {
        m.reset(bytes);
        const auto t0 = std::chrono::steady_clock::now();
        const bool moved = m.transfer();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (m.end(bytes) && moved) ++done;
    }
    report(state, bytes, done);
}
BENCHMARK(BM_MigrationTransfer)->Arg(2 << 20)->Arg(8 << 20)->UseManualTime()->Iterations(1)->Repetitions(kRounds)
    ->Unit(benchmark::kMillisecond);

void BM_PlainUdpTwoHops(benchmark::State& state) {
    static Udp u;
    const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::size_t done = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = u.transfer(bytes);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        done += ok;
    }
    report(state, bytes.size(), done);
}
BENCHMARK(BM_PlainUdpTwoHops)->Arg(2 << 20)->Arg(8 << 20)->UseManualTime()->Iterations(1)->Repetitions(kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    auto& m = mesh_rig();
    for (const auto& [bytes, tries] : m.attempted) {
        std::printf("migrations of %zu MiB with default buffers: %d of %d completed\n", bytes >> 20, m.completed[bytes], tries);
    }
    // Baseline: the same bytes through a plain UDP relay, paced by the same window and grant step
    // but nothing sealed, handled or copied: the physical reference of two paced loopback hops.
    // Median rounds.
    kiv::bench::print_ratios(reporter, {{"migration_transfer_vs_loopback_2mib", "BM_MigrationTransfer/2097152/manual_time",
                                         "BM_PlainUdpTwoHops/2097152/manual_time"},
                                        {"migration_transfer_vs_loopback", "BM_MigrationTransfer/8388608/manual_time",
                                         "BM_PlainUdpTwoHops/8388608/manual_time"}});
    // Completed moves of 8 MiB over attempted ones, every node with its default receive buffers.
    const int tries = m.attempted[8u << 20];
    if (tries > 0) std::printf("RATIO migration_8mib_default_buffers %.3f\n", double(m.completed[8u << 20]) / tries);
    return 0;
}
