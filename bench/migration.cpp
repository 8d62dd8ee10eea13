// A 16 MiB daemon snapshot through the whole migration codec on one node: encode the
// snapshot, chunk it, encode and decode every chunk message, reassemble, parse; against
// memcpy of the same bytes in 7000-byte pieces into one fresh buffer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sodium.h>
#include <string>
#include <vector>

#include "compute/chunking.hpp"
#include "compute/reassembler_set.hpp"
#include "compute/snapshot.hpp"
#include "compute/wire.hpp"
#include "support/rates.hpp"
#include "util/clock.hpp"

using namespace kiv;
using namespace kiv::compute;

namespace {

constexpr std::size_t kStateSize = 16u << 20;

// Built once and shared by both benchmarks: the codec starts from `snapshot`, while the memcpy
// baseline copies `encoded`, so both handle the same number of bytes.
struct Fixture {
    identity::EntityKeypair daemon = identity::EntityKeypair::generate();
    StateSnapshot snapshot;
    std::vector<std::uint8_t> encoded;
    Fixture() {
        std::vector<std::uint8_t> state(kStateSize);
        randombytes_buf(state.data(), state.size());
        snapshot.entity_id = daemon.entity_id();
        snapshot.head_link = CausalLink{daemon.origin_hash(), 0x55, 1000, 0x1234};
        snapshot.seq_through = 1000;
        snapshot.state = Bytes::from_vector(std::move(state));
        encoded = snapshot.try_to_bytes().value();
    }
};

// The static is built on the first call, which must come after sodium_init because the constructor
// draws random bytes.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_MigrationCodec(benchmark::State& state) {
    auto& f = fixture();
    const std::uint64_t origin = f.daemon.origin_hash();
    ReassemblerSet set;
    for (auto _ : state) {
        // Encoding is repeated inside the timed loop instead of reusing `f.encoded`, so its cost
        // counts towards the codec.
        auto bytes = f.snapshot.try_to_bytes();
        auto chunks = chunk_snapshot(origin, Bytes::from_vector(std::move(*bytes)), f.snapshot.seq_through);
        std::optional<Bytes> complete;
        for (const auto& c : *chunks) {
            auto wire_bytes = wire::encode(c);
            auto decoded = wire::decode(*wire_bytes);
            // A reference into `decoded`, which lets the chunk's bytes be moved into the set
            // below.
            auto& ready = std::get<msg::SnapshotReady>(*decoded);
            auto added = set.add(origin, ready.seq_through, ready.chunk_index, ready.total_chunks,
                                 std::move(ready.snapshot_bytes), clock::mono_ns(), /*from=*/1);
            if (!added) {
                // SkipWithError only marks the run as failed, so the return is what ends it.
                state.SkipWithError(added.error().display().c_str());
                return;
            }
            // Two layers: the outer one reports failure, the inner one stays empty until a chunk
            // completes the snapshot.
            if (*added) complete = std::move(**added);
        }
        // Each iteration reuses the same origin and seq_through, so nothing of this round may stay
        // in the set for the next.
        set.remove(origin);
        auto parsed = complete ? StateSnapshot::from_bytes(*complete) : std::nullopt;
        // Checks that parsing worked and the size matches; the contents are not compared.
        if (!parsed || parsed->state.size() != kStateSize) {
            state.SkipWithError("snapshot did not come back");
            return;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.encoded.size()));
}
BENCHMARK(BM_MigrationCodec)->Unit(benchmark::kMillisecond);

void BM_MemcpyPieces(benchmark::State& state) {
    auto& f = fixture();
    const std::size_t n = f.encoded.size();
    for (auto _ : state) {
        // Allocated per iteration but not zeroed, so the baseline pays for a fresh buffer without
        // an extra pass over it.
        auto out = std::make_unique_for_overwrite<std::uint8_t[]>(n);
        for (std::size_t off = 0; off < n; off += MAX_SNAPSHOT_CHUNK_SIZE) {
            // The last piece may be short: with 7000-byte pieces and n = 15000, the copies are
            // 7000, 7000 and 1000.
            std::memcpy(out.get() + off, f.encoded.data() + off, std::min(MAX_SNAPSHOT_CHUNK_SIZE, n - off));
        }
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_MemcpyPieces)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    // Builds the snapshot up front, keeping key generation and the random fill out of the timings.
    fixture();
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks(argc, argv, reporter)) return 1;
    const double ours = reporter.rate("BM_MigrationCodec"), base = reporter.rate("BM_MemcpyPieces");
    std::printf("16 MiB snapshot through the codec: %.1f/s, memcpy in 7000-byte pieces: %.1f/s\n", ours, base);
    // Snapshots per second on both sides: 50/s against 200/s prints 0.250. Without a baseline rate
    // there is nothing to divide by.
    if (base > 0) std::printf("RATIO migration_codec_vs_memcpy %.3f\n", ours / base);
    return 0;
}
