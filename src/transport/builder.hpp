#pragma once
// Packet builders and the per-session builder pool. A builder frames events, seals
// them in place and hands the packet out as a slice of its own buffer, which it reuses
// once every packet cut from it has been released: the steady-state send path
// allocates nothing.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "transport/cipher.hpp"
#include "transport/packet.hpp"
#include "util/byte_arena.hpp"
#include "util/bytes.hpp"

namespace kiv::transport {

class PacketBuilder {
public:
    // A builder with a counter of its own at 0, session id 0 and nonce prefix 0.
    explicit PacketBuilder(const Key& key);
    // A builder of a session, sharing the session's send counter.
    PacketBuilder(const Key& key, std::uint64_t session_id, SharedCounter counter);

    PacketBuilder(const PacketBuilder&) = delete;
    PacketBuilder& operator=(const PacketBuilder&) = delete;

    void set_key_shared(const Key& key, std::uint64_t session_id, SharedCounter counter) noexcept;

    // A cleartext handshake packet carrying `message`; the send counter is untouched.
    Bytes build_handshake(std::span<const std::uint8_t> message);
    // A sealed data packet (subprotocol id 0). Stops the process on more than
    // MAX_EVENTS_PER_PACKET events. The 8112-byte frame limit is the caller's to keep. `place`: a
    // windowed stream's packet names where it was charged.
    Bytes build(std::uint64_t stream_id, std::uint64_t sequence, std::span<const Bytes> events, std::uint8_t flags,
                CreditPlace place = {});
    Bytes build_subprotocol(std::uint64_t stream_id, std::uint64_t sequence, std::span<const Bytes> events,
                            std::uint8_t flags, std::uint16_t subprotocol_id, CreditPlace place = {});
    // As build (or build_subprotocol, with a subprotocol id), for events the caller holds as plain
    // views: no reference is taken on any of them.
    Bytes build_views(std::uint64_t stream_id, std::uint64_t sequence,
                      std::span<const std::span<const std::uint8_t>> events, std::uint8_t flags,
                      std::uint16_t subprotocol_id = 0, CreditPlace place = {});

    std::uint64_t session_id() const noexcept { return session_id_; }
    PacketCipher& cipher() noexcept { return cipher_; }

private:
    template <class Event>
    Bytes build_sealed(std::uint64_t stream_id, std::uint64_t sequence, std::span<const Event> events,
                       std::uint8_t flags, std::uint16_t subprotocol_id, bool subprotocol, CreditPlace place);
    // Room for n bytes at the write position of the packet buffer; out of memory stops the process.
    std::uint8_t* reserve(std::size_t n, const char* what);

    PacketCipher cipher_;
    std::uint64_t session_id_ = 0;
    ByteArena packets_{MAX_PACKET_SIZE};  // the packet buffer; packets are slices of it
};

class ThreadLocalPool;

// A builder on loan from a pool; dropping the loan gives the builder back.
class ThreadLocalPooledBuilder {
public:
    ThreadLocalPooledBuilder(ThreadLocalPooledBuilder&& o) noexcept : pool_(o.pool_), b_(std::move(o.b_)) {}
    ThreadLocalPooledBuilder& operator=(ThreadLocalPooledBuilder&& o) noexcept;
    ~ThreadLocalPooledBuilder() { give_back(); }

    Bytes build(std::uint64_t stream_id, std::uint64_t sequence, std::span<const Bytes> events, std::uint8_t flags,
                CreditPlace place = {});
    Bytes build_subprotocol(std::uint64_t stream_id, std::uint64_t sequence, std::span<const Bytes> events,
                            std::uint8_t flags, std::uint16_t subprotocol_id, CreditPlace place = {});
    Bytes build_views(std::uint64_t stream_id, std::uint64_t sequence,
                      std::span<const std::span<const std::uint8_t>> events, std::uint8_t flags,
                      std::uint16_t subprotocol_id = 0, CreditPlace place = {});

    // Gives the builder back now, as dropping the loan would.
    void give_back() noexcept;
    bool holds_builder() const noexcept { return b_ != nullptr; }
    // The lent builder; stops the process once it has been given back.
    PacketBuilder& builder();

private:
    friend class ThreadLocalPool;
    ThreadLocalPooledBuilder(ThreadLocalPool* pool, std::unique_ptr<PacketBuilder> b) noexcept
        : pool_(pool), b_(std::move(b)) {}

    ThreadLocalPool* pool_;
    std::unique_ptr<PacketBuilder> b_;
};

// One session's builders: a shared lock-free queue of exactly `pool_size` places plus,
// per thread, a cache of at most 16 builders refilled 8 at a time. Loans must not
// outlive their pool.
class ThreadLocalPool {
public:
    static constexpr std::size_t LOCAL_BATCH = 8;
    static constexpr std::size_t LOCAL_CAPACITY = 2 * LOCAL_BATCH;

    // Stops the process for a pool size of 0.
    ThreadLocalPool(std::size_t pool_size, const Key& send_key, std::uint64_t session_id, SharedCounter counter);
    ~ThreadLocalPool();
    ThreadLocalPool(const ThreadLocalPool&) = delete;
    ThreadLocalPool& operator=(const ThreadLocalPool&) = delete;

    ThreadLocalPooledBuilder get();

    std::uint64_t id() const noexcept { return id_; }
    std::uint64_t session_id() const noexcept { return session_id_; }
    std::size_t pool_size() const noexcept { return pool_size_; }
    const SharedCounter& counter() const noexcept { return counter_; }
    // Builders waiting in the shared queue (a snapshot).
    std::size_t shared_len() const noexcept;
    // Builders of this pool in the calling thread's cache.
    std::size_t cached_on_this_thread() const;

private:
    friend class ThreadLocalPooledBuilder;
    struct Shared;

    void give_back(std::unique_ptr<PacketBuilder> b) noexcept;
    std::unique_ptr<PacketBuilder> make_builder() const;
    void adopt(PacketBuilder& b) const noexcept;

    std::unique_ptr<Shared> shared_;
    Key send_key_;
    std::uint64_t id_;
    std::uint64_t session_id_;
    std::size_t pool_size_;
    std::shared_ptr<const int> alive_;  // thread caches hold it weakly
    SharedCounter counter_;
};

}  // namespace kiv::transport
