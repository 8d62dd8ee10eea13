// The packet path against raw ChaCha20-Poly1305 of the same payload length: building
// and sealing a full packet (579 ten-byte events; 7 one-KiB events) and opening and
// parsing it. Handshakes per second (both sides in one thread) against four X25519
// operations (two per side), and against the six a handshake really needs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sodium.h>
#include <string>
#include <vector>

#include "transport/builder.hpp"
#include "transport/cipher.hpp"
#include "transport/handshake.hpp"
#include "transport/packet.hpp"
#include "support/rates.hpp"

using namespace kiv;
using namespace kiv::transport;

namespace {

constexpr std::uint64_t kSession = 0x0123456789ABCDEFull;

struct Shape {
    const char* name;
    std::size_t count;
    std::size_t size;
};
constexpr Shape kShapes[] = {{"579x10", 579, 10}, {"7x1024", 7, 1024}};

Key test_key() {
    std::array<std::uint8_t, 32> k;
    k.fill(0x42);
    return Key(std::span<const std::uint8_t, 32>(k));
}

std::vector<Bytes> make_events(const Shape& s) {
    std::vector<Bytes> evs;
    for (std::size_t i = 0; i < s.count; ++i) evs.push_back(Bytes::copy_from(std::string(s.size, 'a' + i % 26)));
    return evs;
}

std::size_t framed_len(const Shape& s) { return s.count * (4 + s.size); }

void BM_BuildSeal(benchmark::State& state) {
    const Shape& s = kShapes[state.range(0)];
    auto evs = make_events(s);
    ThreadLocalPool pool(4, test_key(), kSession, std::make_shared<std::atomic<std::uint64_t>>(0));
    for (auto _ : state) {
        Bytes pkt = pool.get().build(1, 0, evs, 0);
        benchmark::DoNotOptimize(pkt.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(framed_len(s)));
    state.SetLabel(s.name);
}

void BM_RawEncrypt(benchmark::State& state) {
    const Shape& s = kShapes[state.range(0)];
    const std::size_t n = framed_len(s);
    std::vector<std::uint8_t> plain(n, 'a'), out(n + TAG_SIZE);
    std::array<std::uint8_t, AD_SIZE> ad{};
    std::array<std::uint8_t, NONCE_SIZE> nonce{};
    const Key key = test_key();
    std::uint64_t ctr = 0;
    for (auto _ : state) {
        std::memcpy(nonce.data() + 4, &ctr, 8);
        ++ctr;
        unsigned long long out_len = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plain.data(), n, ad.data(), ad.size(), nullptr,
                                                  nonce.data(), key.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
    state.SetLabel(s.name);
}

// Open and parse: parse, length rule, replay pre-check, decryption, commit, frames.
// A ring of 16 packets with counters 0..15; the receiver starts afresh each lap.
void BM_OpenParse(benchmark::State& state) {
    const Shape& s = kShapes[state.range(0)];
    auto evs = make_events(s);
    const Key key = test_key();
    ThreadLocalPool pool(1, key, kSession, std::make_shared<std::atomic<std::uint64_t>>(0));
    constexpr std::size_t kRing = 16;
    std::vector<Bytes> ring;
    {
        auto loan = pool.get();
        for (std::size_t i = 0; i < kRing; ++i) ring.push_back(loan.build(1, i, evs, 0));
    }
    const SocketAddr from = *SocketAddr::parse("127.0.0.1:9");
    auto rx = std::make_unique<PacketCipher>(key, nonce_prefix_of(kSession));
    std::size_t i = 0;
    for (auto _ : state) {
        if (i == kRing) {
            rx = std::make_unique<PacketCipher>(key, nonce_prefix_of(kSession));
            i = 0;
        }
        auto pkt = ParsedPacket::parse(ring[i++], from);
        if (!pkt || !pkt->payload_len_consistent()) state.SkipWithError("parse failed");
        const std::uint64_t c = pkt->header.packet_counter();
        if (!rx->check_rx_counter(c)) state.SkipWithError("replay check failed");
        auto plain = rx->decrypt(c, associated_data(pkt->header), pkt->payload.span());
        if (!plain || !rx->update_rx_counter(c)) state.SkipWithError("open failed");
        auto events = EventFrame::read_events(*plain, pkt->header.event_count());
        if (events.size() != s.count) state.SkipWithError("wrong event count");
        benchmark::DoNotOptimize(events.view(events.size() - 1).data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(framed_len(s)));
    state.SetLabel(s.name);
}

void BM_RawDecrypt(benchmark::State& state) {
    const Shape& s = kShapes[state.range(0)];
    const std::size_t n = framed_len(s);
    std::vector<std::uint8_t> plain(n, 'a'), sealed(n + TAG_SIZE), out(n);
    std::array<std::uint8_t, AD_SIZE> ad{};
    std::array<std::uint8_t, NONCE_SIZE> nonce{};
    const Key key = test_key();
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), n, ad.data(), ad.size(), nullptr,
                                              nonce.data(), key.data());
    for (auto _ : state) {
        unsigned long long out_len = 0;
        int rc = crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(), sealed.size(),
                                                           ad.data(), ad.size(), nonce.data(), key.data());
        if (rc != 0) state.SkipWithError("raw decrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
    state.SetLabel(s.name);
}

void BM_Handshake(benchmark::State& state) {
    const StaticKeypair server = StaticKeypair::generate();
    const Key psk = test_key();
    for (auto _ : state) {
        auto i = NoiseHandshake::initiator_with_prologue(psk.span(), server.public_key, {});
        auto r = NoiseHandshake::responder_with_prologue(server, psk.span(), {});
        auto m1 = i->write_message();
        if (!m1 || !r->read_message(*m1)) state.SkipWithError("message 1 failed");
        auto m2 = r->write_message();
        if (!m2 || !i->read_message(*m2)) state.SkipWithError("message 2 failed");
        auto ki = std::move(*i).into_session_keys();
        auto kr = std::move(*r).into_session_keys();
        if (!ki || !kr) state.SkipWithError("keys failed");
        benchmark::DoNotOptimize(ki->session_id);
    }
    state.SetItemsProcessed(state.iterations());
}

// The curve work of one handshake: per side two DH results (the baseline) and, with
// argument 1, the ephemeral key as well (what a handshake really has to do).
void BM_RawX25519(benchmark::State& state) {
    const bool with_ephemeral = state.range(0) != 0;
    std::array<std::uint8_t, 32> a, b, pa, pb, out;
    randombytes_buf(a.data(), a.size());
    randombytes_buf(b.data(), b.size());
    crypto_scalarmult_base(pa.data(), a.data());
    crypto_scalarmult_base(pb.data(), b.data());
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            if (with_ephemeral) {
                crypto_scalarmult_base(out.data(), side ? b.data() : a.data());
                benchmark::DoNotOptimize(out.data());
            }
            for (int op = 0; op < 2; ++op) {
                if (crypto_scalarmult(out.data(), side ? b.data() : a.data(), side ? pa.data() : pb.data()) != 0) {
                    state.SkipWithError("x25519 failed");
                }
                benchmark::DoNotOptimize(out.data());
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Medians of interleaved rounds: the machine may be busy with other work.
constexpr int kRounds = 7;
BENCHMARK(BM_BuildSeal)->Arg(0)->Arg(1)->Repetitions(kRounds)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawEncrypt)->Arg(0)->Arg(1)->Repetitions(kRounds)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenParse)->Arg(0)->Arg(1)->Repetitions(kRounds)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawDecrypt)->Arg(0)->Arg(1)->Repetitions(kRounds)->ReportAggregatesOnly(true);
BENCHMARK(BM_Handshake)->Repetitions(kRounds)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawX25519)->Arg(0)->Arg(1)->Repetitions(kRounds)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    // seal/open: raw ChaCha20-Poly1305 of the same framed length, the physical floor (no header,
    // framing, counter or replay window). handshake: the X25519 operations alone (see below).
    std::vector<kiv::bench::Comparison> pairs;
    for (int i = 0; i < 2; ++i) {
        const std::string arg = "/" + std::to_string(i), shape = kShapes[i].name;
        pairs.push_back({"seal_" + shape + "_vs_raw_encrypt", "BM_BuildSeal" + arg, "BM_RawEncrypt" + arg});
        pairs.push_back({"open_" + shape + "_vs_raw_decrypt", "BM_OpenParse" + arg, "BM_RawDecrypt" + arg});
    }
    // Four operations, fewer than a handshake needs: a floor no handshake reaches.
    pairs.push_back({"handshake_vs_4_x25519", "BM_Handshake", "BM_RawX25519/0"});
    // Each side must also make its ephemeral key (a third X25519 operation), so the line
    // above cannot pass 4/6; this one shows the cost beyond the curve work itself.
    pairs.push_back({"handshake_vs_6_x25519", "BM_Handshake", "BM_RawX25519/1"});
    kiv::bench::print_ratios(reporter, pairs);
    return 0;
}
