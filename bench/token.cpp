// Token verification against raw Ed25519 verification of the same 95 bytes, and
// the token cache's check of a cached valid token.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <sodium.h>
#include <string>

#include "identity/token.hpp"
#include "identity/token_cache.hpp"
#include "support/rates.hpp"

using namespace kiv::identity;

namespace {

// Odd on purpose to keep in mind when changing it: of 7 repetitions the reported median is the 4th
// fastest, a rate that was really measured.
constexpr int kRounds = 7;

// Member order matters: the token is issued from the two key pairs above it, and the signed bytes
// are taken from the token.
struct Fixture {
    EntityKeypair issuer = EntityKeypair::generate();
    EntityKeypair subject = EntityKeypair::generate();
    PermissionToken token =
        PermissionToken::try_issue(issuer, subject.entity_id(), TokenScope::kSubscribe, 77, 3600, 0).value();
    std::array<std::uint8_t, PermissionToken::kSignedSize> signed_bytes = token.signed_bytes();
};

// Built on the first call, from a benchmark, so the keys are generated after main has run
// sodium_init.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_TokenIsValid(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto r = f.token.is_valid();
        benchmark::DoNotOptimize(r);
        if (!r) state.SkipWithError("token did not verify");
    }
    // One item per iteration yields the items_per_second counter that RateReporter stores; without
    // it the rate reads 0.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenIsValid)->Repetitions(kRounds)->ReportAggregatesOnly(true);

// The signed bytes are prepared in the fixture, so the loop times the signature check and not
// their assembly.
void BM_RawEd25519Verify95(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        int rc = crypto_sign_ed25519_verify_detached(f.token.signature.data(), f.signed_bytes.data(),
                                                     f.signed_bytes.size(), f.token.issuer.data());
        benchmark::DoNotOptimize(rc);
        if (rc != 0) state.SkipWithError("raw verify failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEd25519Verify95)->Repetitions(kRounds)->ReportAggregatesOnly(true);

// The insert runs before the timed loop. The check must ask for the subject, scope and 77 the
// token was issued with, or it is refused.
void BM_TokenCacheCheckCached(benchmark::State& state) {
    auto& f = fixture();
    TokenCache cache;
    if (!cache.insert(f.token)) state.SkipWithError("insert failed");
    for (auto _ : state) {
        auto r = cache.check(f.subject.entity_id(), TokenScope::kSubscribe, 77);
        benchmark::DoNotOptimize(r);
        if (!r) state.SkipWithError("check refused");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenCacheCheckCached)->Repetitions(kRounds)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    auto rate = [&](const std::string& name) { return reporter.rate(name); };
    const double ours = rate("BM_TokenIsValid"), raw = rate("BM_RawEd25519Verify95");
    const double check = rate("BM_TokenCacheCheckCached");
    std::printf("token verify: %.0f/s, raw ed25519 verify (95 bytes): %.0f/s, cached check: %.0f/s\n", ours, raw,
                check);
    // Baseline: libsodium's Ed25519 check of the same 95 signed bytes, which no verification can skip.
    if (raw > 0) std::printf("RATIO token_verify_vs_raw_ed25519 %.3f\n", ours / raw);
    return 0;
}
