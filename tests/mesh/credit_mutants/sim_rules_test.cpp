// The credit simulation against the send window's own code with a fault written in (mutate.cmake):
// the rules that no input can break, those on what the books' code itself does, fire when that code
// is broken, and the same runs with the faults switched off break nothing. This program links the
// simulation with the faulty copy of that code in place of the library's.
#include <gtest/gtest.h>

#include "mesh/credit_mutants/faults.hpp"
#include "mesh/credit_sim/sim.hpp"

namespace kiv::mesh::sim {
namespace {

TEST(CreditMutants, EachRuleOnTheBooksOwnCodeFiresWhenThatCodeIsBroken) {
    struct Case {
        const char* fault;
        bool* flag;
        Sabotage sabotage;
        Rule fires;
    };
    namespace m = transport::mutant;
    const Case cases[] = {
        // Grants that name a packet more than was taken reach past the charge.
        {"a grant's place is not held to the charge", &m::unclamped, Sabotage::TrustAhead, Rule::MarkMoves},
        // On a path that reorders and repeats grants.
        {"an older grant moves the mark back", &m::mark_back, Sabotage::None, Rule::MarkMoves},
        // On a path that now and then loses all it carries for a while.
        {"no probe is due once one went unanswered", &m::probe_timer_lost, Sabotage::None, Rule::ProbeDue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Scenario s = slow_host();
        s.grants.reorder = 0.1;
        s.grants.reorder_depth = 3;
        s.grants.duplicate = 0.02;
        s.data.burst = 0.005;
        s.data.burst_ns = 300 * kMs;
        RunOptions o;
        o.sabotage = c.sabotage;
        o.stop_at_first = false;
        *c.flag = true;
        const Outcome broken = run(s, o);
        *c.flag = false;
        EXPECT_TRUE(broken.broke(c.fires)) << broken.summary();
        // The same run with the code as it is breaks nothing (the sabotage aside).
        o.sabotage = Sabotage::None;
        const Outcome sound = run(s, o);
        EXPECT_FALSE(sound.failed()) << sound.summary();
    }
}

}  // namespace
}  // namespace kiv::mesh::sim
