// Issuing and verifying a permission token through the C entries (kiv_identity_issue_token, then
// kiv_verify_token, then kiv_free_bytes) against PermissionToken::try_issue and the signature
// check called directly, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "identity/token.hpp"
#include "kiv.h"
#include "mesh/channel_name.hpp"
#include "support/libkiv.hpp"
#include "support/rates.hpp"
#include "support/setup.hpp"

using namespace kiv;

namespace {

// Times issuing a token and checking it, one pair per iteration, through looked-up C entries and
// through the C++ classes. The C side keeps one identity in a function-local static for all
// repetitions, while the direct side makes a keypair per benchmark call, outside the timed loop.
// Both pass the same subject, channel, scopes and numeric arguments, so a change to one side must
// be made on the other.
constexpr int kRounds = 7;
constexpr const char* kChannel = "jobs/render";
// The C entry takes the scopes as JSON text; the direct benchmark must combine the flags for the
// same two.
constexpr const char* kScope = "[\"publish\",\"subscribe\"]";

struct CApi {
    // Stays first, since the entries below are looked up in it during initialisation.
    void* lib = kiv::bench::open_libkiv();
    decltype(&kiv_identity_generate) generate = kiv::bench::entry<decltype(&kiv_identity_generate)>(lib, "kiv_identity_generate");
    decltype(&kiv_identity_issue_token) issue =
        kiv::bench::entry<decltype(&kiv_identity_issue_token)>(lib, "kiv_identity_issue_token");
    decltype(&kiv_verify_token) verify = kiv::bench::entry<decltype(&kiv_verify_token)>(lib, "kiv_verify_token");
    decltype(&kiv_free_bytes) free_bytes = kiv::bench::entry<decltype(&kiv_free_bytes)>(lib, "kiv_free_bytes");
    KivIdentityHandle* identity = nullptr;
};

CApi& c_api() {
    static CApi api = [] {
        CApi a;
        if (const std::int32_t code = a.generate(&a.identity); code != KIV_OK)
            kiv::bench::fail("kiv_identity_generate", "returned " + std::to_string(code));
        return a;
    }();
    return api;
}

// The 29 bytes not listed are zero.
const std::uint8_t kSubject[32] = {7, 7, 7};

void BM_CIssueVerify(benchmark::State& state) {
    auto& c = c_api();
    for (auto _ : state) {
        std::uint8_t* token = nullptr;
        std::size_t len = 0;
        std::int32_t ok = 0;
        // The order matters: verify runs only once issue has filled token and len. Its return code
        // and the verdict in ok are separate results, so both are tested.
        if (c.issue(c.identity, kSubject, 32, kScope, kChannel, 3600, 1, &token, &len) != KIV_OK ||
            c.verify(token, len, &ok) != KIV_OK || ok != 1)
            state.SkipWithError("C issue or verify failed");
        c.free_bytes(token, len);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CIssueVerify)->Repetitions(kRounds)->ReportAggregatesOnly(true);

void BM_DirectIssueVerify(benchmark::State& state) {
    const auto issuer = identity::EntityKeypair::generate();
    const identity::EntityId subject(std::span<const std::uint8_t, 32>(kSubject, 32));
    // Hashed once before the loop, whereas the C entry is handed the channel name on every call.
    const std::uint16_t hash = mesh::channel_hash(kChannel);
    for (auto _ : state) {
        auto token = identity::PermissionToken::try_issue(issuer, subject, identity::TokenScope::kPublish |
                                                                               identity::TokenScope::kSubscribe,
                                                          hash, 3600, 1);
        // The token is tested first because an empty result must not be dereferenced.
        if (!token || !token->verify_signature()) state.SkipWithError("direct issue or verify failed");
        benchmark::DoNotOptimize(token);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectIssueVerify)->Repetitions(kRounds)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    c_api();  // loaded before timing starts
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    // These names carry no suffix because neither benchmark uses real time. A ratio of 0.5 means
    // the C entries run at half the direct rate; a missing direct rate prints 0 instead of
    // dividing by zero.
    const double c = reporter.rate("BM_CIssueVerify"), direct = reporter.rate("BM_DirectIssueVerify");
    std::printf("issue + verify: C entries %.0f/s, direct %.0f/s\n", c, direct);
    // Baseline: the same issue and signature check called directly, without the entries' argument
    // reading, scope JSON and output copies.
    std::printf("RATIO ffi_token_issue_verify %.3f\n", direct > 0 ? c / direct : 0.0);
    return 0;
}
