// The simulated stream (mesh/credit_sim/sim.hpp): the checks fire on broken books, a fixed set of
// seeds and the faults that broke earlier books pass every check, and any seed or range of seeds
// can be run or replayed from the environment:
//   KIV_CREDIT_SIM_SEEDS=123 (or 100:200, a range) and KIV_CREDIT_SIM_TRACE=1 for every step;
//   KIV_CREDIT_SIM_CASE=<name> runs one named case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "mesh/credit_sim/sim.hpp"
#include "support/sanitized.hpp"

namespace kiv::mesh::sim {
namespace {

Scenario broken_books_scenario(Sabotage sabotage);

// Runs seeds [from, to) and fails with the scenario, the outcome and the replay command of each
// that breaks a check.
void search(std::uint64_t from, std::uint64_t to, bool trace) {
    std::uint64_t failed = 0;
    for (std::uint64_t seed = from; seed < to; ++seed) {
        const Scenario s = random_scenario(seed);
        RunOptions o;
        o.trace = trace;
        o.stop_at_first = false;
        const Outcome out = run(s, o);
        if (trace || to - from == 1) std::printf("%s\n%s\n", s.describe().c_str(), out.summary().c_str());
        if (!out.failed()) continue;
        ++failed;
        std::string checks;
        for (const Violation& v : out.violations) checks += std::string(checks.empty() ? "" : ",") + name(v.rule);
        std::printf("FAIL seed %llu: %s | over %lld ahead %llu hold %.3f\n", static_cast<unsigned long long>(seed),
                    checks.c_str(), static_cast<long long>(out.most_over_window),
                    static_cast<unsigned long long>(out.most_ahead), static_cast<double>(out.longest_hold_ns) / 1e9);
        ADD_FAILURE() << s.describe() << "\n" << out.summary() << "\nreplay: " << replay_command(seed);
    }
    std::printf("searched seeds %llu..%llu: %llu failed\n", static_cast<unsigned long long>(from),
                static_cast<unsigned long long>(to - 1), static_cast<unsigned long long>(failed));
}

// Each rule fires on books broken its way: credit taken for a packet more than the grants say (the
// mark runs ahead, and more than a window waits), a window twice what the checks hold it to, a sender
// that never probes, on a path that now and then loses all it carries for a while, and grants of a
// reopened stream dropped for 2 s after its close. (The rules no input can break, those on the
// books' own code, fire on books whose code is broken: mutants/.)
TEST(CreditSim, EachRuleFiresOnBrokenBooks) {
    struct Case {
        Sabotage sabotage;
        Rule fires;
    };
    const Case cases[] = {{Sabotage::TrustAhead, Rule::PastTaken},        {Sabotage::TrustAhead, Rule::Waiting},
                          {Sabotage::WideWindow, Rule::InFlight},         {Sabotage::WideWindow, Rule::Waiting},
                          {Sabotage::NoProbes, Rule::ProbeGap},           {Sabotage::NoProbes, Rule::CleanHold},
                          {Sabotage::GrantsWaitOutClose, Rule::WindowHold}};
    for (const Case& c : cases) {
        SCOPED_TRACE(name(c.fires));
        const Scenario s = broken_books_scenario(c.sabotage);
        RunOptions o;
        o.sabotage = c.sabotage;
        o.stop_at_first = false;
        const Outcome out = run(s, o);
        EXPECT_TRUE(out.broke(c.fires)) << out.summary();
        // The same run with the books as they are breaks nothing.
        EXPECT_FALSE(run(s, RunOptions{}).failed());
    }
}

// The fixed seeds in slices, each a test of its own, so that no one test takes long on a busy machine
// and the slices run side by side. Under a sanitizer a run costs several times as much: fewer seeds,
// the same checks.
constexpr std::uint64_t kFixedSeeds = test::kSanitized ? 30 : 600;
constexpr std::uint64_t kFixedSlices = 6;
static_assert(kFixedSeeds % kFixedSlices == 0);
class CreditSimFixedSeeds : public testing::TestWithParam<std::uint64_t> {};

TEST_P(CreditSimFixedSeeds, PassEveryCheck) {
    const std::uint64_t per = kFixedSeeds / kFixedSlices;
    search(GetParam() * per, (GetParam() + 1) * per, false);
}

INSTANTIATE_TEST_SUITE_P(CreditSim, CreditSimFixedSeeds, testing::Range<std::uint64_t>(0, kFixedSlices));

TEST(CreditSim, Seeds) {
    const char* env = std::getenv("KIV_CREDIT_SIM_SEEDS");
    if (env == nullptr) GTEST_SKIP() << "set KIV_CREDIT_SIM_SEEDS=N or FROM:TO";
    const std::string range(env);
    const auto colon = range.find(':');
    const std::uint64_t from = std::stoull(range.substr(0, colon));
    const std::uint64_t to = colon == std::string::npos ? from + 1 : std::stoull(range.substr(colon + 1));
    const char* trace = std::getenv("KIV_CREDIT_SIM_TRACE");
    search(from, to, trace != nullptr && std::string(trace) == "1");
}

// ---- Named cases: faults that broke earlier books, each scripted on the slow host ----

// The run each sabotage is shown on: the slow host; for a sender that never probes, a path that now
// and then loses all it carries for a while; for grants dropped after a close, a stream closed and
// reopened 0.1 s later on a clean path.
Scenario broken_books_scenario(Sabotage sabotage) {
    Scenario s = slow_host();
    if (sabotage == Sabotage::NoProbes) {
        s.data.burst = 0.005;
        s.data.burst_ns = 300 * kMs;
    }
    if (sabotage == Sabotage::GrantsWaitOutClose) {
        s.clean_tail_ns = s.run_ns;
        s.sender_ends.push_back(SenderEnd{2 * kSec, SenderEnd::How::Closed, 100 * kMs});
    }
    return s;
}

struct NamedCase {
    const char* name;
    Scenario scenario;
    RunOptions options;
};

std::vector<NamedCase> named_cases() {
    std::vector<NamedCase> cases;
    // A host that pauses twice a round while a window waits for it: the second pause starts before
    // it has taken the probes sent in the first.
    const auto pausing_twice_a_round = [](Scenario& s, std::uint64_t from) {
        for (std::uint64_t t = from; t < 21 * kSec; t += 1500 * kMs) {
            s.pauses.push_back(Pause{t, 400 * kMs});
            s.pauses.push_back(Pause{t + 450 * kMs, 400 * kMs});
        }
    };
    {
        // A sender reopens the stream against a receiver whose host took 30 kB of the old one.
        NamedCase c{"ReopenedThenPausingTwiceARound", slow_host(), {}};
        c.scenario.run_ns = 30 * kSec;
        c.scenario.sender_ends.push_back(SenderEnd{1 * kSec, SenderEnd::How::Closed, 2500 * kMs});
        pausing_twice_a_round(c.scenario, 5 * kSec);
        c.options.data_script = [](const Sent& d) -> std::optional<Fate> {
            if (d.incarnation == 0 && d.at >= 30000) return Fate{Fate::Kind::Drop};
            return std::nullopt;
        };
        cases.push_back(std::move(c));
    }
    {
        // Probes overtake the last data packets before a pause on a path that holds them back.
        NamedCase c{"OvertakenPacketsThenPausingTwiceARound", slow_host(), {}};
        c.scenario.run_ns = 30 * kSec;
        pausing_twice_a_round(c.scenario, 2 * kSec);
        c.options.data_script = [](const Sent& d) -> std::optional<Fate> {
            if (!d.probe && d.at_ns > 2 * kSec - 10 * kMs && d.at_ns <= 2 * kSec) {
                return Fate{Fate::Kind::Deliver, 0, 60 * kMs};
            }
            return std::nullopt;
        };
        cases.push_back(std::move(c));
    }
    {
        // The answers to probes come late, behind later grants, and after the host paused again and
        // a later probe was sent.
        NamedCase c{"LateAnswersAfterPausesCloseTogether", slow_host(), {}};
        c.scenario.run_ns = 30 * kSec;
        c.scenario.poll_every_ns = 2 * kMs;
        c.scenario.poll_limit = 16;
        for (std::uint64_t t = 1 * kSec; t < 21 * kSec; t += 1 * kSec) {
            c.scenario.pauses.push_back(Pause{t, 300 * kMs});
            c.scenario.pauses.push_back(Pause{t + 400 * kMs, 300 * kMs});
        }
        c.options.grant_script = [](const Sent& g) -> std::optional<Fate> {
            if (g.answers_probe) return Fate{Fate::Kind::Deliver, 0, 150 * kMs};
            return std::nullopt;
        };
        cases.push_back(std::move(c));
    }
    {
        // A 0.4 s pause at a loss timeout of a few ms sends many probes; the ninth is lost, and then
        // a window of data.
        NamedCase c{"ManyProbesInAPauseThenTheNinthAndAWindowLost", slow_host(), {}};
        c.scenario.data.latency_ns = c.scenario.grants.latency_ns = 500 * kUs;
        c.scenario.poll_every_ns = 1 * kMs;
        c.scenario.poll_limit = 4;
        c.scenario.pauses.push_back(Pause{3 * kSec, 700 * kMs});
        unsigned probes = 0;
        std::uint64_t lost = 0;
        c.options.data_script = [probes, lost](const Sent& d) mutable -> std::optional<Fate> {
            if (d.at_ns < 3 * kSec) return std::nullopt;
            if (d.probe && ++probes == 9) return Fate{Fate::Kind::Drop};
            if (probes >= 9 && !d.probe && lost < 65536) {
                lost += d.bytes;
                return Fate{Fate::Kind::Drop};
            }
            return std::nullopt;
        };
        cases.push_back(std::move(c));
    }
    {
        // Probes of a closed stream still wait at a host that stopped when the stream is reopened; the
        // reopened stream must not take their grants, which name the closed stream's window.
        NamedCase c{"ProbesOfAClosedStreamStillWaiting", slow_host(), {}};
        c.scenario.pauses.push_back(Pause{1 * kSec, 4 * kSec});
        c.scenario.sender_ends.push_back(SenderEnd{2 * kSec, SenderEnd::How::Closed, 100 * kMs});
        cases.push_back(std::move(c));
    }
    {
        // Three ways a sender's stream ends and is opened again at once, on a clean path: the host
        // closes it and opens it 0.1 s later, its node evicts it as idle, or as one stream too many,
        // and the next send opens it. The new window's grants count as soon as its host takes its
        // packets, though the old stream closed less than 2 s before.
        const std::pair<const char*, SenderEnd::How> ends[] = {
            {"ReopenedAfterATenthResumesAtOnce", SenderEnd::How::Closed},
            {"EvictedAsIdleResumesAtOnce", SenderEnd::How::EvictedIdle},
            {"EvictedAsOneTooManyResumesAtOnce", SenderEnd::How::EvictedCrowded}};
        for (const auto& [name, how] : ends) {
            NamedCase c{name, slow_host(), {}};
            c.scenario.run_ns = 8 * kSec;
            c.scenario.clean_tail_ns = c.scenario.run_ns;
            c.scenario.sender_ends.push_back(SenderEnd{2 * kSec, how, 100 * kMs});
            cases.push_back(std::move(c));
        }
    }
    {
        // The receiver's own end of the stream has no window: the sender's window holds all the same,
        // and every packet the host takes is granted.
        NamedCase c{"ReceiverEndWithoutAWindow", slow_host(), {}};
        c.scenario.run_ns = 8 * kSec;
        c.scenario.clean_tail_ns = c.scenario.run_ns;
        c.scenario.receiver_window = 0;
        cases.push_back(std::move(c));
    }
    for (const auto gap : {100 * kMs, 2500 * kMs}) {
        // Both ends reliable; the sender closes the stream and opens it again: the new stream's
        // sequence numbers start below the receiver's next expected one.
        const char* name = gap < kSec ? "ReliableReceiverReopenedAfterATenth" : "ReliableReceiverReopenedAfter2.5s";
        NamedCase c{name, slow_host(), {}};
        c.scenario.receiver_reliable = c.scenario.receiver_default_reliable = true;
        c.scenario.run_ns = 12 * kSec;
        c.scenario.sender_ends.push_back(SenderEnd{2 * kSec, SenderEnd::How::Closed, gap});
        cases.push_back(std::move(c));
    }
    return cases;
}

// Seeds of the search that broke the books before packets named their place: on paths that keep
// order, streams wedged for good (31031, 82795) or let 5.5 and 10 MB more than their 128 KiB window
// wait (54157, 4696); on paths that reorder, 2.4 and 4.7 MB more (86, 35893); a reliable receiver
// wedged a reopened stream (15).
TEST(CreditSim, SeedsThatBrokeEarlierBooks) {
    for (const std::uint64_t seed : {31031, 82795, 54157, 4696, 86, 35893, 15}) search(seed, seed + 1, false);
}

TEST(CreditSim, NamedCases) {
    // KIV_CREDIT_SIM_CASE=<name> runs that case alone, with KIV_CREDIT_SIM_TRACE=1 every step.
    const char* only = std::getenv("KIV_CREDIT_SIM_CASE");
    const char* trace = std::getenv("KIV_CREDIT_SIM_TRACE");
    for (const NamedCase& c : named_cases()) {
        if (only != nullptr && std::string(only) != c.name) continue;
        SCOPED_TRACE(c.name);
        RunOptions o = c.options;
        o.trace = trace != nullptr && std::string(trace) == "1";
        o.stop_at_first = false;
        const Outcome out = run(c.scenario, o);
        std::printf("%s: %s\n", c.name, out.summary().c_str());
        EXPECT_FALSE(out.failed()) << out.summary();
    }
}

}  // namespace
}  // namespace kiv::mesh::sim
