// Session bookkeeping against its bare minimum.
// Receive: a full packet (579 ten-byte events) through parse, replay pre-check,
// decryption, commit, stream lookup, the reliability verdict and the rx sequence update,
// against parse plus a raw ChaCha20-Poly1305 decryption of the same bytes.
// Credit: 4 threads reserving and disarming on 4 streams of one session, against the same
// bookkeeping on a sharded table with a lock per shard (bench/support/sharded_baseline.hpp).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <sodium.h>
#include <string>
#include <vector>

#include "support/rates.hpp"
#include "support/sharded_baseline.hpp"
#include "transport/session.hpp"
#include "util/clock.hpp"

using namespace kiv;
using namespace kiv::transport;

namespace {

constexpr std::uint64_t kSession = 0x0123456789ABCDEFull;
constexpr std::size_t kEvents = 579, kEventSize = 10;
constexpr std::size_t kRing = 16;

Key key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> k;
    k.fill(fill);
    return Key(std::span<const std::uint8_t, 32>(k));
}

// A session that receives what a builder sealed with key 7 sends.
std::shared_ptr<KivSession> receiver() {
    SessionKeys keys;
    keys.tx_key = key_of(8);
    keys.rx_key = key_of(7);
    keys.session_id = kSession;
    return KivSession::create(std::move(keys), *SocketAddr::parse("127.0.0.1:9"), 1, true);
}

std::vector<Bytes> sealed_ring() {
    std::vector<Bytes> evs;
    for (std::size_t i = 0; i < kEvents; ++i) evs.push_back(Bytes::copy_from(std::string(kEventSize, 'a' + i % 26)));
    ThreadLocalPool pool(1, key_of(7), kSession, std::make_shared<std::atomic<std::uint64_t>>(0));
    auto loan = pool.get();
    std::vector<Bytes> ring;
    for (std::size_t i = 0; i < kRing; ++i) ring.push_back(loan.build(1, i, evs, FLAG_RELIABLE));
    return ring;
}

void BM_SessionRx(benchmark::State& state) {
    const auto ring = sealed_ring();
    const SocketAddr from = *SocketAddr::parse("127.0.0.1:9");
    auto session = receiver();
    std::size_t i = 0;
    for (auto _ : state) {
        if (i == kRing) {  // counters and sequences start over with a fresh session
            state.PauseTiming();
            session = receiver();
            i = 0;
            state.ResumeTiming();
        }
        auto pkt = ParsedPacket::parse(ring[i++], from);
        if (!pkt || !pkt->payload_len_consistent()) state.SkipWithError("parse failed");
        const std::uint64_t c = pkt->header.packet_counter();
        PacketCipher& rx = session->rx_cipher();
        if (!rx.check_rx_counter(c)) state.SkipWithError("replay check failed");
        auto plain = rx.decrypt(c, associated_data(pkt->header), pkt->payload.span());
        if (!plain || !rx.update_rx_counter(c)) state.SkipWithError("open failed");
        const std::uint64_t seq = pkt->header.sequence();
        const bool accepted = session->get_or_create_stream(pkt->header.stream_id(), [&](StreamState& st) {
            if (!st.with_reliability(seq)) return false;
            st.update_rx_seq(seq);
            return true;
        });
        if (!accepted) state.SkipWithError("sequence refused");
        benchmark::DoNotOptimize(plain->data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawRx(benchmark::State& state) {
    const auto ring = sealed_ring();
    const SocketAddr from = *SocketAddr::parse("127.0.0.1:9");
    const Key key = key_of(7);
    std::vector<std::uint8_t> out(kEvents * (4 + kEventSize));
    std::size_t i = 0;
    for (auto _ : state) {
        auto pkt = ParsedPacket::parse(ring[i++ % kRing], from);
        if (!pkt) state.SkipWithError("parse failed");
        std::array<std::uint8_t, NONCE_SIZE> nonce;
        put_u32(nonce.data(), pkt->header.nonce_prefix());
        put_u64(nonce.data() + 4, pkt->header.packet_counter());
        const auto ad = associated_data(pkt->header);
        unsigned long long n = 0;
        if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, pkt->payload.data(),
                                                      pkt->payload.size(), ad.data(), ad.size(), nonce.data(),
                                                      key.data()) != 0) {
            state.SkipWithError("raw decrypt failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- credit ---------------------------------------------------------------------------

constexpr std::uint32_t kWindow = 1u << 30;
constexpr std::uint32_t kBytes = 100;

std::shared_ptr<KivSession> g_session;

// A stream's send bookkeeping as the baseline keeps it; held by pointer, as the session holds
// its streams.
struct BaselineStream {
    std::uint64_t epoch = 0;
    std::uint32_t window = kWindow;
    std::atomic<std::uint32_t> credit{kWindow};
    std::atomic<std::uint64_t> reserved{0}, seq{0}, last_activity_ns{0};
};
kiv::bench::ShardedBaseline<std::unique_ptr<BaselineStream>>* g_baseline = nullptr;

void BM_SessionCredit(benchmark::State& state) {
    const std::uint64_t id = static_cast<std::uint64_t>(state.thread_index());
    for (auto _ : state) {
        auto out = KivSession::try_acquire_tx_credit_inner(g_session, id, true, id + 1, kBytes);
        if (out.granted()) {
            if (out.guard) out.guard->disarm();
        } else {  // a long run spends the window: top it up as a peer's grant would
            g_session->read_stream(id, [](const StreamState& st) {
                st.send.on_grant(st.send.books().charged(), st.send.books().window_id(), 0);
            });
        }
        benchmark::DoNotOptimize(out.sequence);
    }
    state.SetItemsProcessed(state.iterations());
}

// What a reservation does: the clock, then under the stream's shard read lock the epoch test,
// the credit taken with a compare-and-swap, the reserved bytes, the activity time and the next
// sequence number.
void BM_BaselineCredit(benchmark::State& state) {
    const std::uint64_t id = static_cast<std::uint64_t>(state.thread_index());
    auto& table = *g_baseline;
    for (auto _ : state) {
        const std::uint64_t now = kiv::clock::unix_ns();
        const std::uint64_t seq = table.read(id, [&](const auto& m, const auto& key) -> std::uint64_t {
            auto it = m.find(key);
            if (it == m.end() || it->second->epoch != id + 1) return ~0ull;
            BaselineStream& st = *it->second;
            std::uint32_t c = st.credit.load(std::memory_order_relaxed);
            do {
                if (c < kBytes) {  // top up, as above
                    st.credit.store(kWindow, std::memory_order_relaxed);
                    c = kWindow;
                }
            } while (!st.credit.compare_exchange_weak(c, c - kBytes, std::memory_order_acq_rel, std::memory_order_relaxed));
            st.reserved.fetch_add(kBytes, std::memory_order_relaxed);
            st.last_activity_ns.store(now, std::memory_order_relaxed);
            return st.seq.fetch_add(1, std::memory_order_relaxed);
        });
        if (seq == ~0ull) state.SkipWithError("missing");
        benchmark::DoNotOptimize(seq);
    }
    state.SetItemsProcessed(state.iterations());
}

constexpr int kRounds = 7;
#define ROUNDS Repetitions(kRounds)->ReportAggregatesOnly(true)
BENCHMARK(BM_SessionRx)->ROUNDS;
BENCHMARK(BM_RawRx)->ROUNDS;
BENCHMARK(BM_SessionCredit)->Threads(1)->Threads(4)->UseRealTime()->ROUNDS;
BENCHMARK(BM_BaselineCredit)->Threads(1)->Threads(4)->UseRealTime()->ROUNDS;

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;

    g_session = receiver();
    for (std::uint64_t id = 0; id < 4; ++id) g_session->open_stream_full(id, false, 1, kWindow);  // epochs 1..4
    kiv::bench::ShardedBaseline<std::unique_ptr<BaselineStream>> baseline;
    for (std::uint64_t id = 0; id < 4; ++id) {
        auto st = std::make_unique<BaselineStream>();
        st->epoch = id + 1;
        baseline.write(id, [&](auto& m, const auto&) { m.emplace(id, std::move(st)); });
    }
    g_baseline = &baseline;

    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    // session_rx: the bare minimum of receiving a packet (parse and a raw AEAD open), without the
    // replay window and stream bookkeeping the session must add. session_credit: the same
    // bookkeeping on 16 shards of a flat hash map, each behind a reader-writer spin lock, hashing
    // stream ids with the same keyed hash.
    kiv::bench::print_ratios(reporter, {
        {"session_rx_579x10", "BM_SessionRx", "BM_RawRx"},
        {"session_credit_4t", "BM_SessionCredit/real_time/threads:4", "BM_BaselineCredit/real_time/threads:4"},
    });
    g_session.reset();
    return 0;
}
