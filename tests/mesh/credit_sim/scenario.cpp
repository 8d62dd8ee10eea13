/*
 * Turns a seed into the full set of conditions for one run, builds one fixed case by hand, and
 * prints either as text for a report. The random case takes its draws from a single generator in a
 * fixed order, so the same seed gives the same scenario. A chance that fails still uses one draw
 * and leaves the field at its default, while one that succeeds may use more. Adding, removing or
 * moving a draw therefore changes what later draws give for existing seeds.
 */
#include "mesh/credit_sim/scenario.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mesh/credit_sim/rng.hpp"

namespace kiv::mesh::sim {
namespace {

LinkFaults random_faults(Rng& r) {
    LinkFaults f;
    f.latency_ns = r.between(200 * kUs, 20 * kMs);
    if (r.chance(0.6)) f.loss = static_cast<double>(r.below(151)) / 1000.0;  // up to 15 %
    if (r.chance(0.3)) {
        // From 0.01 % to 0.2 % per datagram. Unset, burst stays 0 and the link draws nothing for
        // it.
        f.burst = static_cast<double>(r.between(1, 20)) / 10000.0;
        f.burst_ns = r.between(1 * kMs, 300 * kMs);
    }
    if (r.chance(0.3)) {
        f.reorder = static_cast<double>(r.between(1, 100)) / 1000.0;  // up to 10 %
        f.reorder_depth = static_cast<unsigned>(r.between(1, 3));
    }
    if (r.chance(0.2)) f.duplicate = static_cast<double>(r.between(1, 20)) / 1000.0;
    return f;
}

}  // namespace

Scenario random_scenario(std::uint64_t seed) {
    Scenario s;
    s.seed = seed;
    // The run seeds its own generator with the plain seed, so the mix here keeps the scenario's
    // draws from repeating as the run's.
    Rng r(seed ^ 0x5ce7a210u);
    // The repeated entry gives 65536 three chances in five.
    const std::uint64_t windows[] = {16384, 65536, 65536, 65536, 131072};
    s.window = static_cast<std::uint32_t>(windows[r.below(5)]);
    s.event_bytes = static_cast<std::uint32_t>(r.between(8, 2000));
    // Each event carries a 4-byte length before its payload. At 2000 bytes the cap is 8112 / 2004
    // = 4 events; up to 1010 bytes it is at least 8, so the draw stands.
    s.events_per_packet = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(r.between(1, 8), 8112 / (s.event_bytes + 4)));
    s.sender_threads = static_cast<unsigned>(r.between(1, 3));
    if (s.sender_threads > 1) s.send_spread_ns = r.between(0, 300 * kUs);
    if (r.chance(0.5)) {
        s.produce_every_ns = r.between(2 * kMs, 20 * kMs);
        s.produce_events = static_cast<std::uint32_t>(r.between(1, 16));
    }
    if (r.chance(0.2)) s.send_failure = 0.002;
    // Data before grants: swapping the two calls would swap the directions' faults for every seed.
    s.data = random_faults(r);
    s.grants = random_faults(r);
    s.receiver_reliable = r.chance(0.5);
    s.receiver_default_reliable = r.chance(0.5);
    if (r.chance(0.2)) s.inbound_cap = r.between(128 * 1024, 1 << 20);
    // The host takes at most a few thousand events a second: the run stays small.
    s.poll_every_ns = r.between(1 * kMs, 20 * kMs);
    // A 1 ms poll takes at most 4 events; at 20 ms the cap is 80, so the draw of up to 64 stands.
    s.poll_limit = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(r.between(1, 64), 4000 * s.poll_every_ns / kSec)));
    if (r.chance(0.3)) s.poll_jitter_ns = r.between(0, 10 * kMs);
    const auto pauses = r.below(5);
    for (std::uint64_t i = 0; i < pauses; ++i) {
        // Braces evaluate left to right, so the start is drawn before the length whatever the
        // compiler. Pauses may overlap, and the run cuts short one that reaches into the clean
        // tail.
        s.pauses.push_back(Pause{r.between(0, s.run_ns - s.clean_tail_ns), r.between(200 * kMs, 3 * kSec)});
    }
    if (r.chance(0.3)) {
        const auto ends = r.between(1, 2);
        for (std::uint64_t i = 0; i < ends; ++i) {
            // With the default times an end falls between 1 s and 9 s, so even a 3 s wait to
            // reopen is over when the clean tail starts at 12 s.
            s.sender_ends.push_back(SenderEnd{r.between(kSec, s.run_ns - s.clean_tail_ns - 3 * kSec),
                                              static_cast<SenderEnd::How>(r.below(3)), r.between(0, 3 * kSec)});
        }
        std::sort(s.sender_ends.begin(), s.sender_ends.end(),
                  [](const SenderEnd& a, const SenderEnd& b) { return a.at_ns < b.at_ns; });
    }
    if (r.chance(0.15)) s.receiver_evictions.push_back(r.between(kSec, s.run_ns - s.clean_tail_ns));
    // Drawn last, so that what the seeds above drew stays as it was.
    if (r.chance(0.15)) {
        // A sender's end anywhere, the clean tail included: a stream closed, reopened or evicted there
        // must resume at once.
        s.sender_ends.push_back(SenderEnd{r.between(kSec, s.run_ns - 500 * kMs),
                                          static_cast<SenderEnd::How>(r.below(3)), r.between(0, 2 * kSec)});
        // Sorted again, since the added end may come before those already there.
        std::sort(s.sender_ends.begin(), s.sender_ends.end(),
                  [](const SenderEnd& a, const SenderEnd& b) { return a.at_ns < b.at_ns; });
    }
    if (r.chance(0.2)) {
        // The receiver's end of the stream opened with a window of its own: none, or another size.
        const std::uint32_t windows[] = {0, 0, 16384, 262144};
        // A drawn 0 is still a set value, meaning no window; only an unset one falls back to the
        // sender's.
        s.receiver_window = windows[r.below(4)];
    }
    return s;
}

Scenario slow_host() {
    Scenario s;
    s.seed = 1;
    // With its 4-byte length, 1000 bytes of payload per packet.
    s.event_bytes = 996;
    s.events_per_packet = 1;
    s.poll_every_ns = 10 * kMs;
    s.poll_limit = 8;
    return s;
}

std::string Scenario::describe() const {
    auto link = [](const LinkFaults& f) {
        return fmt::format("latency {:.1f} ms, loss {:.1f} %, bursts {:.2f} % up to {} ms, reorder {:.1f} % behind 1..{}, "
                           "duplicates {:.1f} %",
                           static_cast<double>(f.latency_ns) / 1e6, f.loss * 100, f.burst * 100, f.burst_ns / kMs,
                           f.reorder * 100, f.reorder_depth, f.duplicate * 100);
    };
    // Times in whole units are cut, not rounded: a 1.9 ms poll period shows as 1 ms.
    std::string s = fmt::format(
        "seed {}: window {}, {} events of {} B a packet, {} sender threads (spread {} us), {}; send failures {:.1f} %\n"
        "  data: {}\n  grants: {}\n"
        "  receiver: {} ({} by default), window {}, inbound cap {}, polls every {} ms (+{} ms) taking {}",
        seed, window, events_per_packet, event_bytes, sender_threads, send_spread_ns / kUs,
        produce_every_ns == 0 ? std::string("always sending")
                              : fmt::format("{} events every {} ms", produce_events, produce_every_ns / kMs),
        send_failure * 100, link(data), link(grants), receiver_reliable ? "reliable" : "fire-and-forget",
        receiver_default_reliable ? "reliable" : "fire-and-forget",
        receiver_window ? fmt::format("{}", *receiver_window) : std::string("the sender's"), inbound_cap,
        poll_every_ns / kMs, poll_jitter_ns / kMs, poll_limit);
    for (const Pause& p : pauses) s += fmt::format("\n  pause at {:.2f} s for {:.2f} s", p.at_ns / 1e9, p.for_ns / 1e9);
    for (const SenderEnd& e : sender_ends) {
        const char* how = e.how == SenderEnd::How::Closed        ? "closed"
                          : e.how == SenderEnd::How::EvictedIdle ? "evicted as idle"
                                                                 : "evicted as one stream too many";
        // Only a closed stream waits this long; an evicted one reopens at the next send, so its
        // drawn delay is not shown.
        const std::string reopened =
            e.how == SenderEnd::How::Closed ? fmt::format(", reopened {:.2f} s later", e.reopen_after_ns / 1e9) : "";
        s += fmt::format("\n  sender's stream {} at {:.2f} s{}", how, e.at_ns / 1e9, reopened);
    }
    for (const std::uint64_t at : receiver_evictions) s += fmt::format("\n  receiver's stream evicted at {:.2f} s", at / 1e9);
    return s;
}

}  // namespace kiv::mesh::sim
