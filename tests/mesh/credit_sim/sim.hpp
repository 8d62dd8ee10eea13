#pragma once
// A deterministic simulation of one windowed stream between two nodes, in simulated time, with no
// sockets and no sleeps. The real classes run: the sender's session with its send window and credit
// reservations, the receiver's session with its replay window, stream state and reliability mode,
// its inbound queue and budget, and its grant outbox (whose grants go to the simulated path through
// the outbox's sink). What is modelled stands for code that needs a runtime or a socket: the
// stream's sender loop (mesh/streams.cpp: send_events and send_with_retry), the idle probes of the
// heartbeat loop (mesh/heartbeat_loop.cpp), the outbox's flusher task and the receive loop's flush
// (mesh/grant_outbox.cpp, mesh/dispatch.cpp), and the path itself (mesh/credit_sim/link.hpp).
//
// After every step the run checks what the send window promises (transport/send_loss.hpp), each
// check made of rules:
//   Bound        MarkMoves: the books' mark only moves on and never passes the charge;
//                InFlight: what is in flight (less holes) is at most the window plus 80 for each
//                probe charged past the mark;
//                Waiting: what waits at the receiver of one incarnation of the stream, less the bytes
//                that arrived after a packet charged later than them was taken (overtaken), is at
//                most the window plus 80 for each of its probes waiting there;
//   NoFalseLoss  PastTaken: the sender's mark is never past the end of the furthest packet of its
//                window that the receiver's host took: what lies below it was taken, lost, or
//                overtaken;
//   Liveness     ProbeDue: a sender held up for credit always has a probe due;
//                ProbeGap: it sends one (or sees its mark move) at least every kProbeGap;
//                CleanHold: once the faults stop (the run's clean tail: a path that delivers
//                everything, a host that polls), after kSettle it is held up only while the stream's
//                data waits for the host: never kCleanHold with none of it waiting there, however the
//                faults left it;
//                WindowHold: in the clean tail (from kSettle on, or from its opening for a window
//                opened there), a window's sender is never held up kCleanHold while none of that
//                window's data waits at the host and none of its packets is lost without a grant past
//                it: a stream closed, reopened or evicted resumes as soon as its host takes its data.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mesh/credit_sim/scenario.hpp"

namespace kiv::mesh::sim {

// The longest a held-up sender goes without a probe: the longest gap between probes, and a retry's
// longest back-off, with room.
inline constexpr std::uint64_t kProbeGap = 2 * kSec + 500 * kMs;
// Long enough for a loss timeout learned from the faults and the longest gap between probes.
inline constexpr std::uint64_t kSettle = 5 * kSec;
// Far more than a round trip of the slowest path of the runs.
inline constexpr std::uint64_t kCleanHold = 1 * kSec;

enum class Check { Bound, NoFalseLoss, Liveness };
const char* name(Check c) noexcept;
enum class Rule { MarkMoves, InFlight, Waiting, PastTaken, ProbeDue, ProbeGap, CleanHold, WindowHold };
const char* name(Rule r) noexcept;
Check check_of(Rule r) noexcept;

struct Violation {
    Rule rule = Rule::MarkMoves;
    std::uint64_t at_ns = 0;  // since the start of the run
    std::string what;
    Check check() const noexcept { return check_of(rule); }
};

// Books broken on purpose, to show that each check fires (and see mutants/ for the books' own code
// broken).
enum class Sabotage {
    None,
    TrustAhead,         // every grant is read as a packet more than it says
    WideWindow,         // the sender's window is twice what the checks hold it to
    NoProbes,           // a probe due is never sent
    GrantsWaitOutClose,  // grants for a stream closed less than 2 s before are dropped, whatever they name
};

struct Outcome {
    std::vector<Violation> violations;  // the first of each rule that failed
    // What the run saw, checks or not.
    std::int64_t most_over_window = 0;     // bytes of one incarnation waiting, less the window, at most
    std::uint64_t most_ahead = 0;          // the most the mark stood past the furthest packet taken
    std::uint64_t longest_hold_ns = 0;     // the longest a sender was held up for credit, host pauses aside
    std::uint64_t packets_sent = 0;
    std::uint64_t probes_sent = 0;
    std::uint64_t events_taken = 0;
    std::uint64_t grants_applied = 0;

    bool failed() const noexcept { return !violations.empty(); }
    bool broke(Rule r) const noexcept;
    std::string summary() const;
};

// A datagram about to take the path, for a script that decides its fate.
struct Sent {
    std::uint64_t index = 0;   // among those sent its way, from 0
    std::uint64_t at_ns = 0;   // since the start of the run
    // Data: the incarnation of the sender's stream, where the packet was charged, its bytes.
    std::size_t incarnation = 0;
    std::uint64_t at = 0;
    std::uint64_t bytes = 0;
    bool probe = false;
    // A grant: what it carries, and whether its receiver's host took a probe since the grants
    // before it left (it answers a probe).
    std::uint64_t grant = 0;
    bool answers_probe = false;
};
using Script = std::function<std::optional<Fate>(const Sent&)>;

struct RunOptions {
    Sabotage sabotage = Sabotage::None;
    Script data_script;   // the fate of data packets, in place of the scenario's faults
    Script grant_script;  // the same for grants
    bool trace = false;  // every step on standard error
    // Stop at the first violation (a search); else run to the end and keep the first of each check.
    bool stop_at_first = true;
};

Outcome run(const Scenario& scenario, const RunOptions& options = {});

// The command line that replays a seed of the search exactly.
std::string replay_command(std::uint64_t seed);

}  // namespace kiv::mesh::sim
