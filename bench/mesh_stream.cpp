// Stream data end to end between two started nodes on loopback (send_on_stream on one node,
// poll_shard on the other) against the bare session path in the same run: a pooled builder's
// packets sent on a plain socket, received on another, opened with the session's receive cipher
// (replay check, decryption, commit) and split with read_events. 100-byte and 1-KiB events;
// the unbounded window is the compared figure, the windowed one (grants flowing back) is printed.
#include <benchmark/benchmark.h>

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

void stream_e2e(benchmark::State& state, std::uint32_t window) {
    static Pair p(true);
    static std::uint64_t next_stream = 4;  // shard 0 of 4, a fresh stream per benchmark
    const std::uint64_t stream = next_stream;
    next_stream += 4;
    auto h = *p.a->open_stream(p.b->node_id, stream, mesh::StreamConfig{window, 1, false});
    const auto events = events_of(kSizes[state.range(0)]);
    for (auto _ : state) {
        auto r = runtime()->block_on(p.a->send_with_retry(h, events, 100000));
        if (!r || !drain(*p.b, 0, kEvents)) state.SkipWithError("lost events");
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_StreamE2E(benchmark::State& state) { stream_e2e(state, 0); }
BENCHMARK(BM_StreamE2E)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

void BM_StreamE2EWindowed(benchmark::State& state) { stream_e2e(state, mesh::DEFAULT_STREAM_WINDOW_BYTES); }
BENCHMARK(BM_StreamE2EWindowed)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// The same events built into packets with the session's pooled builder, sent, received, opened
// and split, all by hand.
rt::Task<bool> bare_round(transport::KivSession& tx, transport::KivSession& rx, transport::KivSocket& out,
                          transport::KivSocket& in, const std::vector<Bytes>& events) {
    std::size_t packets = 0, seq = 0;
    {
        auto builder = tx.pool().get();
        mesh::PacketFill fill;
        for (std::size_t i = 0; i <= events.size(); ++i) {
            const bool end = i == events.size();
            if (end ? !fill.empty() : fill.full_for(events[i])) {
                const Bytes pkt = builder.build(1, seq++, fill.events(), 0);
                if (!co_await out.send_to(pkt.span(), in.local_addr())) co_return false;
                ++packets;
                fill.clear();
            }
            if (!end) fill.add(events[i]);
        }
    }
    std::size_t got = 0;
    for (std::size_t i = 0; i < packets; ++i) {
        auto d = co_await in.recv_from();
        if (!d) co_return false;
        auto pkt = transport::ParsedPacket::parse(d->bytes, d->from);
        if (!pkt || !pkt->payload_len_consistent()) co_return false;
        auto& cipher = rx.rx_cipher();
        const auto ctr = pkt->header.packet_counter();
        if (!cipher.check_rx_counter(ctr)) co_return false;
        auto plain = cipher.decrypt(ctr, transport::associated_data(pkt->header), pkt->payload.span());
        if (!plain || !cipher.update_rx_counter(ctr)) co_return false;
        const auto list = transport::EventFrame::read_events(*plain, pkt->header.event_count());
        for (std::size_t e = 0; e < list.size(); ++e) benchmark::DoNotOptimize(list[e]);
        got += list.size();
    }
    co_return got == events.size();
}

void BM_BareSession(benchmark::State& state) {
    static Pair p(false);
    static auto tx = p.a->peers->get(p.b->node_id)->session;
    static auto rx = p.b->peers->get(p.a->node_id)->session;
    static auto out = *runtime()->block_on(
        transport::KivSocket::with_config({*transport::SocketAddr::parse("127.0.0.1:0"), 4 << 20, 4 << 20}));
    static auto in = *runtime()->block_on(
        transport::KivSocket::with_config({*transport::SocketAddr::parse("127.0.0.1:0"), 4 << 20, 4 << 20}));
    const auto events = events_of(kSizes[state.range(0)]);
    for (auto _ : state) {
        if (!runtime()->block_on(bare_round(*tx, *rx, *out, *in, events))) state.SkipWithError("lost packets");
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
