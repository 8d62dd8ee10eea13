// Stream data end to end between two started nodes on loopback (send_on_stream on one node,
// poll_shard on the other) against the bare session path in the same run: a pooled builder's
// packets sent on a plain socket, received on another, opened with the session's receive cipher
// (replay check, decryption, commit) and split with read_events. 100-byte and 1-KiB events;
// the unbounded window is the compared figure, the windowed one (grants flowing back) is printed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sodium.h>
#include <vector>

#include "mesh/node.hpp"
#include "mesh/packet_fill.hpp"
#include "support/rates.hpp"
#include "transport/cipher.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"

using namespace kiv;

namespace {

constexpr std::size_t kEvents = 256;  // events per iteration
const std::size_t kSizes[] = {100, 1024};

std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = *rt::Runtime::create("kvbenchstream", 2);
    return rt;
}

mesh::MeshNodeConfig config() {
    mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
    cfg.recv_buffer_size = cfg.send_buffer_size = 4 << 20;
    return cfg;
}

std::shared_ptr<mesh::MeshNode> make_node() {
    return *runtime()->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), config()));
}

struct Pair {
    std::shared_ptr<mesh::MeshNode> a, b;
    explicit Pair(bool start) : a(make_node()), b(make_node()) {
        auto accepted = runtime()->spawn(b->accept(a->node_id));
        (void)runtime()->block_on(a->connect(b->local_addr(), b->static_public_key(), b->node_id));
        (void)runtime()->block_on(accepted.join());
        if (!start) return;
        runtime()->block_on([](mesh::MeshNode& x, mesh::MeshNode& y) -> rt::Task<void> {
            x.start();
            y.start();
            co_return;
        }(*a, *b));
    }
};

std::vector<Bytes> events_of(std::size_t size) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < kEvents; ++i) out.push_back(Bytes::from_vector(std::vector<std::uint8_t>(size, 0x41)));
    return out;
}

// Polls b's shard until `n` events came out; false after a generous bound of empty polls.
bool drain(mesh::MeshNode& b, std::uint16_t shard, std::size_t n) {
    std::size_t got = 0;
    for (std::size_t idle = 0; got < n && idle < 2'000'000; ++idle) {
        auto r = runtime()->block_on(b.poll_shard(shard, std::nullopt, 4096));
        if (!r->events.empty()) idle = 0;
        got += r->events.size();
    }
    return got == n;
}

// The events in one-packet groups: a windowed send that meets a full window is retried whole,
// so each call carries one packet and nothing goes out twice.
std::vector<std::vector<Bytes>> packet_groups(const std::vector<Bytes>& events) {
    std::vector<std::vector<Bytes>> out;
    mesh::PacketFill fill;
    for (const Bytes& e : events) {
        if (fill.full_for(e)) {
            out.emplace_back(fill.events().begin(), fill.events().end());
            fill.clear();
        }
        fill.add(e);
    }
    if (!fill.empty()) out.emplace_back(fill.events().begin(), fill.events().end());
    return out;
}

void stream_e2e(benchmark::State& state, std::uint32_t window) {
    static Pair p(true);
    static std::uint64_t next_stream = 4;  // shard 0 of 4, a fresh stream per run
    const std::uint64_t stream = next_stream;
    next_stream += 4;
    auto h = *p.a->open_stream(p.b->node_id, stream, mesh::StreamConfig{window, 1, false});
    // The receiving end's stream has the same window (a stream made by its first packet would
    // have the default one and grant every packet).
    (void)p.b->open_stream(p.a->node_id, stream, mesh::StreamConfig{window, 1, false});
    const auto events = events_of(kSizes[state.range(0)]);
    const auto groups = packet_groups(events);
    for (auto _ : state) {
        bool ok = true;
        if (window == 0) {
            ok = runtime()->block_on(p.a->send_on_stream(h, events)).has_value();
        } else {
            for (const auto& g : groups) ok = ok && runtime()->block_on(p.a->send_with_retry(h, g, 100000)).has_value();
        }
        if (!ok || !drain(*p.b, 0, kEvents)) state.SkipWithError("lost events");
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_StreamE2E(benchmark::State& state) { stream_e2e(state, 0); }
BENCHMARK(BM_StreamE2E)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

void BM_StreamE2EWindowed(benchmark::State& state) { stream_e2e(state, mesh::DEFAULT_STREAM_WINDOW_BYTES); }
BENCHMARK(BM_StreamE2EWindowed)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// The bare path, shaped like the node's: a receiving task of its own opens and splits each packet
// as it comes (replay check, decryption, commit, read_events) and counts the events; the sender
// builds the packets with the session's pooled builder and sends them; the host waits for the
// count.
struct Bare {
    Pair p{false};
    std::shared_ptr<transport::KivSession> tx = p.a->peers->get(p.b->node_id)->session;
    std::shared_ptr<transport::KivSession> rx = p.b->peers->get(p.a->node_id)->session;
    std::shared_ptr<transport::KivSocket> out = socket(), in = socket();
    std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t seq = 0;

    static std::shared_ptr<transport::KivSocket> socket() {
        return *runtime()->block_on(
            transport::KivSocket::with_config({*transport::SocketAddr::parse("127.0.0.1:0"), 4 << 20, 4 << 20}));
    }
    Bare() {
        runtime()->spawn([](std::shared_ptr<transport::KivSession> rx, std::shared_ptr<transport::KivSocket> in,
                            std::shared_ptr<std::atomic<std::uint64_t>> received) -> rt::Task<void> {
            for (;;) {
                auto d = co_await in->recv_from();
                if (!d) continue;
                auto pkt = transport::ParsedPacket::parse(d->bytes, d->from);
                if (!pkt || !pkt->payload_len_consistent()) continue;
                auto& cipher = rx->rx_cipher();
                const auto ctr = pkt->header.packet_counter();
                if (!cipher.check_rx_counter(ctr)) continue;
                auto plain = cipher.decrypt(ctr, transport::associated_data(pkt->header), pkt->payload.span());
                if (!plain || !cipher.update_rx_counter(ctr)) continue;
                const auto list = transport::EventFrame::read_events(*plain, pkt->header.event_count());
                for (std::size_t e = 0; e < list.size(); ++e) benchmark::DoNotOptimize(list[e]);
                received->fetch_add(list.size(), std::memory_order_release);
            }
        }(rx, in, received));
    }
};

rt::Task<bool> bare_send(Bare& b, const std::vector<Bytes>& events) {
    auto builder = b.tx->pool().get();
    mesh::PacketFill fill;
    for (std::size_t i = 0; i <= events.size(); ++i) {
        const bool end = i == events.size();
        if (end ? !fill.empty() : fill.full_for(events[i])) {
            const Bytes pkt = builder.build(1, b.seq++, fill.events(), 0);
            if (!co_await b.out->send_to(pkt.span(), b.in->local_addr())) co_return false;
            fill.clear();
        }
        if (!end) fill.add(events[i]);
    }
    co_return true;
}

void BM_BareSession(benchmark::State& state) {
    static Bare b;
    const auto events = events_of(kSizes[state.range(0)]);
    for (auto _ : state) {
        const std::uint64_t target = b.received->load() + kEvents;
        bool ok = runtime()->block_on(bare_send(b, events));
        // Read on the runtime, as the node's poll is.
        for (std::size_t idle = 0; ok && idle < 2'000'000; ++idle) {
            const auto got = runtime()->block_on([](std::atomic<std::uint64_t>& n) -> rt::Task<std::uint64_t> {
                co_return n.load(std::memory_order_acquire);
            }(*b.received));
            if (got >= target) break;
        }
        if (!ok || b.received->load() != target) state.SkipWithError("lost packets");
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_BareSession)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks(argc, argv, reporter)) return 1;
    double worst = 0;
    for (int i = 0; i < 2; ++i) {
        const std::string arg = "/" + std::to_string(i) + "/real_time";
        const double ours = reporter.rate("BM_StreamE2E" + arg), windowed = reporter.rate("BM_StreamE2EWindowed" + arg),
                     base = reporter.rate("BM_BareSession" + arg);
        std::printf("%zu-byte events: stream %.0f/s, windowed stream %.0f/s, bare session %.0f/s\n", kSizes[i], ours,
                    windowed, base);
        if (base > 0) {
            std::printf("windowed stream vs bare session (%zu-byte events): %.3f\n", kSizes[i], windowed / base);
            worst = (i == 0 || ours / base < worst) ? ours / base : worst;
        }
    }
    std::printf("RATIO stream_e2e_vs_bare_session %.3f\n", worst);
    std::fflush(stdout);
    std::_Exit(0);  // the static nodes and runtime need no orderly teardown here
}
