#pragma once
// The records that travel through the event bus: events inside the bus, events as
// an adapter returns them, batches handed to the adapter, and poll answers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/bytes.hpp"

namespace kiv {

// One event inside the bus (ring slot, drain vector, batch). Copying shares the bytes.
struct InternalEvent {
    Bytes raw;                       // the event's JSON text
    std::uint64_t insertion_ts = 0;  // ns since the shard's creation, strictly increasing per shard
    std::uint16_t shard_id = 0;
};

// One event as an adapter returns it.
struct StoredEvent {
    std::string id;  // the adapter's own position syntax
    Bytes raw;
    std::uint64_t insertion_ts = 0;
    std::uint16_t shard_id = 0;
};

// The unit handed to Adapter::on_batch: events of one shard in ring order, never empty.
// A copy shares every event's bytes, so a retried dispatch costs no payload copy.
struct Batch {
    std::vector<InternalEvent> events;
    std::uint64_t first_sequence = 0;  // sequence number of events[0], counted per shard
    std::uint64_t producer_nonce = 1;  // never 0
    std::uint16_t shard_id = 0;
};

// The answer of Adapter::poll_shard.
struct ShardPollResult {
    std::vector<StoredEvent> events;
    std::optional<std::string> next_id;
    bool has_more = false;
};

// The answer of one poll across shards.
struct ConsumeResponse {
    std::vector<StoredEvent> events;
    std::vector<std::uint16_t> stalled_shards;
    std::vector<std::uint16_t> failed_shards;
    std::optional<std::string> next_id;
    bool has_more = false;
    bool per_shard_limit_capped = false;
};

// Where an accepted event went.
struct Ingested {
    std::uint16_t shard_id = 0;
    std::uint64_t insertion_ts = 0;
    friend bool operator==(const Ingested&, const Ingested&) = default;
};

// The input of raw ingest: UTF-8 JSON bytes and their XXH3-64 (seed 0), computed by the caller.
struct RawEvent {
    Bytes raw;
    std::uint64_t hash = 0;

    // Hashes the bytes with XXH3-64 (seed 0).
    static RawEvent from(Bytes raw) noexcept;
};

}  // namespace kiv
