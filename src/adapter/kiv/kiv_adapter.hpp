#pragma once
// The point-to-point adapter: the bus's batches go to one peer over one encrypted UDP session,
// and what the peer sends lands in per-shard inbound queues that polling drains. init makes the
// socket, runs the handshake (initiator or responder), and starts the receive thread (which
// handles what the peer sends), the receiver task that holds it, and the heartbeat task.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/adapter.hpp"
#include "adapter/kiv/handshake_limiter.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "transport/adapter_config.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"

namespace kiv::transport {

// Datagrams the receiver dropped, by reason. Hosts never see them; tests and diagnostics do.
struct KivDropCounters {
    std::atomic<std::uint64_t> parse{0};          // not a packet of this protocol
    std::atomic<std::uint64_t> length{0};         // payload length disagrees with the header
    std::atomic<std::uint64_t> handshake{0};      // a handshake packet after init
    std::atomic<std::uint64_t> session{0};        // another session id
    std::atomic<std::uint64_t> replay{0};         // refused by the replay window
    std::atomic<std::uint64_t> authentication{0}; // failed decryption
    std::atomic<std::uint64_t> reliability{0};    // sequence refused by a reliable stream
    std::atomic<std::uint64_t> heartbeat{0};      // heartbeat from elsewhere or not genuine
};

// The adapter's long-lived tasks (heartbeats, and the one that holds the receive thread) give up a
// round that throws (out of memory, say) and go on; this counts such rounds. An internal diagnostic
// like the drops: hosts never see it.
struct KivLoopCounters {
    std::atomic<std::uint64_t> rounds_given_up{0};

    // What a task holding `counters` gives rt::keep_going for a round that threw. A plain pointer
    // (the task holds the counters): GCC 12 may destroy a temporary with a destructor twice when it
    // stands in a co_await expression.
    static auto counting(const std::shared_ptr<KivLoopCounters>& counters) {
        return [counters = counters.get()]() noexcept {
            counters->rounds_given_up.fetch_add(1, std::memory_order_relaxed);
        };
    }
};

class KivAdapter final : public Adapter {
public:
    static constexpr std::size_t MAX_EVENT_SIZE = MAX_PAYLOAD_LEN - 4;

    // Checks the configuration ("invalid config: ..."); binds and sends nothing.
    static std::expected<std::unique_ptr<KivAdapter>, AdapterError> create(KivAdapterConfig config);
    ~KivAdapter() override;

    rt::Task<AdapterResult<>> init() override;
    rt::Task<AdapterResult<>> on_batch(Batch batch) override;
    rt::Task<AdapterResult<>> flush() override;
    rt::Task<AdapterResult<>> shutdown() override;
    // Pops up to `limit` events of the shard. The start position is not used: ids are per-stream
    // sequences while all streams fold into one queue, so no id orders the queue; its order is the
    // only cursor, and what a poll returns is gone from it.
    rt::Task<AdapterResult<ShardPollResult>> poll_shard(std::uint16_t shard_id, std::optional<std::string> after,
                                                        std::size_t limit) override;
    // Served before the queue by the next polls of the shard.
    void give_back(std::uint16_t shard_id, std::vector<StoredEvent> events) override;
    // One event per packet at most: a larger one could only make a datagram every peer drops.
    std::size_t max_event_size() const noexcept override { return MAX_EVENT_SIZE; }
    std::string_view name() const noexcept override { return "kiv"; }
    rt::Task<bool> is_healthy() override;

    // "first:second", both unsigned decimal (an optional leading '+').
    static std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_id(std::string_view id);
    // Whether id a comes after id b: numerically when both parse, else bytewise.
    static bool id_after(std::string_view a, std::string_view b);
    // Wall clock, UNIX ns.
    static std::uint64_t current_timestamp() noexcept;

    const KivAdapterConfig& config() const noexcept { return config_; }
    const KivDropCounters& drops() const noexcept { return *drops_; }
    const KivLoopCounters& loops() const noexcept { return *loops_; }
    // Datagrams the receive thread of the last init gave up because handling them threw.
    std::uint64_t datagrams_given_up() const;
    std::shared_ptr<KivSession> session() const;
    std::shared_ptr<KivSocket> socket() const;
    bool initialized() const noexcept { return initialized_.load(std::memory_order_acquire); }

    struct Inbound;
    struct Run;

private:
    explicit KivAdapter(KivAdapterConfig config);

    struct Handshaken {
        SessionKeys keys;
        SocketAddr peer;
    };
    rt::Task<AdapterResult<Handshaken>> handshake(const std::shared_ptr<KivSocket>& socket);
    rt::Task<AdapterResult<Handshaken>> initiator_attempt(std::shared_ptr<KivSocket> socket,
                                                          std::shared_ptr<std::optional<std::string>> read_error);
    rt::Task<AdapterResult<Handshaken>> responder_attempt(std::shared_ptr<KivSocket> socket,
                                                          std::shared_ptr<std::optional<std::string>> read_error);
    void stop_run() noexcept;

    KivAdapterConfig config_;
    std::shared_ptr<Inbound> inbound_;
    std::shared_ptr<KivDropCounters> drops_;
    std::shared_ptr<KivLoopCounters> loops_;

    mutable std::mutex mu_;  // guards socket_, session_, run_
    std::shared_ptr<KivSocket> socket_;
    std::shared_ptr<KivSession> session_;
    std::shared_ptr<Run> run_;

    mutable std::shared_mutex health_mu_;
    std::shared_ptr<KivSession> health_session_;

    std::mutex tasks_mu_;  // held only to add or take handles, never across a wait
    std::vector<rt::JoinHandle<void>> tasks_;

    std::mutex limiter_mu_;
    HandshakeRateLimiter limiter_;

    std::atomic<bool> initialized_{false};
};

}  // namespace kiv::transport
