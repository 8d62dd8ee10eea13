/*
 * Keeps announced capabilities in nodes_ and mirrors them in posting sets by tag, model, tool, GPU
 * flag and vendor, so that queries narrow the ids before they read entries. index feeds store,
 * which checks the version, swaps postings and eviction order and writes the entry; the removal
 * paths undo the same structures. Writers lock the aside_ shard first, where they need it, then
 * versions_, then nodes_, the postings and order_mu_. Queries do not take the versions_ lock, so a
 * posting and its entry may briefly disagree, and query checks the filter again on the entry.
 */
#include "identity/capability/index.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <tuple>

#include "util/clock.hpp"

namespace kiv::capability {

namespace {
using clock::kNsPerSec;
}

// A sweep reads the clock once, so an entry stored after that has indexed_at_ns above now_mono_ns;
// it counts as elapsed 0, where a plain subtraction would wrap and expire it at once. The limit
// itself counts as expired: with a ttl of 5 s, an elapsed time of exactly 5 s is enough.
bool IndexedNode::expired_at(std::uint64_t now_mono_ns) const noexcept {
    const std::uint64_t elapsed = now_mono_ns > indexed_at_ns ? now_mono_ns - indexed_at_ns : 0;
    return elapsed >= static_cast<std::uint64_t>(ttl.count());
}

// Puts the id into one set per tag, model and tool, creating the set at a key's first use. A tag
// listed twice does no harm, as the second insert finds the id there. May throw part-way when
// memory runs out; store then undoes what was added.
void CapabilityIndex::add_postings(std::uint64_t id, const CapabilitySet& set) {
    auto add = [id](TextPostings& idx, const std::string& key) {
        idx.write(key, [&](TextPostings::Map& m) {
            auto it = m.find(key);
            if (it == m.end()) it = m.emplace(key, Posting{}).first;
            it->second.insert(id);
        });
    };
    for (const auto& tag : set.tags) add(tag_index_, tag);
    for (const auto& m : set.models) add(model_index_, m.model_id);
    for (const auto& t : set.tools) add(tool_index_, t.tool_id);
    const bool has_gpu = set.hardware.gpu.has_value();
    // Nodes without a GPU are posted too, under false; the vendor index holds only nodes that have
    // one.
    gpu_index_.write(has_gpu, [&](GpuPostings::Map& m) { m[has_gpu].insert(id); });
    if (has_gpu) {
        const GpuVendor v = set.hardware.gpu->vendor;
        vendor_index_.write(v, [&](VendorPostings::Map& m) { m[v].insert(id); });
    }
}

// The set must be the one the id was posted under, or ids stay behind under keys it does not name.
// Keys or ids that are not there are passed over, which lets store call this after add_postings
// stopped half-way.
void CapabilityIndex::remove_from_indexes(std::uint64_t id, const CapabilitySet& set) noexcept {
    // Erasing allocates nothing; a key goes only when its set is empty at that moment.
    auto drop = [id](TextPostings& idx, const std::string& key) {
        idx.write(key, [&](TextPostings::Map& m) {
            auto it = m.find(key);
            if (it == m.end()) return;
            it->second.erase(id);
            if (it->second.empty()) m.erase(it);
        });
    };
    for (const auto& tag : set.tags) drop(tag_index_, tag);
    for (const auto& m : set.models) drop(model_index_, m.model_id);
    for (const auto& t : set.tools) drop(tool_index_, t.tool_id);
    const bool has_gpu = set.hardware.gpu.has_value();
    // The two flag keys stay when their sets run empty; there can never be more than two.
    gpu_index_.write(has_gpu, [&](GpuPostings::Map& m) {
        if (auto it = m.find(has_gpu); it != m.end()) it->second.erase(id);
    });
    if (has_gpu) {
        const GpuVendor v = set.hardware.gpu->vendor;
        vendor_index_.write(v, [&](VendorPostings::Map& m) {
            auto it = m.find(v);
            if (it == m.end()) return;
            it->second.erase(id);
            if (it->second.empty()) m.erase(it);
        });
    }
}

// Builds the entry before taking a lock, then settles it against a copy set aside and hands it to
// store. An announcement already past its lifetime leaves n empty, yet still goes through the
// set-aside check below.
void CapabilityIndex::index(CapabilityAnnouncement a) noexcept {
    const std::uint64_t id = a.node_id;
    const std::uint64_t now = clock::unix_ns();
    // A timestamp ahead of the local clock gives age 0 instead of wrapping to a huge age.
    const std::uint64_t age = now > a.timestamp_ns ? now - a.timestamp_ns : 0;
    std::optional<IndexedNode> n;
    // Whole seconds are compared: with ttl_secs 60 an age of 59.9 s passes and 60.0 s does not. A
    // ttl_secs of 0 passes at any age but gets a ttl of 0, so the next sweep removes the entry.
    if (a.ttl_secs == 0 || age / kNsPerSec < a.ttl_secs) {
        // Lifetime: what is left of timestamp + ttl_secs, never more than ttl_secs.
        const std::uint64_t ttl_ns = std::uint64_t{a.ttl_secs} * kNsPerSec;
        // Saturates the sum, as a wrapped expiry would make a timestamp near the maximum look long
        // past.
        const std::uint64_t expiry = a.timestamp_ns > std::numeric_limits<std::uint64_t>::max() - ttl_ns
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : a.timestamp_ns + ttl_ns;
        const std::uint64_t left = expiry > now ? expiry - now : 0;
        // Stamped at 100 s with ttl_secs 60 and read at 130 s, 30 s are left and become the ttl.
        // Stamped at 200 s, 130 s would be left, so the full 60 s is used instead.
        const std::uint64_t ttl = left / kNsPerSec < a.ttl_secs ? left : ttl_ns;
        n.emplace();
        n->capabilities = std::move(a.capabilities);
        // The sender's timestamp had to be judged by the Unix clock; from here the lifetime runs
        // on the monotonic one, so setting the system time does not stretch or cut it.
        n->indexed_at_ns = clock::mono_ns();
        n->ttl = std::chrono::nanoseconds(static_cast<std::int64_t>(ttl));
        n->reflex_addr = a.reflex_addr;
        n->node_id = id;
        n->version = a.version;
        n->hop_count = a.hop_count;
    }
    // set_aside, bring_back and remove hold this same lock, so an entry cannot move between the
    // two tables while the announcement is being judged.
    const bool stored = aside_.write(id, [&](Aside::Map& aside) {
        if (auto it = aside.find(id); it != aside.end()) {
            // The entry set aside holds the node's version as a stored entry would: what is not
            // newer (a replayed copy, say) is refused and leaves it to come back at the recovery.
            if (a.version <= it->second.entry.version) return false;
            // A newer one supersedes it for good, whatever becomes of it (stored, too old, refused
            // for room): the entry would come back over what the node said last. Refused for room,
            // the node is absent, as any new node from that far would be; the entry held no room
            // meanwhile.
            erase_aside(aside, it);
        }
        return n && store(std::move(*n));
    });
    // Only a successful store can have grown the table; this runs once the aside_ lock is
    // released.
    if (stored) evict_over_cap();
}

// Puts an entry in place of the node's older one, or adds a new node if there is room. Returns
// false when the version is not newer, when the table is full of nearer nodes, or when memory runs
// out. The whole change runs under the node's versions_ lock, so two stores for one id cannot mix
// their postings. The caller runs evict_over_cap after a true result, because a new node may take
// the table one over max_nodes_.
bool CapabilityIndex::store(IndexedNode entry) noexcept {
    const std::uint64_t id = entry.node_id;
    bool stored = false;
    std::optional<EvictionKey> ordered;
    versions_.write(id, [&](auto& vmap) {
        auto vit = vmap.find(id);
        // Equal versions are refused too, so a repeated announcement does not renew the lifetime.
        if (vit != vmap.end() && vit->second >= entry.version) return;
        if (vit == vmap.end()) {
            // A new node needs room: it may push out only an entry at least as far away.
            std::lock_guard lock(order_mu_);
            // begin() is the next entry to be evicted. If it is 3 hops away, a new node at 4 hops
            // is refused, while one at 3 is let in and eviction makes the room afterwards. With
            // max_nodes_ 0 the order is empty and every new node is refused.
            if (order_.size() >= max_nodes_ && (order_.empty() || order_.begin()->hop_count < entry.hop_count)) {
                refused_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        try {
            if (vit == vmap.end()) vit = vmap.emplace(id, entry.version).first;
            else vit->second = entry.version;

            // The old postings and order key must be found from the old entry, so this comes
            // before that entry is overwritten. Until the new entry is written, a query may miss
            // the node or see its old data.
            nodes_.read(id, [&](const auto& m) {
                if (auto it = m.find(id); it != m.end()) {
                    remove_from_indexes(id, it->second.capabilities);
                    unorder(it->second);
                }
            });
            add_postings(id, entry.capabilities);

            // The two steps that allocate come before the set is moved into the entry.
            const EvictionKey key = EvictionKey::of(entry);
            {
                // The order key goes in before the entry, and ordered remembers it so that the
                // handler below can take it out again.
                std::lock_guard lock(order_mu_);
                order_.insert(key);
            }
            ordered = key;
            nodes_.write(id, [&](auto& m) {
                // try_emplace is the last step that can run out of memory; up to then entry still
                // holds the capabilities that the handler needs to undo the postings.
                IndexedNode& n = m.try_emplace(id).first->second;
                n.capabilities = std::move(entry.capabilities);
                n.indexed_at_ns = entry.indexed_at_ns;
                n.ttl = entry.ttl;
                n.reflex_addr = std::move(entry.reflex_addr);
                n.node_id = id;
                n.version = entry.version;
                n.hop_count = entry.hop_count;
            });
            // Counts successful stores, so replacements and entries brought back are included.
            index_count_.fetch_add(1, std::memory_order_relaxed);
            stored = true;
        } catch (...) {
            // Out of memory part-way: forget the node entirely rather than keep half of its postings.
            if (ordered) {
                std::lock_guard lock(order_mu_);
                order_.erase(*ordered);
            }
            remove_from_indexes(id, entry.capabilities);
            nodes_.write(id, [&](auto& m) { m.erase(id); });
            vmap.erase(id);
        }
    });
    return stored;
}

// Moves a node's entry out of discovery but keeps it for bring_back. still_gone is asked under the
// aside_ lock, so the answer and the move cannot be split by a bring_back for the same id. The
// version goes with the entry, which is why index compares against the copy set aside.
void CapabilityIndex::set_aside(std::uint64_t id, const std::function<bool()>& still_gone) noexcept {
    const bool kept = aside_.write(id, [&](Aside::Map& aside) {
        if (!still_gone()) return false;
        bool kept = false;
        versions_.write(id, [&](auto& vmap) {
            std::optional<IndexedNode> removed;
            nodes_.write(id, [&](auto& m) {
                auto nh = m.extract(id);
                if (!nh.empty()) removed.emplace(std::move(nh.mapped()));
            });
            // Nothing is stored, so a copy set aside earlier stays as it is.
            if (!removed) return;
            remove_from_indexes(id, removed->capabilities);
            unorder(*removed);
            vmap.erase(id);
            // Not there while the node has an entry stored; erased for safety's sake all the same.
            if (auto it = aside.find(id); it != aside.end()) erase_aside(aside, it);
            try {
                // Sequence numbers rise with each entry set aside, so the lowest in aside_order_
                // is the one waiting longest.
                const std::uint64_t seq = aside_seq_.fetch_add(1, std::memory_order_relaxed);
                auto it = aside.emplace(id, AsideEntry{std::move(*removed), seq}).first;
                try {
                    std::lock_guard lock(aside_order_mu_);
                    aside_order_.emplace(seq, id);
                } catch (...) {
                    // An entry missing from aside_order_ could never be picked by trim_aside, so
                    // the two are kept in step.
                    aside.erase(it);
                    throw;
                }
                kept = true;
            } catch (...) {
                // Out of memory: the entry is lost, as after remove.
            }
        });
        return kept;
    });
    // Trimming has to wait until the aside_ lock is released, because the entry it picks may be in
    // this same shard.
    if (kept) trim_aside();
}

// Takes the entry out of aside_ and stores it again under its old version. The copy is used up
// either way: if it has expired, or store refuses it for room, the node stays absent until it is
// announced again.
void CapabilityIndex::bring_back(std::uint64_t id, const std::function<bool()>& still_back) noexcept {
    const bool stored = aside_.write(id, [&](Aside::Map& aside) {
        // Asked under the lock set_aside asks under: a recovery that comes after the peer failed
        // again must not put a failed peer back into discovery.
        if (!still_back()) return false;
        auto it = aside.find(id);
        if (it == aside.end()) return false;
        IndexedNode entry = std::move(it->second.entry);
        erase_aside(aside, it);
        // indexed_at_ns is not reset, so time spent aside counts: with a ttl of 60 s, an entry
        // stored 20 s before the failure and away for 45 s is at 65 s and is dropped.
        if (entry.expired_at(clock::mono_ns())) return false;
        return store(std::move(entry));
    });
    if (stored) evict_over_cap();
}

// Forgets only the copy set aside; an entry in nodes_ and its version stay.
void CapabilityIndex::drop_set_aside(std::uint64_t id) noexcept {
    aside_.write(id, [&](Aside::Map& aside) {
        if (auto it = aside.find(id); it != aside.end()) erase_aside(aside, it);
    });
}

// Call with the lock of the shard that holds the entry. The order pair goes first, because it is
// read from the entry that the last line destroys.
void CapabilityIndex::erase_aside(Aside::Map& aside, Aside::Map::iterator it) noexcept {
    {
        std::lock_guard lock(aside_order_mu_);
        aside_order_.erase({it->second.seq, it->first});
    }
    aside.erase(it);
}

// Brings the number of entries set aside back to max_nodes_, dropping those set aside longest ago.
void CapabilityIndex::trim_aside() noexcept {
    // Bounded: entries brought back or dropped meanwhile may make a pick miss, never loop forever.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::pair<std::uint64_t, std::uint64_t> victim;
        {
            // Released again before the shard is locked: erase_aside takes this mutex while a
            // shard lock is held, and the reverse order here could deadlock.
            std::lock_guard lock(aside_order_mu_);
            if (aside_order_.size() <= max_nodes_) return;
            victim = *aside_order_.begin();
        }
        aside_.write(victim.second, [&](Aside::Map& aside) {
            auto it = aside.find(victim.second);
            // If the node came back and was set aside again meanwhile, it has a higher seq and is
            // left alone.
            if (it != aside.end() && it->second.seq == victim.first) erase_aside(aside, it);
        });
    }
}

// Rebuilds the key from the entry, so the fields EvictionKey::of reads must not change while the
// entry is in order_.
void CapabilityIndex::unorder(const IndexedNode& n) noexcept {
    std::lock_guard lock(order_mu_);
    order_.erase(EvictionKey::of(n));
}

// Removes entries from the front of the order until at most max_nodes_ are left. With 101 entries
// and a cap of 100, one successful pick is enough and the second pass returns.
void CapabilityIndex::evict_over_cap() noexcept {
    // Bounded: entries replaced or removed meanwhile may make a pick miss, never loop forever.
    for (int attempt = 0; attempt < 16; ++attempt) {
        EvictionKey victim{};
        {
            // store takes order_mu_ while it holds a versions_ lock, so the mutex is let go before
            // remove_if_same asks for one.
            std::lock_guard lock(order_mu_);
            if (order_.size() <= max_nodes_) return;
            victim = *order_.begin();
        }
        // A pick that was replaced or removed in between is not counted as evicted; the loop just
        // picks again.
        if (remove_if_same(victim.node_id, victim.version, victim.indexed_at_ns))
            evicted_.fetch_add(1, std::memory_order_relaxed);
    }
}

// Forgets the node in both tables along with its version, so the next announcement is taken as a
// new node's, even if its version is lower than the last one seen.
void CapabilityIndex::remove(std::uint64_t id) noexcept {
    aside_.write(id, [&](Aside::Map& aside) {
        if (auto it = aside.find(id); it != aside.end()) erase_aside(aside, it);
        versions_.write(id, [&](auto& vmap) {
            std::optional<IndexedNode> removed;
            nodes_.write(id, [&](auto& m) {
                auto nh = m.extract(id);
                if (!nh.empty()) removed.emplace(std::move(nh.mapped()));
            });
            if (removed) {
                remove_from_indexes(id, removed->capabilities);
                unorder(*removed);
            }
            vmap.erase(id);
        });
    });
}

// Removes the entry only if it is still the one the caller saw, and tells whether it did. The
// version alone would not do: after a removal the same version can be stored again, and then only
// indexed_at_ns differs. Copies set aside are not touched.
bool CapabilityIndex::remove_if_same(std::uint64_t id, std::uint64_t version, std::uint64_t indexed_at_ns) noexcept {
    bool done = false;
    versions_.write(id, [&](auto& vmap) {
        std::optional<IndexedNode> removed;
        nodes_.write(id, [&](auto& m) {
            auto it = m.find(id);
            // Stored anew since the sweep looked: not the entry that expired.
            if (it == m.end() || it->second.version != version || it->second.indexed_at_ns != indexed_at_ns) return;
            auto nh = m.extract(it);
            removed.emplace(std::move(nh.mapped()));
        });
        if (!removed) return;
        remove_from_indexes(id, removed->capabilities);
        unorder(*removed);
        vmap.erase(id);
        done = true;
    });
    return done;
}

// Drops expired entries from the table and from those set aside. Candidates are only noted while a
// nodes_ shard is locked and are removed afterwards, since remove_if_same locks versions_ before
// nodes_.
void CapabilityIndex::remove_expired() noexcept {
    const std::uint64_t now = clock::mono_ns();
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> expired;
    try {
        nodes_.for_each_shard([&](const auto& m) {
            for (const auto& [id, n] : m)
                if (n.expired_at(now)) expired.emplace_back(id, n.version, n.indexed_at_ns);
        });
    } catch (...) {
        // Out of memory while collecting: remove what was collected; the next sweep gets the rest.
    }
    for (const auto& [id, version, at] : expired) remove_if_same(id, version, at);
    aside_.for_each_shard_mut([&](Aside::Map& aside) {
        for (auto it = aside.begin(); it != aside.end();) {
            // Taken before the erase, which invalidates it.
            const auto next = std::next(it);
            if (it->second.entry.expired_at(now)) erase_aside(aside, it);
            it = next;
        }
    });
}

// ---- queries ----

namespace {

// One indexed condition: a node must be in every key's set (a tag, the GPU flag, the vendor),
// or, for model and tool lists, in at least one of them.
struct KeyRef {
    // The type is erased, and which tells with() what to cast back to; tags, models and tools
    // share kind 0. text is a view into the filter's strings, so a KeyRef must not outlive the
    // filter.
    const void* index;
    int which;  // 0 text, 1 vendor, 2 gpu
    std::string_view text;
    GpuVendor vendor = GpuVendor::Unknown;
    bool gpu = false;
};
struct Condition {
    std::vector<KeyRef> keys;
    // Sum of the key sets' sizes, an upper bound: a node with two of the listed models counts
    // twice.
    std::size_t estimate = 0;
};

}  // namespace

// No value means the filter has no indexed condition and any node may match; an empty list means
// none can.
std::optional<CapabilityIndex::NodeIds> CapabilityIndex::build_candidate_set(const CapabilityFilter& f) const {
    std::vector<Posting::Place> places;
    return candidates(f, places);
}

// Returns the ids that meet all indexed conditions, with places[i] belonging to the i-th id.
// Posting locks are taken one key at a time and released before return, so the ids are candidates
// to be checked against their entries, not a final answer.
std::optional<CapabilityIndex::NodeIds> CapabilityIndex::candidates(const CapabilityFilter& f,
                                                                    std::vector<Posting::Place>& places) const {
    std::vector<Condition> conds;
    if (f.require_gpu) conds.push_back({{KeyRef{&gpu_index_, 2, {}, GpuVendor::Unknown, true}}});
    if (f.gpu_vendor) conds.push_back({{KeyRef{&vendor_index_, 1, {}, *f.gpu_vendor, false}}});
    // Each tag is a condition of its own, since a node must carry them all.
    for (const auto& tag : f.require_tags) conds.push_back({{KeyRef{&tag_index_, 0, tag}}});
    auto any_of = [&](const TextPostings& idx, const std::vector<std::string>& ids) {
        // An empty list asks for nothing; as a condition without keys it would have estimate 0 and
        // rule out every node.
        if (ids.empty()) return;
        Condition c;
        for (const auto& s : ids) c.keys.push_back(KeyRef{&idx, 0, s});
        conds.push_back(std::move(c));
    };
    any_of(model_index_, f.require_models);
    any_of(tool_index_, f.require_tools);
    if (conds.empty()) return std::nullopt;

    // Runs fn(posting or nullptr) under the read lock of one key.
    auto with = [](const KeyRef& k, auto&& fn) {
        auto look = [&](const auto& m, const auto& key) {
            auto it = m.find(key);
            fn(it == m.end() ? nullptr : &it->second);
        };
        switch (k.which) {
            case 0: static_cast<const TextPostings*>(k.index)->read(k.text, [&](const auto& m) { look(m, k.text); }); break;
            case 1: static_cast<const VendorPostings*>(k.index)->read(k.vendor, [&](const auto& m) { look(m, k.vendor); }); break;
            default: static_cast<const GpuPostings*>(k.index)->read(k.gpu, [&](const auto& m) { look(m, k.gpu); }); break;
        }
    };

    // A missing key (or an empty union) means no node can match. Otherwise start from the
    // smallest condition and narrow it by the others, always walking the candidates.
    for (auto& c : conds) {
        std::size_t n = 0;
        // Sizes may change once the lock is gone; after the zero test they only decide the order
        // of the work.
        for (const auto& k : c.keys) with(k, [&](const Posting* p) { n += p ? p->size() : 0; });
        if (n == 0) return NodeIds{};
        c.estimate = n;
    }
    std::sort(conds.begin(), conds.end(), [](const Condition& a, const Condition& b) { return a.estimate < b.estimate; });

    // Candidates keep their place in the postings' hash, so testing them against the other
    // conditions hashes nothing.
    NodeIds cand;
    places.clear();
    auto take = [&](const Posting& p) {
        cand.reserve(p.size());
        places.reserve(p.size());
        p.for_each_placed([&](std::uint64_t id, Posting::Place place) {
            cand.push_back(id);
            places.push_back(place);
        });
    };
    if (conds[0].keys.size() == 1) {
        with(conds[0].keys[0], [&](const Posting* p) {
            if (p) take(*p);
        });
    } else {
        // The union goes through a set so that a node with two of the listed models becomes one
        // candidate and is not returned twice.
        Posting all;
        for (const auto& k : conds[0].keys)
            with(k, [&](const Posting* p) {
                if (p) p->for_each([&](std::uint64_t id) { all.insert(id); });
            });
        take(all);
    }
    std::vector<char> keep;
    for (std::size_t c = 1; c < conds.size() && !cand.empty(); ++c) {
        // One flag per candidate, cleared for each condition and set by whichever key has the id.
        // Candidates 5, 8, 9 against the sets {8} and {8, 9} give 0, 1, 1, which leaves 8 and 9.
        keep.assign(cand.size(), 0);
        for (const auto& k : conds[c].keys)
            with(k, [&](const Posting* p) {
                if (!p) return;
                for (std::size_t i = 0; i < cand.size(); ++i)
                    if (!keep[i] && p->contains(cand[i], places[i])) keep[i] = 1;
            });
        // Closes the gaps in place; out never passes i, so nothing is overwritten before it is
        // read. Ids and places move together to stay paired.
        std::size_t out = 0;
        for (std::size_t i = 0; i < cand.size(); ++i)
            if (keep[i]) {
                cand[out] = cand[i];
                places[out++] = places[i];
            }
        cand.resize(out);
        places.resize(out);
    }
    return cand;
}

// Calls f(id, entry) for the candidates still stored, sorted by shard so that a shard is locked
// once and not once per id. f runs under the shard's read lock and must not change the index.
template <class F>
void CapabilityIndex::visit_entries(const NodeIds& ids, const std::vector<Posting::Place>& places, F&& f) const {
    struct Visit {
        std::size_t shard;
        std::uint64_t id;
        Posting::Place place;
        bool operator<(const Visit& o) const noexcept { return std::tie(shard, id) < std::tie(o.shard, o.id); }
    };
    std::vector<Visit> order;
    order.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) order.push_back(Visit{Nodes::shard_of_hash(places[i]), ids[i], places[i]});
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i < order.size();) {
        const std::size_t shard = order[i].shard;
        nodes_.read_shard(shard, [&](const auto& m) {
            // i is shared with the outer loop, which goes on at the first id of the next shard.
            for (; i < order.size() && order[i].shard == shard; ++i) {
                const Visit& v = order[i];
                // Looks up with the hash part already known; an id removed since the postings were
                // read is skipped.
                if (auto it = m.find(Prehashed<std::uint64_t>{v.id, v.place}); it != m.end()) f(v.id, it->second);
            }
        });
    }
}

// Goes through the candidates, or through all entries when the filter has no indexed condition.
// Callers must still apply the full filter, as only part of it may have been used here.
template <class F>
void CapabilityIndex::visit_candidates(const CapabilityFilter& filter, F&& f) const {
    std::vector<Posting::Place> places;
    if (auto cand = candidates(filter, places)) {
        visit_entries(*cand, places, f);
    } else {
        nodes_.for_each_shard([&](const auto& m) {
            for (const auto& [id, n] : m) f(id, n);
        });
    }
}

// Returns matching ids in visiting order, without ranking. Expiry is not tested here: an entry
// past its ttl stays in nodes_ until remove_expired takes it out.
CapabilityIndex::NodeIds CapabilityIndex::query(const CapabilityFilter& f) const {
    query_count_.fetch_add(1, std::memory_order_relaxed);
    NodeIds out;
    visit_candidates(f, [&](std::uint64_t id, const IndexedNode& n) {
        if (f.matches(n.capabilities)) out.push_back(id);
    });
    return out;
}

// As query, but an entry must also be visible in the scope derived from its tags. same_subnet is
// wrapped in a callable, and an empty one counts as false; it runs under a shard's read lock, so
// it must not change the index.
CapabilityIndex::NodeIds CapabilityIndex::query_scoped(const CapabilityFilter& f, const ScopeFilter& scope,
                                                       const SameSubnet& same_subnet) const {
    query_count_.fetch_add(1, std::memory_order_relaxed);
    NodeIds out;
    auto keep = [&](std::uint64_t id, const IndexedNode& n) {
        if (!f.matches(n.capabilities)) return;
        if (scope_visible(scope_from_tags(n.capabilities.tags), scope,
                          [&] { return same_subnet ? same_subnet(id) : false; }))
            out.push_back(id);
    };
    visit_candidates(f, keep);
    return out;
}

// Returns the id with the highest score, or none when score_of gives no value for any entry
// visited.
template <class ScoreOf>
std::optional<std::uint64_t> CapabilityIndex::best_of(const CapabilityFilter& filter, ScoreOf&& score_of) const {
    std::optional<std::uint64_t> best;
    // Not compared until best is set, so a first score below 0 can win too.
    float best_score = 0.0f;
    auto consider = [&](std::uint64_t id, const IndexedNode& n) {
        const std::optional<float> s = score_of(id, n);
        if (!s) return;
        // Equal scores fall to the candidate met later.
        if (!best || !(best_score > *s)) {
            best = id;
            best_score = *s;
        }
    };
    visit_candidates(filter, consider);
    return best;
}

// The filter is matched before scoring, so a node that came in through stale postings gets no
// score.
std::optional<std::uint64_t> CapabilityIndex::find_best_node(const CapabilityRequirement& req) const {
    query_count_.fetch_add(1, std::memory_order_relaxed);
    return best_of(req.filter, [&](std::uint64_t, const IndexedNode& n) -> std::optional<float> {
        if (!req.filter.matches(n.capabilities)) return std::nullopt;
        return req.score(n.capabilities);
    });
}

// Leaves both the decision to take a node and its score to scoped_score; a result without a value
// rules the node out.
std::optional<std::uint64_t> CapabilityIndex::find_best_node_scoped(const CapabilityRequirement& req,
                                                                    const ScopeFilter& scope,
                                                                    const SameSubnet& same_subnet) const {
    query_count_.fetch_add(1, std::memory_order_relaxed);
    return best_of(req.filter, [&](std::uint64_t id, const IndexedNode& n) {
        return scoped_score(req, n.capabilities, scope, [&] { return same_subnet ? same_subnet(id) : false; });
    });
}

// The figures are read one after another without a common lock, so they may not add up while
// writers are at work; nodes and versions can differ for a moment.
CapabilityIndex::Stats CapabilityIndex::stats() const {
    Stats s;
    s.nodes = nodes_.size();
    s.versions = versions_.size();
    s.tags = tag_index_.size();
    s.models = model_index_.size();
    s.tools = tool_index_.size();
    s.vendors = vendor_index_.size();
    s.index_count = index_count_.load(std::memory_order_relaxed);
    s.query_count = query_count_.load(std::memory_order_relaxed);
    s.evicted = evicted_.load(std::memory_order_relaxed);
    s.refused = refused_.load(std::memory_order_relaxed);
    s.set_aside = aside_.size();
    return s;
}

// Returns a copy made under the shard's lock, so it stays valid when the entry is replaced or
// removed. A node set aside is not found.
std::optional<CapabilitySet> CapabilityIndex::get(std::uint64_t id) const {
    return nodes_.read(id, [&](const auto& m) -> std::optional<CapabilitySet> {
        auto it = m.find(id);
        if (it == m.end()) return std::nullopt;
        return it->second.capabilities;
    });
}

// Like get, but copies the whole entry, with its version, hop count and lifetime.
std::optional<IndexedNode> CapabilityIndex::get_entry(std::uint64_t id) const {
    return nodes_.read(id, [&](const auto& m) -> std::optional<IndexedNode> {
        auto it = m.find(id);
        if (it == m.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace kiv::capability
