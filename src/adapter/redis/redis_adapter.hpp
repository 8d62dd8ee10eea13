#pragma once
// The storage adapter that keeps every shard of the bus in a Redis stream of its own.
//
// Layout: stream "<prefix>:shard:<id>" per shard; one entry per event with the fields
//   "d"        {"r":<raw event>,"t":<insertion_ts>,"s":<shard_id>}
//   "dedup_id" <nonce hex>:<shard>:<first_sequence>:<index in batch>
// written as one MULTI/EXEC of XADDs per batch and read back with XRANGE.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "adapter/adapter.hpp"
#include "adapter/redis/error.hpp"
#include "adapter/redis/read_window.hpp"
#include "adapter/redis/url.hpp"
#include "event/config.hpp"

namespace kiv {

namespace redis {
class ConnectionManager;
}

class RedisAdapter final : public Adapter {
public:
    // Parses the URL; no network I/O. A URL that does not parse, a scheme that is not a Redis
    // one, or a TLS scheme fails with AdapterError::Connection carrying the parser's text.
    static std::expected<std::unique_ptr<RedisAdapter>, AdapterError> create(const RedisAdapterConfig& config);

    RedisAdapter(const RedisAdapter&) = delete;
    RedisAdapter& operator=(const RedisAdapter&) = delete;
    ~RedisAdapter() override;

    rt::Task<AdapterResult<>> init() override;
    rt::Task<AdapterResult<>> on_batch(Batch batch) override;
    rt::Task<AdapterResult<>> flush() override;
    rt::Task<AdapterResult<>> shutdown() override;
    // The events' bytes are slices of the reply they were read from, not copies: an event held
    // keeps its part of that reply (a block of at most about 1 MiB) allocated.
    rt::Task<AdapterResult<ShardPollResult>> poll_shard(std::uint16_t shard_id, std::optional<std::string> after,
                                                        std::size_t limit) override;
    std::string_view name() const noexcept override { return "redis"; }
    rt::Task<bool> is_healthy() override;

    // The shard's stream key, formatted once per shard for the adapter's lifetime.
    std::shared_ptr<const std::string> stream_key(std::uint16_t shard_id);

    const RedisAdapterConfig& config() const noexcept { return config_; }
    // The parsed server address and login (its debug form hides the password).
    const redis::ConnectionInfo& client() const noexcept { return client_; }

private:
    RedisAdapter(RedisAdapterConfig config, redis::ConnectionInfo client);

    RedisAdapterConfig config_;
    redis::ConnectionInfo client_;
    // Replaced by each successful init; kept by shutdown.
    std::atomic<std::shared_ptr<redis::ConnectionManager>> connection_;
    std::shared_mutex keys_mu_;
    std::unordered_map<std::uint16_t, std::shared_ptr<const std::string>> stream_keys_;
    std::atomic<bool> initialized_{false};
    // What each shard's last read walked, so a poll that cut it off does not fetch it again.
    redis::ReadWindows windows_;
};

// How a failed write is reported: Transient for I/O failures and for server errors that say
// "try again" (by code, or by one of the known words anywhere in the text); Fatal otherwise.
AdapterError classify_write_error(const redis::Error& e);

// A stored payload document read back: the raw event text (a view into the document),
// its insertion timestamp and shard. nullopt when the document is not one we can read.
struct DecodedDocument {
    std::string_view raw;
    std::uint64_t insertion_ts = 0;
    std::uint16_t shard_id = 0;
};
class DocumentReader {
public:
    DocumentReader();
    ~DocumentReader();
    DocumentReader(const DocumentReader&) = delete;
    DocumentReader& operator=(const DocumentReader&) = delete;
    // The view in the result stays valid until the next call.
    std::optional<DecodedDocument> read(std::string_view doc);
    // The same without copying: `doc` must be followed by at least redis::ReplyArena::kTailRoom
    // allocated bytes (as every text of a reply is). The view in the result points into `doc`.
    std::optional<DecodedDocument> read_in_place(std::string_view doc);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kiv
