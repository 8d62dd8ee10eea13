/*
 * Encodes and decodes pingwaves and turns received ones into a graph of nodes and directed edges.
 * The main path is on_pingwave_from: it drops own and repeated pingwaves, records the origin,
 * refreshes edges, and returns the copy to pass on. All maps sit in State behind one reader-writer
 * lock; State's helpers take no lock themselves, so their callers hold it exclusively. Each map is
 * paired with an age order that must change in the same step, because eviction and pruning look
 * only at its front. Ages use the monotonic clock, travel times the UNIX clock.
 */
#include "identity/capability/proximity.hpp"

#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "util/clock.hpp"
#include "util/keyed_id_hash.hpp"
#include "util/little_endian.hpp"

namespace kiv::capability {

namespace {

using clock::kNsPerSec;

using le::get_u32;
using le::get_u64;
using le::put_u32;
using le::put_u64;

// Stays at 255 instead of wrapping to 0, which would make the farthest path look like the nearest
// in update_from_pingwave.
std::uint8_t saturating_inc(std::uint8_t v) noexcept { return v == 255 ? 255 : static_cast<std::uint8_t>(v + 1); }

// Compares this machine's clock with the sender's, so any offset between the two is part of the
// result. A sender whose clock is ahead yields 0, not a huge unsigned number.
std::uint64_t latency_since(std::uint64_t sent_at_us) noexcept {
    const std::uint64_t now = clock::unix_us();
    return now > sent_at_us ? now - sent_at_us : 0;
}

// Ids come from the network: their hash is keyed, so peers cannot aim at one bucket.
std::size_t keyed_hash(const void* data, std::size_t len) noexcept { return static_cast<std::size_t>(keyed::bytes(data, len)); }

}  // namespace

ProximityId proximity_id(std::uint64_t node_id) noexcept {
    ProximityId id{};
    put_u64(id.data(), node_id);
    return id;
}
// Reads the first 8 bytes only: ids that differ just in bytes 8 to 31 give the same number here,
// though the graph keeps them apart.
std::uint64_t node_id_of(const ProximityId& id) noexcept { return get_u64(id.data()); }

std::uint8_t memory_class(std::uint32_t memory_mb) noexcept {
    static constexpr std::uint32_t kBounds[] = {1024, 4096, 8192, 16384, 32768, 65536, 131072};
    // The first bound that is not exceeded decides, and bounds are inclusive: 1024 gives 0, 1025
    // gives 1, 131072 gives 6, 131073 falls through to 7.
    for (std::uint8_t c = 0; c < 7; ++c)
        if (memory_mb <= kBounds[c]) return c;
    return 7;
}

CapabilitySummary summarize(const CapabilitySet& set) noexcept {
    CapabilitySummary s;
    s.has_gpu = set.hardware.gpu.has_value();
    s.model_count = static_cast<std::uint8_t>(set.models.size() & 0xff);
    s.memory_class = memory_class(set.hardware.memory_mb);
    return s;
}

// ---- Pingwave ----

std::array<std::uint8_t, Pingwave::kSize> Pingwave::to_bytes() const noexcept {
    // These offsets must match from_bytes exactly. Fields are packed without padding, so the
    // 8-byte values at 42 and 50 are unaligned and go through put_u64. The reserved fields are
    // written too, so they survive being passed on.
    std::array<std::uint8_t, kSize> b{};
    std::memcpy(b.data(), origin.data(), 32);
    put_u64(&b[32], sequence);
    b[40] = ttl;
    b[41] = hop_count;
    put_u64(&b[42], sent_at_us);
    put_u64(&b[50], capability_stamp);
    put_u32(&b[58], capability_version);
    b[62] = status;
    b[63] = kind;
    b[64] = summary.has_gpu ? 1 : 0;
    b[65] = summary.model_count;
    b[66] = summary.memory_class;
    b[67] = summary.reserved8;
    put_u32(&b[68], summary.reserved32);
    return b;
}

std::optional<Pingwave> Pingwave::from_bytes(std::span<const std::uint8_t> d) noexcept {
    // The size test comes first, so byte 63 is read only when it exists.
    if (d.size() != kSize || d[63] > kMaxKind) return std::nullopt;
    Pingwave p;
    std::memcpy(p.origin.data(), d.data(), 32);
    p.sequence = get_u64(&d[32]);
    p.ttl = d[40];
    p.hop_count = d[41];
    p.sent_at_us = get_u64(&d[42]);
    p.capability_stamp = get_u64(&d[50]);
    p.capability_version = get_u32(&d[58]);
    p.status = d[62];
    p.kind = d[63];
    p.summary.has_gpu = d[64] != 0;
    p.summary.model_count = d[65];
    p.summary.memory_class = d[66];
    p.summary.reserved8 = d[67];
    p.summary.reserved32 = get_u32(&d[68]);
    return p;
}

Pingwave Pingwave::forward_copy() const noexcept {
    Pingwave f = *this;
    // A ttl of 0 stays 0 rather than wrapping to 255. A pingwave with ttl 3 and hop_count 0 goes
    // on with 2 and 1; sent_at_us is kept, so each receiver measures from the origin's sending
    // time.
    f.ttl = ttl > 0 ? static_cast<std::uint8_t>(ttl - 1) : 0;
    f.hop_count = saturating_inc(hop_count);
    return f;
}

// ---- ProximityNode ----

void ProximityNode::update_from_pingwave(const Pingwave& p, const SocketAddress& from_addr) {
    // Pingwaves can arrive out of order, so a lower sequence must not pull this back.
    last_sequence = std::max(last_sequence, p.sequence);
    const std::uint8_t h = saturating_inc(p.hop_count);
    // Example: with 2 stored, a pingwave carrying hop_count 1 gives h = 2 and replaces via and
    // latency; one carrying 2 gives h = 3 and leaves all three fields alone.
    if (hop_count >= h) {  // ties take the newer path
        hop_count = h;
        via = from_addr;
        latency_us = latency_since(p.sent_at_us);
    }
    status = p.status;
    kind = p.kind;
    // Set whatever path the pingwave took. The caller must then move the node to the back of
    // node_ages, or that list is no longer sorted.
    last_seen_ns = clock::mono_ns();
    if (p.capability_version > capability_version) {
        capability_version = p.capability_version;
        capability_stamp = p.capability_stamp;
        summary = p.summary;
        // The cached set belonged to the lower version, so it goes; an equal or lower version
        // leaves summary and cache as they are.
        cached_capabilities.reset();
    }
}

// ---- ProximityGraph ----

namespace {

using EdgeKey = std::pair<ProximityId, ProximityId>;
using SeenKey = std::pair<ProximityId, std::uint64_t>;

struct IdHash {
    std::size_t operator()(const ProximityId& id) const noexcept { return keyed_hash(id.data(), 32); }
};
// Hashes both ids in order, so the edge from one node to another and its reverse are different
// inputs.
struct EdgeHash {
    std::size_t operator()(const EdgeKey& k) const noexcept {
        std::uint8_t buf[64];
        std::memcpy(buf, k.first.data(), 32);
        std::memcpy(buf + 32, k.second.data(), 32);
        return keyed_hash(buf, sizeof buf);
    }
};
struct SeenHash {
    std::size_t operator()(const SeenKey& k) const noexcept {
        std::uint8_t buf[40];
        std::memcpy(buf, k.first.data(), 32);
        put_u64(buf + 32, k.second);
        return keyed_hash(buf, sizeof buf);
    }
};

namespace bi = boost::intrusive;
using AgeHook = bi::list_member_hook<bi::link_mode<bi::normal_link>>;

// A normal_link hook does not unlink itself on destruction, so a slot must leave its age list
// before it is erased from its map. Linking slots in place works because std::unordered_map never
// moves its elements, even when it rehashes.
struct NodeSlot {
    ProximityNode node;
    AgeHook age;
};
struct EdgeSlot {
    ProximityEdge edge;
    AgeHook age;
};
// The lists keep no element count; the caps are tested against the maps' sizes.
template <class Slot>
using AgeList = bi::list<Slot, bi::member_hook<Slot, AgeHook, &Slot::age>, bi::constant_time_size<false>>;

}  // namespace

// Every map with its entries in the order they were last refreshed (oldest first), so ageing and
// eviction take entries off the front without a walk; and each node's edges in both directions,
// so removing a node costs its own edges only.
struct ProximityGraph::State {
    mutable std::shared_mutex mu;
    std::unordered_map<ProximityId, NodeSlot, IdHash> nodes;
    // Declared after its map, so it is destroyed before the slots it links; edge_ages likewise.
    AgeList<NodeSlot> node_ages;  // by last_seen
    std::unordered_map<EdgeKey, EdgeSlot, EdgeHash> edges;
    AgeList<EdgeSlot> edge_ages;  // by last_updated
    // `out` is keyed by an edge's from, `in` by its to. An id may appear here without an entry in
    // `nodes`, since edges are added without asking whether their ends are known.
    std::unordered_map<ProximityId, std::unordered_set<EdgeSlot*>, IdHash> out, in;
    std::unordered_set<SeenKey, SeenHash> seen;
    // Holds the same records as `seen`. A repeat does not renew its record, so the times never
    // decrease from front to back.
    std::deque<std::pair<SeenKey, std::uint64_t>> seen_order;  // first receipt, monotonic

    static void unindex(std::unordered_map<ProximityId, std::unordered_set<EdgeSlot*>, IdHash>& ends,
                        const ProximityId& id, EdgeSlot* e) {
        auto it = ends.find(id);
        if (it == ends.end()) return;
        it->second.erase(e);
        // An emptied set is removed with its key, so ids without edges take up no room.
        if (it->second.empty()) ends.erase(it);
    }
    void drop_edge(EdgeSlot& e) {
        edge_ages.erase(edge_ages.iterator_to(e));
        unindex(out, e.edge.from, &e);
        unindex(in, e.edge.to, &e);
        // The key is a fresh copy because this erase destroys the slot that `e` refers to; `e`
        // must not be used afterwards.
        edges.erase(EdgeKey{e.edge.from, e.edge.to});
    }
    // `id` must not refer into an edge of this node, as it is still needed after the first edges
    // are gone.
    void drop_edges_of(const ProximityId& id) {
        for (auto* ends : {&out, &in}) {
            auto it = ends->find(id);
            if (it == ends->end()) continue;
            // Works on a copy because drop_edge erases from this very set, and removes the set
            // itself once it is empty. An edge from a node to itself is dropped in the first pass
            // and is then missing from the second.
            const std::vector<EdgeSlot*> slots(it->second.begin(), it->second.end());
            for (EdgeSlot* e : slots) drop_edge(*e);
        }
    }
    void drop_node(std::unordered_map<ProximityId, NodeSlot, IdHash>::iterator it) {
        node_ages.erase(node_ages.iterator_to(it->second));
        // Copied before the erase, which destroys the key that `it` points to.
        const ProximityId id = it->first;
        nodes.erase(it);
        drop_edges_of(id);
    }

    // Inserts or refreshes an edge; true when an older edge had to go for room.
    bool upsert_edge(const ProximityId& from, const ProximityId& to, std::uint64_t latency_us, std::size_t cap) {
        const std::uint64_t now = clock::mono_ns();
        const EdgeKey key{from, to};
        // Example of the average: 800 stored and a sample of 1600 give 800 - 100 + 200 = 900.
        // Dividing before adding keeps the sum within 64 bits.
        if (auto it = edges.find(key); it != edges.end()) {
            ProximityEdge& e = it->second.edge;
            // Moving average with weight 1/8 for the new sample; a zero sample only refreshes.
            if (latency_us != 0) e.latency_us = e.latency_us - e.latency_us / 8 + latency_us / 8;
            e.last_updated_ns = now;
            // Moves the edge to the back along with its new time, which keeps the list sorted for
            // prune_edges.
            edge_ages.erase(edge_ages.iterator_to(it->second));
            edge_ages.push_back(it->second);
            return false;
        }
        bool evicted = false;
        // Only a new key can evict. Room is made before the insertion, so the new edge is never
        // the one that goes.
        if (edges.size() >= cap && !edge_ages.empty()) {
            drop_edge(edge_ages.front());
            evicted = true;
        }
        // The slot's address is stored in the age list and both edge sets, so from here on
        // drop_edge is the way to remove it.
        EdgeSlot& slot = edges.try_emplace(key).first->second;
        slot.edge = ProximityEdge{from, to, latency_us, now, 1.0f};
        edge_ages.push_back(slot);
        out[from].insert(&slot);
        in[to].insert(&slot);
        return evicted;
    }
};

ProximityGraph::ProximityGraph(const ProximityId& local_id, ProximityConfig config, LocalAdvertisement local)
    : config_(config), local_id_(local_id), local_(std::move(local)), state_(std::make_unique<State>()) {
    config_.max_nodes = std::max<std::size_t>(config_.max_nodes, 1);
    config_.max_edges = std::max<std::size_t>(config_.max_edges, 1);
    // With a cap of 0, on_pingwave_from would call front() on an empty seen_order; at least 1
    // ensures that a full `seen` has a front record.
    config_.max_seen = std::max<std::size_t>(config_.max_seen, 1);
    (void)keyed::process_key();  // draw the hash key now rather than on the first pingwave
}

// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
ProximityGraph::~ProximityGraph() = default;

Pingwave ProximityGraph::next_pingwave() {
    Pingwave p;
    // Takes no lock: concurrent callers each get their own number from the atomic, and local_ does
    // not change after construction. Receivers recognise repeats by origin and sequence, so a
    // reused number would be taken for a duplicate.
    p.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
    if (local_.capabilities) p.summary = summarize(*local_.capabilities);
    pingwaves_built_.fetch_add(1, std::memory_order_relaxed);
    p.origin = local_id_;
    p.ttl = config_.pingwave_ttl;
    p.hop_count = 0;
    p.sent_at_us = clock::unix_us();
    p.capability_stamp = local_.capability_stamp;
    p.capability_version = local_.capability_version;
    p.status = static_cast<std::uint8_t>(local_.status & 0xff);
    p.kind = 0;
    return p;
}

std::optional<Pingwave> ProximityGraph::on_pingwave_from(const Pingwave& p, const ProximityId& from,
                                                         const SocketAddress& via,
                                                         std::optional<ProximityId>* evicted) {
    received_.fetch_add(1, std::memory_order_relaxed);
    // Neighbours pass this node's own pingwaves back to it; without this test it would list itself
    // as a node and forward them again.
    if (p.origin == local_id_) return std::nullopt;
    State& st = *state_;
    std::uint64_t dropped = 0;
    {
        std::unique_lock lock(st.mu);
        const SeenKey seen_key{p.origin, p.sequence};
        // Test and insertion happen under one exclusive lock, so of two threads with the same
        // pingwave only one goes on. The first copy to arrive counts: a later copy changes
        // nothing, even if it came over fewer hops.
        if (st.seen.contains(seen_key)) {
            duplicates_.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        const std::uint64_t now = clock::mono_ns();
        if (st.seen.size() >= config_.max_seen) {
            // The oldest record makes room; a repeat of that pingwave arriving later would count
            // as new.
            st.seen.erase(st.seen_order.front().first);
            st.seen_order.pop_front();
            ++dropped;
        }
        st.seen.insert(seen_key);
        st.seen_order.emplace_back(seen_key, now);

        if (auto it = st.nodes.find(p.origin); it != st.nodes.end()) {
            it->second.node.update_from_pingwave(p, via);
            st.node_ages.erase(st.node_ages.iterator_to(it->second));
            st.node_ages.push_back(it->second);
        } else {
            if (st.nodes.size() >= config_.max_nodes && !st.node_ages.empty()) {
                // The id is copied out before drop_node destroys the slot. The node's edges go
                // with it, but only the node is added to `dropped`.
                if (evicted) *evicted = st.node_ages.front().node.id;
                st.drop_node(st.nodes.find(st.node_ages.front().node.id));
                ++dropped;
            }
            NodeSlot& slot = st.nodes.try_emplace(p.origin).first->second;
            ProximityNode& n = slot.node;
            // Must equal the map key: eviction and ageing find the map entry through node.id.
            n.id = p.origin;
            n.last_seen_ns = now;
            n.via = via;
            n.hop_count = saturating_inc(p.hop_count);
            n.latency_us = latency_since(p.sent_at_us);
            n.last_sequence = p.sequence;
            n.capability_version = p.capability_version;
            n.capability_stamp = p.capability_stamp;
            n.summary = p.summary;
            n.status = p.status;
            n.kind = p.kind;
            st.node_ages.push_back(slot);
            nodes_discovered_.fetch_add(1, std::memory_order_relaxed);
        }

        // The direct edge to the neighbour is refreshed at most once a second.
        const auto direct = st.edges.find(EdgeKey{local_id_, from});
        // The test t >= last_updated_ns guards the unsigned subtraction, which would otherwise
        // wrap to a huge age.
        const std::uint64_t t = clock::mono_ns();
        if (direct == st.edges.end() ||
            (t >= direct->second.edge.last_updated_ns && t - direct->second.edge.last_updated_ns >= kNsPerSec)) {
            // A latency of 0 means no sample: a new direct edge starts at 0, and an existing one
            // keeps its average.
            dropped += st.upsert_edge(local_id_, from, 0, config_.max_edges);
        }
        // The whole travel time from the origin is attached to the last hop's edge.
        if (from != p.origin) dropped += st.upsert_edge(from, p.origin, latency_since(p.sent_at_us), config_.max_edges);
    }
    // Up to four for one pingwave: a seen record, a node and two edges.
    if (dropped) evicted_.fetch_add(dropped, std::memory_order_relaxed);

    // A pingwave with ttl 0 has been learned from but goes no farther. Sent with ttl 3, it arrives
    // with 3, 2, 1 and 0 at one to four hops, and the fourth node stops it.
    if (p.ttl == 0) return std::nullopt;
    forwarded_.fetch_add(1, std::memory_order_relaxed);
    return p.forward_copy();
}

void ProximityGraph::insert_or_update_edge(const ProximityId& from, const ProximityId& to, std::uint64_t latency_us) {
    bool dropped = false;
    {
        std::unique_lock lock(state_->mu);
        dropped = state_->upsert_edge(from, to, latency_us, config_.max_edges);
    }
    if (dropped) evicted_.fetch_add(1, std::memory_order_relaxed);
}

void ProximityGraph::prune_edges(std::chrono::nanoseconds max_age) {
    const std::uint64_t now = clock::mono_ns();
    const auto age = static_cast<std::uint64_t>(std::max<std::int64_t>(max_age.count(), 0));
    // When the clock reads less than the age, nothing can be that old; now - age would wrap to a
    // huge cutoff and empty the list.
    if (age > now) return;
    const std::uint64_t cutoff = now - age;
    State& st = *state_;
    std::unique_lock lock(st.mu);
    while (!st.edge_ages.empty() && st.edge_ages.front().edge.last_updated_ns < cutoff) st.drop_edge(st.edge_ages.front());
}

std::size_t ProximityGraph::prune_seen(std::chrono::nanoseconds max_age) {
    const std::uint64_t now = clock::mono_ns();
    const auto age = static_cast<std::uint64_t>(std::max<std::int64_t>(max_age.count(), 0));
    if (age > now) return 0;
    const std::uint64_t cutoff = now - age;
    State& st = *state_;
    std::unique_lock lock(st.mu);
    std::size_t n = 0;
    // Stops at the first record young enough, since all behind it are at least as young. A
    // forgotten pingwave would be accepted as new if it came again.
    while (!st.seen_order.empty() && st.seen_order.front().second < cutoff) {
        st.seen.erase(st.seen_order.front().first);
        st.seen_order.pop_front();
        ++n;
    }
    return n;
}

std::size_t ProximityGraph::remove_nodes_seen_before(std::uint64_t cutoff_ns) {
    State& st = *state_;
    std::unique_lock lock(st.mu);
    std::size_t n = 0;
    // The front is the node refreshed longest ago, so the loop ends at the first one to keep.
    while (!st.node_ages.empty() && st.node_ages.front().node.last_seen_ns < cutoff_ns) {
        st.drop_node(st.nodes.find(st.node_ages.front().node.id));
        ++n;
    }
    return n;
}

bool ProximityGraph::remove_node(const ProximityId& id) {
    State& st = *state_;
    std::unique_lock lock(st.mu);
    auto it = st.nodes.find(id);
    const bool known = it != st.nodes.end();
    if (known) {
        st.drop_node(it);
    } else {
        // An unknown id can still be an end of edges, for instance a neighbour that has only
        // passed on others' pingwaves.
        st.drop_edges_of(id);
    }
    return known;
}

bool ProximityGraph::set_cached_capabilities(const ProximityId& id, CapabilitySet set) {
    std::unique_lock lock(state_->mu);
    auto it = state_->nodes.find(id);
    if (it == state_->nodes.end()) return false;
    // Leaves last_seen_ns and the place in node_ages alone, so caching a set does not keep a node
    // from ageing out. The set is not compared with the node's capability_version.
    it->second.node.cached_capabilities = std::move(set);
    return true;
}

std::size_t ProximityGraph::node_count() const {
    std::shared_lock lock(state_->mu);
    return state_->nodes.size();
}
std::size_t ProximityGraph::edge_count() const {
    std::shared_lock lock(state_->mu);
    return state_->edges.size();
}
std::size_t ProximityGraph::seen_count() const {
    std::shared_lock lock(state_->mu);
    return state_->seen.size();
}

std::optional<ProximityNode> ProximityGraph::node(const ProximityId& id) const {
    std::shared_lock lock(state_->mu);
    auto it = state_->nodes.find(id);
    if (it == state_->nodes.end()) return std::nullopt;
    // Returns a copy, which stays valid after the lock is released and the node is dropped.
    return it->second.node;
}

std::vector<ProximityNode> ProximityGraph::nodes() const {
    std::shared_lock lock(state_->mu);
    std::vector<ProximityNode> out;
    out.reserve(state_->nodes.size());
    // Copies each node with its cached capability set while the read lock is held, so writers wait
    // for the whole copy.
    for (const auto& [id, slot] : state_->nodes) out.push_back(slot.node);
    return out;
}

std::optional<ProximityEdge> ProximityGraph::edge(const ProximityId& from, const ProximityId& to) const {
    std::shared_lock lock(state_->mu);
    // Finds this direction only; the edge from `to` to `from` is a separate entry.
    auto it = state_->edges.find(EdgeKey{from, to});
    if (it == state_->edges.end()) return std::nullopt;
    return it->second.edge;
}

std::vector<ProximityEdge> ProximityGraph::edges() const {
    std::shared_lock lock(state_->mu);
    std::vector<ProximityEdge> out;
    out.reserve(state_->edges.size());
    for (const auto& [key, slot] : state_->edges) out.push_back(slot.edge);
    return out;
}

ProximityCounters ProximityGraph::counters() const noexcept {
    // The order must follow the fields of ProximityCounters, which are filled by position. Each
    // counter is read on its own, so the values need not belong to the same moment.
    return {pingwaves_built_.load(std::memory_order_relaxed), received_.load(std::memory_order_relaxed),
            forwarded_.load(std::memory_order_relaxed), duplicates_.load(std::memory_order_relaxed),
            nodes_discovered_.load(std::memory_order_relaxed), evicted_.load(std::memory_order_relaxed)};
}

}  // namespace kiv::capability
