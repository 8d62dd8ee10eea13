#pragma once
// The peers that routed handshakes registered. Anyone who holds the pre-shared key can make one,
// at an address of its choosing, and nothing else ever removes one (routed peers have no failure
// detector entry), so they are capped and forgotten once idle past the long-failure limit.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "mesh/peer.hpp"
#include "util/sharded_map.hpp"

namespace kiv::transport {
class RoutingTable;
}

namespace kiv::mesh {

class RoutedPeers {
public:
    // Each holds a session (7 to 15 KB with its builders), so at most about 15 MB.
    static constexpr std::size_t MAX = 1024;
    // At the cap with nobody idle long enough, the table is looked over again only this long after
    // the last look (sooner if its idlest peer could pass the limit by then), not on every
    // handshake. Records of registrations rolled back in between hold their place until then, or
    // until the next sweep.
    static constexpr std::uint64_t RESCAN_NS = 100'000'000;

    // The tables a routed peer lives in.
    struct Tables {
        PeerMap& peers;
        PeerAddrs& peer_addrs;
        const AddrToPeer& addr_to_peer;
        transport::RoutingTable& routes;
    };

    // One place under the cap, held from the check until add() records the peer in it, and given
    // back if dropped unused (the handshake went no further).
    class Slot {
    public:
        Slot() noexcept = default;
        Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Slot() { release(); }
        explicit operator bool() const noexcept { return owner_ != nullptr; }

    private:
        friend class RoutedPeers;
        explicit Slot(RoutedPeers* owner) noexcept : owner_(owner) {}
        void release() noexcept {
            if (owner_) std::exchange(owner_, nullptr)->count_.fetch_sub(1);
        }
        RoutedPeers* owner_ = nullptr;
    };

    explicit RoutedPeers(std::size_t cap = MAX) : cap_(cap) {}
    RoutedPeers(const RoutedPeers&) = delete;
    RoutedPeers& operator=(const RoutedPeers&) = delete;

    // A place for one more routed peer: taken in one step while below the cap (so concurrent
    // handshakes cannot pass it together), or once the routed peer idle longest, if idle longer
    // than `min_idle_ns`, has been forgotten to make room. Empty when there is none.
    Slot make_room(const Tables& t, std::uint64_t min_idle_ns, std::uint64_t now_unix_ns);
    // Records a routed peer registered behind the relay at `addr`, in the place `slot` holds. A peer
    // already recorded keeps its place and the slot goes back; without a slot (a known peer
    // registering again) the record is added even at the cap.
    void add(std::uint64_t id, const SocketAddr& addr, Slot slot = {});
    // Forgets, with their table entries, routed peers idle longer than `max_idle_ns`; drops records
    // of ids that are no longer routed peers there (rolled back, replaced, joined directly).
    // Returns how many peers were forgotten.
    std::size_t sweep(const Tables& t, std::uint64_t max_idle_ns, std::uint64_t now_unix_ns);

    std::size_t size() const { return ids_.size(); }
    std::size_t cap() const noexcept { return cap_; }

private:
    struct Record {
        std::uint64_t id;
        SocketAddr addr;
    };
    std::vector<Record> entries() const;
    // Takes a place below the cap.
    bool try_take() noexcept;
    // Removes the record while it still names `addr`, giving its place back.
    bool erase_record(std::uint64_t id, const SocketAddr& addr);
    // Under mu_: forgets the idlest candidate still idle beyond the limit, or drops a candidate's
    // record that no longer holds. True when a place was given back.
    bool evict_candidate(const Tables& t, std::uint64_t min_idle_ns, std::uint64_t now_unix_ns);
    // Under mu_: looks over every record, drops those that no longer hold and lists the peers idle
    // beyond the limit as candidates.
    void scan(const Tables& t, std::uint64_t min_idle_ns, std::uint64_t now_unix_ns);
    // Under mu_: whether the last look found no room and nobody can have passed the limit since.
    bool nothing_changed_since_scan(std::uint64_t min_idle_ns, std::uint64_t now_unix_ns) const noexcept;

    std::size_t cap_;
    std::atomic<std::size_t> count_{0};  // records plus the slots held
    ShardedMap<std::uint64_t, SocketAddr> ids_;  // node id -> the relay address it registered at

    std::mutex mu_;  // one eviction at a time, and the state below
    std::vector<Record> candidates_;  // idle beyond the limit at the last look, idlest last
    struct Look {
        std::uint64_t at_ns;     // when the last fruitless look ran
        std::uint64_t max_idle;  // the longest idleness it saw
    };
    std::optional<Look> fruitless_;
};

}  // namespace kiv::mesh
