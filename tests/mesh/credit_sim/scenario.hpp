#pragma once
// What one simulated run of a windowed stream faces: its sizes, the two directions of its path,
// its receiving host's pace and pauses, and the ends of either side's stream. A seed makes one at
// random (random_scenario); a named case writes one by hand.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mesh/credit_sim/link.hpp"

namespace kiv::mesh::sim {

struct Pause {
    std::uint64_t at_ns = 0;
    std::uint64_t for_ns = 0;
};

// The sending side's stream ends at `at_ns` and is opened again: after `reopen_after_ns` when its
// host closed it, or at the host's next send when its node evicted it (idle, or one too many).
struct SenderEnd {
    enum class How { Closed, EvictedIdle, EvictedCrowded };
    std::uint64_t at_ns = 0;
    How how = How::Closed;
    std::uint64_t reopen_after_ns = 0;
};

struct Scenario {
    std::uint64_t seed = 0;
    std::uint64_t run_ns = 20 * kSec;
    // The end of the run without faults: a path that delivers all, sends that go through, no pauses.
    std::uint64_t clean_tail_ns = 8 * kSec;

    // The stream and what its host sends.
    std::uint32_t window = 65536;
    std::uint32_t event_bytes = 996;     // each event's payload
    std::uint32_t events_per_packet = 1;  // at most; fewer when fewer wait
    unsigned sender_threads = 1;          // sends of one stream in progress at once
    std::uint64_t send_spread_ns = 0;     // a send leaves up to this long after its charge
    std::uint64_t produce_every_ns = 0;   // 0: the host always has events to send
    std::uint32_t produce_events = 0;     // ... else this many each period
    double send_failure = 0;              // a send fails (its credit is refunded)
    std::vector<SenderEnd> sender_ends;

    // The path: data one way, grants the other.
    LinkFaults data;
    LinkFaults grants;

    // The receiving side.
    bool receiver_reliable = false;     // its end of the stream, opened before data comes
    std::optional<std::uint32_t> receiver_window;  // ... with this window (0: none); else the sender's
    bool receiver_default_reliable = false;  // a stream its node makes on data, after an eviction
    std::uint64_t inbound_cap = 64ull << 20;  // the node's inbound cap (one shard)
    std::vector<std::uint64_t> receiver_evictions;  // its node removes its end of the stream
    std::uint64_t poll_every_ns = 10 * kMs;
    std::uint32_t poll_limit = 8;                 // events a poll takes
    std::uint64_t poll_jitter_ns = 0;             // a poll comes up to this much later
    std::vector<Pause> pauses;                    // the host takes nothing meanwhile
    std::uint64_t heartbeat_ns = 50 * kMs;        // the sender's node looks for idle windows

    std::string describe() const;
};

// The fault space the seeded search draws from.
Scenario random_scenario(std::uint64_t seed);

// A stream as the reports of the faults that broke earlier books had it, without faults: a 64 KiB
// window, packets of one 1000-byte event (1080 bytes of credit), a host that takes 8 events every
// 10 ms, a path of 1 ms each way.
Scenario slow_host();

}  // namespace kiv::mesh::sim
