#pragma once
// A node's table of accepted capability announcements: the latest set of every known node,
// with inverted indexes by tag, model id, tool id, primary-GPU vendor and primary-GPU
// presence, so that queries and best-node searches look only at likely candidates.
//
// Lock order: a node's shard of the entries set aside, then its version record, then a `nodes` shard,
// then inverted-index keys one at a time; the two order sets' mutexes last and alone. Readers never
// take a version record and re-test every candidate against its entry, so they need no snapshot
// across maps.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "identity/capability/announcement.hpp"
#include "identity/capability/capability.hpp"
#include "identity/capability/filter.hpp"
#include "identity/capability/id_set.hpp"
#include "identity/capability/locked_shards.hpp"
#include "identity/capability/socket_address.hpp"

namespace kiv::capability {

struct IndexedNode {
    CapabilitySet capabilities;
    std::uint64_t indexed_at_ns = 0;       // monotonic clock when stored
    std::chrono::nanoseconds ttl{0};       // lifetime after indexed_at
    std::optional<SocketAddress> reflex_addr;
    std::uint64_t node_id = 0;
    std::uint64_t version = 0;
    std::uint8_t hop_count = 0;  // how far the announcement had travelled: the farthest go first

    // Elapsed time since indexed_at (0 when `now_mono_ns` is earlier) has reached ttl.
    bool expired_at(std::uint64_t now_mono_ns) const noexcept;
};

class CapabilityIndex {
public:
    using NodeIds = std::vector<std::uint64_t>;  // distinct ids, in no particular order
    using SameSubnet = std::function<bool(std::uint64_t node_id)>;

    // Entries announced from anywhere cost memory: past this many, the farthest (then oldest)
    // entry goes, and an announcement from farther away than every entry held is refused.
    static constexpr std::size_t MAX_NODES = 10'000;

    explicit CapabilityIndex(std::size_t max_nodes = MAX_NODES) : max_nodes_(max_nodes) {}
    CapabilityIndex(const CapabilityIndex&) = delete;
    CapabilityIndex& operator=(const CapabilityIndex&) = delete;

    // Stores the announcement unless it is too old, not newer than the stored version (or the
    // version of the node's entry set aside), or a new node from farther away than every entry of
    // a full index. Its signature and entity_id are
    // neither checked nor kept; its hop_count places it in the eviction order.
    void index(CapabilityAnnouncement announcement) noexcept;
    // Forgets the node, and its entry set aside if any; any version of it is accepted again.
    void remove(std::uint64_t node_id) noexcept;
    // Takes the node's entry out of every query and keeps it aside, if `still_gone()` holds when
    // asked (under the lock that bring_back asks its question under): for a peer declared failed,
    // whose entry comes back when it recovers. Meanwhile the entry's version is the node's floor:
    // index refuses a version that is not newer and leaves the entry aside, and a newer one
    // supersedes the entry for good, whether it is stored or not (too old, refused for room). At
    // most max_nodes entries are kept aside: past that, the one set aside first goes.
    void set_aside(std::uint64_t node_id, const std::function<bool()>& still_gone) noexcept;
    // Puts the entry set aside back if `still_back()` holds when asked (under set_aside's lock),
    // unless its time is up or the index refuses it as it would a new node; it keeps the time it
    // was first indexed, and so its expiry.
    void bring_back(std::uint64_t node_id, const std::function<bool()>& still_back) noexcept;
    // Drops the node's entry set aside, if any, and nothing else: for a peer that is forgotten.
    void drop_set_aside(std::uint64_t node_id) noexcept;
    // Deletes the postings that `set` created for the node.
    void remove_from_indexes(std::uint64_t node_id, const CapabilitySet& set) noexcept;

    // The queries and searches allocate their candidate lists and may throw std::bad_alloc.
    NodeIds query(const CapabilityFilter& filter) const;
    // As query, keeping only the nodes whose scope (read from their tags) `scope` admits; the
    // same-subnet flag is asked as in find_best_node_scoped. Counts one query.
    NodeIds query_scoped(const CapabilityFilter& filter, const ScopeFilter& scope, const SameSubnet& same_subnet) const;
    // A superset of the matching nodes from the inverted indexes; none when the filter has
    // no indexed condition (tags, models, tools, GPU presence, GPU vendor).
    std::optional<NodeIds> build_candidate_set(const CapabilityFilter& filter) const;
    // The matching node with the highest score; of equal scores the one met later.
    std::optional<std::uint64_t> find_best_node(const CapabilityRequirement& req) const;
    // As find_best_node, restricted by scope. `same_subnet` is asked while the candidate's
    // shard is held for reading, so it must not write to this index.
    std::optional<std::uint64_t> find_best_node_scoped(const CapabilityRequirement& req, const ScopeFilter& scope,
                                                       const SameSubnet& same_subnet) const;

    std::optional<CapabilitySet> get(std::uint64_t node_id) const;
    // A copy of the whole entry (lifetime, reflexive address, version).
    std::optional<IndexedNode> get_entry(std::uint64_t node_id) const;

    // Removes every entry whose time is up. An entry stored anew after the sweep found its
    // predecessor expired is left alone.
    void remove_expired() noexcept;

    // Sizes of the maps (keys of each inverted index) and the two counters, for diagnostics.
    struct Stats {
        std::size_t nodes = 0, versions = 0, tags = 0, models = 0, tools = 0, vendors = 0;
        std::uint64_t index_count = 0, query_count = 0;
        std::uint64_t evicted = 0, refused = 0;  // for the cap
        std::size_t set_aside = 0;               // entries of failed peers kept aside
    };
    Stats stats() const;
    std::size_t node_count() const { return nodes_.size(); }

private:
    using Posting = detail::IdSet;
    using TextPostings = detail::LockedShards<std::string, Posting, detail::TextHash>;
    struct VendorHash {
        std::size_t operator()(GpuVendor v) const noexcept { return static_cast<std::size_t>(v) * 0x9E3779B97F4A7C15ull; }
    };
    struct BoolHash {
        std::size_t operator()(bool b) const noexcept { return b ? 0x9E3779B97F4A7C15ull : 0; }
    };
    using VendorPostings = detail::LockedShards<GpuVendor, Posting, VendorHash, std::equal_to<>, 8>;
    using GpuPostings = detail::LockedShards<bool, Posting, BoolHash, std::equal_to<>, 2>;

    // build_candidate_set, with each candidate's place in the postings' hash beside it.
    std::optional<NodeIds> candidates(const CapabilityFilter& filter, std::vector<Posting::Place>& places) const;
    // f(id, entry) for every candidate that has an entry, taking each nodes shard's lock once.
    template <class F>
    void visit_entries(const NodeIds& ids, const std::vector<Posting::Place>& places, F&& f) const;
    // f(id, entry) for the filter's candidates, or for every entry when no condition is indexed.
    template <class F>
    void visit_candidates(const CapabilityFilter& filter, F&& f) const;
    template <class Select>
    std::optional<std::uint64_t> best_of(const CapabilityFilter& filter, Select&& score_of) const;
    void add_postings(std::uint64_t node_id, const CapabilitySet& set);
    // An entry set aside, with its place in the order in which entries were set aside.
    struct AsideEntry {
        IndexedNode entry;
        std::uint64_t seq = 0;
    };
    using Aside = detail::LockedShards<std::uint64_t, AsideEntry>;
    // Stores the entry unless a version at least as new is stored, or it is a new node from
    // farther away than every entry of a full index. The caller holds the node's shard of the
    // entries set aside. True when stored.
    bool store(IndexedNode entry) noexcept;
    // Erases the node's entry set aside from `aside` (its shard, held) and from the order.
    void erase_aside(Aside::Map& aside, Aside::Map::iterator it) noexcept;
    // Drops entries set aside first, until at most max_nodes_ are kept.
    void trim_aside() noexcept;
    bool remove_if_same(std::uint64_t node_id, std::uint64_t version, std::uint64_t indexed_at_ns) noexcept;

    // An entry's place in the eviction order: farthest first, then oldest.
    struct EvictionKey {
        std::uint8_t hop_count;
        std::uint64_t indexed_at_ns;
        std::uint64_t node_id;
        std::uint64_t version;
        static EvictionKey of(const IndexedNode& n) noexcept { return {n.hop_count, n.indexed_at_ns, n.node_id, n.version}; }
        bool operator<(const EvictionKey& o) const noexcept {
            if (hop_count != o.hop_count) return hop_count > o.hop_count;
            return std::tie(indexed_at_ns, node_id, version) < std::tie(o.indexed_at_ns, o.node_id, o.version);
        }
    };
    void unorder(const IndexedNode& n) noexcept;
    // Removes entries, first in the eviction order, until the index is back at its cap.
    void evict_over_cap() noexcept;

    // Entries are found by the same keyed hash that places ids in the postings, so a candidate
    // taken from a posting finds its entry without hashing again.
    struct PlaceHash {
        std::size_t operator()(std::uint64_t id) const { return Posting::place_of(id); }
    };
    using Nodes = detail::LockedShards<std::uint64_t, IndexedNode, PlaceHash>;
    Nodes nodes_;
    TextPostings tag_index_;
    TextPostings model_index_;
    TextPostings tool_index_;
    VendorPostings vendor_index_;
    GpuPostings gpu_index_;
    detail::LockedShards<std::uint64_t, std::uint64_t> versions_;
    std::atomic<std::uint64_t> index_count_{0};
    mutable std::atomic<std::uint64_t> query_count_{0};
    std::size_t max_nodes_;
    // Taken last and alone: nothing else is locked while it is held.
    mutable std::mutex order_mu_;
    std::set<EvictionKey> order_;
    std::atomic<std::uint64_t> evicted_{0};
    std::atomic<std::uint64_t> refused_{0};
    // Entries of failed peers set aside, by node; a node's shard is taken before its version record.
    Aside aside_;
    // Taken last and alone: (seq, node) of every entry set aside, oldest first.
    std::mutex aside_order_mu_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> aside_order_;
    std::atomic<std::uint64_t> aside_seq_{0};
};

}  // namespace kiv::capability
