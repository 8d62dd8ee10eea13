#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "capability/fixtures.hpp"
#include "identity/capability/id_set.hpp"
#include "identity/capability/index.hpp"
#include "util/clock.hpp"

using namespace kiv::capability;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kSec = 1'000'000'000ull;

CapabilityAnnouncement ann(std::uint64_t node, std::uint64_t version, CapabilitySet set, std::uint32_t ttl_secs = 0,
                           std::int64_t age_ns = 0) {
    CapabilityAnnouncement a;
    a.node_id = node;
    a.version = version;
    a.ttl_secs = ttl_secs;
    a.timestamp_ns = static_cast<std::uint64_t>(static_cast<std::int64_t>(kiv::clock::unix_ns()) - age_ns);
    a.capabilities = std::move(set);
    return a;
}

using fixtures::tagged;

CapabilityFilter random_filter(std::mt19937_64& rng) {
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    auto often = [&] { return pick(3) == 0; };
    CapabilityFilter f;
    if (often())
        for (auto i = pick(3); i > 0; --i) f.require_tags.push_back(pick(12) < 10 ? "t" + std::to_string(pick(10)) : "nope");
    if (often())
        for (auto i = 1 + pick(3); i > 0; --i) f.require_models.push_back("m" + std::to_string(pick(22)));
    if (often())
        for (auto i = 1 + pick(2); i > 0; --i) f.require_tools.push_back("x" + std::to_string(pick(11)));
    if (often()) f.min_memory_mb = 1024u << pick(9);
    if (often()) f.require_gpu = true;
    if (often()) f.gpu_vendor = static_cast<GpuVendor>(pick(6));
    if (often()) f.min_vram_mb = 8192u * pick(8);
    if (often()) f.min_context_length = 1024u << pick(7);
    if (often())
        for (auto i = 1 + pick(2); i > 0; --i) f.require_modalities.push_back(static_cast<Modality>(pick(7)));
    return f;
}

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

bool has_indexed_condition(const CapabilityFilter& f) {
    return f.require_gpu || f.gpu_vendor || !f.require_tags.empty() || !f.require_models.empty() ||
           !f.require_tools.empty();
}

}  // namespace

TEST(CapabilityIndex, QueriesAgreeWithABruteForceScan) {
    std::mt19937_64 rng(20240611);
    CapabilityIndex index;
    std::map<std::uint64_t, CapabilitySet> truth;
    std::map<std::uint64_t, std::uint64_t> versions;
    auto store = [&](std::uint64_t id) {
        CapabilitySet s = fixtures::random_set(rng);
        index.index(ann(id, ++versions[id], s));
        truth[id] = std::move(s);
    };
    for (std::uint64_t id = 1; id <= 400; ++id) store(id);

    auto check = [&](int rounds) {
        for (int round = 0; round < rounds; ++round) {
            const CapabilityFilter f = random_filter(rng);
            std::vector<std::uint64_t> expected;
            for (const auto& [id, s] : truth)
                if (f.matches(s)) expected.push_back(id);
            ASSERT_EQ(sorted(index.query(f)), expected) << "round " << round;

            auto cand = index.build_candidate_set(f);
            ASSERT_EQ(cand.has_value(), has_indexed_condition(f));
            if (cand) {
                ASSERT_EQ(std::set<std::uint64_t>(cand->begin(), cand->end()).size(), cand->size()) << "distinct";
                for (auto id : expected) ASSERT_NE(std::find(cand->begin(), cand->end(), id), cand->end());
            }

            CapabilityRequirement req;
            req.filter = f;
            req.prefer_more_memory = static_cast<float>(rng() % 3) / 2.0f;
            req.prefer_more_vram = static_cast<float>(rng() % 3) / 2.0f;
            req.prefer_faster_inference = static_cast<float>(rng() % 3) / 2.0f;
            req.prefer_loaded_models = static_cast<float>(rng() % 3) / 2.0f;
            float best = -1.0f;
            for (auto id : expected) best = std::max(best, req.score(truth[id]));
            const auto got = index.find_best_node(req);
            ASSERT_EQ(got.has_value(), !expected.empty());
            if (got) {
                ASSERT_EQ(req.score(truth[*got]), best);
            }
        }
    };
    check(300);

    // Replace half the sets and forget a quarter of the nodes; the indexes follow.
    for (std::uint64_t id = 1; id <= 400; id += 2) store(id);
    for (std::uint64_t id = 4; id <= 400; id += 4) {
        index.remove(id);
        truth.erase(id);
    }
    check(300);
    EXPECT_EQ(index.node_count(), truth.size());
    EXPECT_EQ(index.stats().versions, truth.size());
}

TEST(CapabilityIndex, VersionRules) {
    CapabilityIndex index;
    auto tag_query = [&](const char* tag) {
        CapabilityFilter f;
        f.require_tags = {tag};
        return index.query(f);
    };
    const std::vector<std::uint64_t> node{9};
    index.index(ann(9, 5, tagged({"a"})));
    index.index(ann(9, 5, tagged({"b"})));  // equal version changes nothing
    EXPECT_EQ(tag_query("a"), node);
    EXPECT_TRUE(tag_query("b").empty());
    index.index(ann(9, 4, tagged({"b"})));  // older version ignored
    EXPECT_EQ(tag_query("a"), node);
    index.index(ann(9, 6, tagged({"b"})));  // newer replaces, old tag no longer finds it
    EXPECT_TRUE(tag_query("a").empty());
    EXPECT_EQ(tag_query("b"), node);
    EXPECT_EQ(index.stats().tags, 1u);  // no empty key left behind for "a"
    EXPECT_EQ(index.get_entry(9)->version, 6u);

    index.remove(9);
    EXPECT_FALSE(index.get(9).has_value());
    EXPECT_EQ(index.stats().tags, 0u);
    index.index(ann(9, 1, tagged({"c"})));  // any version after removal
    EXPECT_EQ(tag_query("c"), node);
    EXPECT_EQ(index.stats().index_count, 3u);
}

TEST(CapabilityIndex, CandidateSets) {
    CapabilityIndex index;
    CapabilitySet y;
    y.models.push_back(ModelCapability{"y", "", 0, 0, std::nullopt, {}, 0, false});
    index.index(ann(1, 1, y));
    index.index(ann(2, 1, y));
    index.index(ann(3, 1, tagged({"t"})));

    CapabilityFilter gpu;
    gpu.require_gpu = true;
    ASSERT_TRUE(index.build_candidate_set(gpu).has_value());
    EXPECT_TRUE(index.build_candidate_set(gpu)->empty());
    EXPECT_TRUE(index.query(gpu).empty());

    CapabilityFilter memory_only;
    memory_only.min_memory_mb = 0;
    EXPECT_FALSE(index.build_candidate_set(memory_only).has_value());
    EXPECT_EQ(sorted(index.query(memory_only)), (std::vector<std::uint64_t>{1, 2, 3}));

    CapabilityFilter xy;
    xy.require_models = {"x", "y"};
    EXPECT_EQ(sorted(index.query(xy)), (std::vector<std::uint64_t>{1, 2}));
    xy.require_tags = {"t"};
    EXPECT_TRUE(index.query(xy).empty());
}

TEST(CapabilityIndex, BestNodeSearches) {
    CapabilityIndex index;
    CapabilityRequirement req;
    req.prefer_more_memory = 1.0f;
    EXPECT_FALSE(index.find_best_node(req).has_value());

    auto node = [](std::uint32_t memory_mb, std::vector<std::string> tags) {
        CapabilitySet s = tagged(std::move(tags));
        s.hardware.memory_mb = memory_mb;
        return s;
    };
    index.index(ann(1, 1, node(1000, {})));
    index.index(ann(2, 1, node(1000, {})));
    const auto tie = index.find_best_node(req);
    ASSERT_TRUE(tie.has_value());
    EXPECT_TRUE(*tie == 1 || *tie == 2);

    index.index(ann(3, 1, node(200000, {"scope:tenant:t1"})));
    index.index(ann(4, 1, node(250000, {"scope:subnet-local"})));
    EXPECT_EQ(index.find_best_node(req), 4u);

    std::vector<std::uint64_t> asked;
    auto same_subnet = [&](std::uint64_t id) {
        asked.push_back(id);
        return id == 4;
    };
    EXPECT_EQ(index.find_best_node_scoped(req, ScopeFilter::any(), same_subnet), 3u);
    EXPECT_EQ(asked, std::vector<std::uint64_t>{4});  // only the subnet-local node is asked about
    EXPECT_EQ(index.find_best_node_scoped(req, ScopeFilter::same_subnet(), same_subnet), 4u);
    const auto global = index.find_best_node_scoped(req, ScopeFilter::global_only(), same_subnet);
    EXPECT_TRUE(global == 1u || global == 2u);
    const auto t2 = index.find_best_node_scoped(req, ScopeFilter::tenant("t2"), {});  // only untagged nodes
    EXPECT_TRUE(t2 == 1u || t2 == 2u);
    req.filter.require_tags = {"scope:tenant:t1"};
    EXPECT_EQ(index.find_best_node_scoped(req, ScopeFilter::region("eu"), {}), std::nullopt);
    EXPECT_EQ(index.find_best_node_scoped(req, ScopeFilter::tenant("t1"), {}), 3u);
    EXPECT_GE(index.stats().query_count, 8u);
}

TEST(CapabilityIndex, LifetimeFromTimestampAndTtl) {
    CapabilityIndex index;
    index.index(ann(1, 1, {}, 300, 400 * static_cast<std::int64_t>(kSec)));  // too old: dropped
    EXPECT_FALSE(index.get(1).has_value());

    index.index(ann(2, 1, {}, 300, 100 * static_cast<std::int64_t>(kSec)));
    const auto two = index.get_entry(2);
    ASSERT_TRUE(two.has_value());
    EXPECT_LE(two->ttl, 200s);
    EXPECT_GT(two->ttl, 190s);  // generous for a slow machine

    index.index(ann(3, 1, {}, 300, -60 * static_cast<std::int64_t>(kSec)));  // from the future
    EXPECT_EQ(index.get_entry(3)->ttl, 300s);

    CapabilityAnnouncement ancient = ann(4, 1, {}, 0);
    ancient.timestamp_ns = 1;  // ttl 0 skips the age check
    index.index(ancient);
    EXPECT_EQ(index.get_entry(4)->ttl, 0s);
    index.remove_expired();
    EXPECT_FALSE(index.get(4).has_value());
    EXPECT_TRUE(index.get(2).has_value());
    EXPECT_TRUE(index.get(3).has_value());
}

TEST(CapabilityIndex, ExpiredEntriesStayQueryableUntilTheSweep) {
    CapabilityIndex index;
    // One second of lifetime of which all but 20 ms have already passed. A thread held up for
    // those 20 ms between making the announcement and indexing it hands in one already too old,
    // which the index rightly drops: only then is the set-up made again.
    std::optional<IndexedNode> entry;
    for (int attempt = 0; attempt < 100 && !entry; ++attempt) {
        const std::uint64_t made = kiv::clock::mono_ns();
        index.index(ann(7, 1, tagged({"x"}), 1, static_cast<std::int64_t>(kSec) - 20'000'000));
        entry = index.get_entry(7);
        if (!entry) {
            ASSERT_GE(kiv::clock::mono_ns() - made, 20'000'000u) << "dropped with time left";
        }
    }
    ASSERT_TRUE(entry.has_value());
    for (int i = 0; i < 500 && !entry->expired_at(kiv::clock::mono_ns()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(entry->expired_at(kiv::clock::mono_ns()));
    CapabilityFilter f;
    f.require_tags = {"x"};
    EXPECT_EQ(index.query(f), std::vector<std::uint64_t>{7});
    index.remove_expired();
    EXPECT_TRUE(index.query(f).empty());
    EXPECT_EQ(index.stats().tags, 0u);
    EXPECT_EQ(index.stats().versions, 0u);
}

TEST(CapabilityIndex, SweepNeverRemovesAnEntryStoredAfterItLooked) {
    // One thread keeps replacing an already expired entry with a long-lived one while another
    // sweeps; the long-lived entry must always survive.
    CapabilityIndex index;
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
        while (!done.load()) index.remove_expired();
    });
    std::uint64_t version = 0;
    int lost = 0;
    for (int i = 0; i < 3000; ++i) {
        index.index(ann(1, ++version, tagged({"short"}), 0));
        index.index(ann(1, ++version, tagged({"long"}), 3600));
        const auto e = index.get_entry(1);
        if (!e || e->version != version) ++lost;
    }
    done = true;
    sweeper.join();
    EXPECT_EQ(lost, 0);
}

TEST(CapabilityIndex, PostingSetsAgreeWithAReferenceSet) {
    // Random inserts and erases over a small range (long probe runs, many backward shifts),
    // plus the ids 0 and 2^64-1.
    std::mt19937_64 rng(7);
    kiv::capability::detail::IdSet set;
    std::set<std::uint64_t> ref;
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t r = rng();
        const std::uint64_t id = r % 7 == 0 ? ~std::uint64_t{0} : r % 11 == 0 ? 0 : (r >> 8) % 300;
        if (r & 0x10) {
            ASSERT_EQ(set.insert(id), ref.insert(id).second);
        } else {
            ASSERT_EQ(set.erase(id), ref.erase(id) == 1);
        }
        ASSERT_EQ(set.size(), ref.size());
        if (i % 1000 == 0) {
            for (std::uint64_t k = 0; k < 300; ++k) ASSERT_EQ(set.contains(k), ref.contains(k)) << k;
            ASSERT_EQ(set.contains(~std::uint64_t{0}), ref.contains(~std::uint64_t{0}));
            std::set<std::uint64_t> listed;
            set.for_each([&](std::uint64_t x) { listed.insert(x); });
            ASSERT_EQ(listed, ref);
        }
    }
}

TEST(CapabilityIndex, PostingsStayExactUnderConcurrentUpdates) {
    // Writers replace and remove overlapping nodes while a reader queries; afterwards every
    // posting points at a node whose set produced it, and no key is left without nodes.
    CapabilityIndex index;
    std::atomic<std::uint64_t> version{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::mt19937_64 rng(99);
        while (!stop.load()) (void)index.query(random_filter(rng));
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            std::mt19937_64 rng(1000 + w);
            for (int i = 0; i < 1500; ++i) {
                const std::uint64_t id = rng() % 40;
                if (rng() % 5 == 0) index.remove(id);
                else index.index(ann(id, ++version, fixtures::random_set(rng)));
            }
        });
    }
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();

    std::set<std::string> tags;
    std::size_t with_gpu = 0;
    for (std::uint64_t id = 0; id < 40; ++id) {
        const auto set = index.get(id);
        if (!set) continue;
        with_gpu += set->hardware.gpu ? 1 : 0;
        for (const auto& t : set->tags) {
            tags.insert(t);
            CapabilityFilter f;
            f.require_tags = {t};
            const auto found = index.query(f);
            ASSERT_NE(std::find(found.begin(), found.end(), id), found.end()) << t;
        }
    }
    for (const auto& t : tags) {
        CapabilityFilter f;
        f.require_tags = {t};
        for (auto id : index.query(f)) {
            const auto set = index.get(id);
            ASSERT_TRUE(set.has_value());
            ASSERT_NE(std::find(set->tags.begin(), set->tags.end(), t), set->tags.end());
        }
    }
    CapabilityFilter gpu;
    gpu.require_gpu = true;
    EXPECT_EQ(index.build_candidate_set(gpu)->size(), with_gpu);
    EXPECT_EQ(index.stats().tags, tags.size());
    EXPECT_EQ(index.stats().versions, index.node_count());
}

// Announcements from anywhere cannot grow the index past its cap: room is made by dropping the
// entry that travelled farthest (the oldest of those first), and a newcomer from farther away than
// everything held is refused, so a relayed flood never pushes out direct peers' entries.
TEST(CapabilityIndex, ACapDropsTheFarthestOldestEntryFirst) {
    CapabilityIndex index(3);
    auto from = [](std::uint64_t node, std::uint8_t hop, std::uint64_t version = 1) {
        auto a = ann(node, version, tagged({"t"}));
        a.hop_count = hop;
        return a;
    };
    auto held = [&] {
        CapabilityFilter f;
        f.require_tags = {"t"};
        return sorted(index.query(f));
    };
    index.index(from(1, 0));  // a direct peer's own
    index.index(from(2, 2));
    index.index(from(3, 2));
    index.index(from(4, 1));  // full: 2, the older of the farthest, goes
    EXPECT_EQ(held(), (std::vector<std::uint64_t>{1, 3, 4}));
    index.index(from(5, 3));  // farther than anything held: refused
    EXPECT_EQ(held(), (std::vector<std::uint64_t>{1, 3, 4}));
    index.index(from(6, 1));  // 3 goes
    index.index(from(7, 1));  // then the oldest at one hop, 4
    index.index(from(8, 0));  // a direct newcomer: 6
    EXPECT_EQ(held(), (std::vector<std::uint64_t>{1, 7, 8}));
    index.index(from(1, 0, 2));  // a new version of a held node needs no room
    EXPECT_EQ(held(), (std::vector<std::uint64_t>{1, 7, 8}));
    index.remove(7);
    index.index(from(9, 5));  // below the cap anything is taken
    EXPECT_EQ(held(), (std::vector<std::uint64_t>{1, 8, 9}));

    const auto s = index.stats();
    EXPECT_EQ(s.evicted, 4u);
    EXPECT_EQ(s.refused, 1u);
    EXPECT_EQ(s.versions, 3u);
    EXPECT_EQ(s.tags, 1u);
}

// ---- Entries set aside for peers declared failed ----

namespace {

bool yes() { return true; }
bool no() { return false; }

std::vector<std::uint64_t> tagged_t(const CapabilityIndex& index) {
    CapabilityFilter f;
    f.require_tags = {"t"};
    return sorted(index.query(f));
}

}  // namespace

TEST(CapabilityIndexSetAside, TheQuestionDecidesAndIsAskedEachTime) {
    CapabilityIndex index;
    index.index(ann(1, 1, tagged({"t"}), 3600));
    index.set_aside(1, no);  // recovered before the failure was handled: stays
    EXPECT_EQ(tagged_t(index), std::vector<std::uint64_t>{1});
    index.set_aside(1, yes);
    EXPECT_TRUE(tagged_t(index).empty());
    EXPECT_EQ(index.stats().set_aside, 1u);
    // A recovery handled after the peer failed again: the entry stays out of every query.
    index.bring_back(1, no);
    EXPECT_TRUE(tagged_t(index).empty());
    EXPECT_EQ(index.stats().set_aside, 1u);
    index.bring_back(1, yes);
    EXPECT_EQ(tagged_t(index), std::vector<std::uint64_t>{1});
    EXPECT_EQ(index.get_entry(1)->version, 1u);
    EXPECT_EQ(index.stats().set_aside, 0u);
    index.bring_back(1, yes);  // nothing aside: nothing changes
    EXPECT_EQ(index.stats().versions, 1u);
}

// While a node's entry is set aside its version is the floor, as the version record is for a live
// entry. A newer version supersedes the entry for good, whatever becomes of it (stored, too old,
// refused for room): the node announced since. An older one (a replayed copy, say), or the same one
// again, touches nothing, and the entry comes back when the peer recovers; a node that starts over
// announces a higher version, since versions count up from its start time.
TEST(CapabilityIndexSetAside, OnlyANewerVersionOfferedMeanwhileSupersedesTheEntry) {
    struct Case {
        const char* name;
        std::uint64_t later;                         // the version offered while the entry is aside
        std::uint32_t ttl_secs;                      // its lifetime
        std::int64_t age_ns;                         // its age on arrival
        bool room_taken;                             // another node took the room the entry left
        std::function<void(CapabilityIndex&)> then;  // what becomes of it
        std::optional<std::uint64_t> after;          // the version served after the recovery
    };
    const auto sweep = [](CapabilityIndex& i) {
        i.remove_expired();
        EXPECT_FALSE(i.get(1));
    };
    const auto nothing = [](CapabilityIndex&) {};
    const auto nearer_stays = [](CapabilityIndex& i) { EXPECT_TRUE(i.get(9)); };
    constexpr auto kOld = 400 * static_cast<std::int64_t>(kSec);
    const std::vector<Case> cases = {
        {"a newer one expires", 6, 0, 0, false, sweep, std::nullopt},
        {"a newer one is evicted", 6, 3600, 0, false,
         [](CapabilityIndex& i) {
             i.index(ann(2, 1, tagged({"near"}), 3600));  // from a direct peer: the farther entry goes
             EXPECT_FALSE(i.get(1));
         },
         std::nullopt},
        {"a newer one stays", 6, 3600, 0, false, nothing, 6},
        {"a newer one is refused: the room went to a nearer node", 6, 3600, 0, true, nearer_stays, std::nullopt},
        {"a newer one is too old on arrival", 6, 300, kOld, false, nothing, std::nullopt},
        {"an older one, with room to spare", 4, 3600, 0, false, nothing, 5},
        {"an older one past its lifetime: a replayed copy", 4, 300, kOld, false, nothing, 5},
        {"an older one that would be refused for room", 4, 3600, 0, true, nearer_stays, 5},
        {"the same one again", 5, 3600, 0, false, nothing, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapabilityIndex index(1);  // holds one entry
        index.index(ann(1, 5, tagged({"t"}), 3600));  // hop 0: never refused room by itself
        index.set_aside(1, yes);
        if (c.room_taken) {
            auto nearer = ann(9, 1, tagged({"other"}), 3600);
            nearer.hop_count = 1;
            index.index(nearer);
            ASSERT_TRUE(index.get(9));
        }
        auto later = ann(1, c.later, tagged({"later"}), c.ttl_secs, c.age_ns);
        later.hop_count = 3;
        index.index(later);
        const bool newer = c.later > 5;
        const bool stored = newer && !c.room_taken && c.age_ns == 0;
        EXPECT_EQ(index.get_entry(1).has_value(), stored);
        if (stored) {
            EXPECT_EQ(index.get_entry(1)->version, c.later);
        }
        EXPECT_EQ(index.stats().set_aside, newer ? 0u : 1u);
        c.then(index);
        index.bring_back(1, yes);
        const auto now = index.get_entry(1);
        EXPECT_EQ(now ? std::optional<std::uint64_t>(now->version) : std::nullopt, c.after);
        EXPECT_EQ(tagged_t(index).empty(), c.after != 5u) << "version 5's tag finds the node after the recovery";
    }
}

TEST(CapabilityIndexSetAside, EntriesSetAsideAreCappedAndTheFirstSetAsideGoFirst) {
    // Peers announced, then declared failed one after another, through an index that holds 50.
    constexpr std::size_t kCap = 50;
    constexpr std::uint64_t kPeers = 20'000;
    CapabilityIndex index(kCap);
    for (std::uint64_t id = 1; id <= kPeers; ++id) {
        index.index(ann(id, 1, tagged({"t"}), 3600));
        index.set_aside(id, yes);
        ASSERT_LE(index.stats().set_aside, kCap) << "after " << id;
    }
    EXPECT_EQ(index.stats().set_aside, kCap);
    EXPECT_EQ(index.node_count(), 0u);
    // The oldest are gone; the last 50 still come back when their peers recover.
    for (std::uint64_t id = 1; id <= kPeers - kCap; id += 997) index.bring_back(id, yes);
    EXPECT_TRUE(tagged_t(index).empty());
    for (std::uint64_t id = kPeers - kCap + 1; id <= kPeers; ++id) index.bring_back(id, yes);
    EXPECT_EQ(index.node_count(), kCap);
    EXPECT_EQ(index.stats().set_aside, 0u);
}

TEST(CapabilityIndexSetAside, ForgettingRemovingAndExpiryDropTheEntry) {
    CapabilityIndex index;
    index.index(ann(1, 1, tagged({"t"}), 3600));
    index.index(ann(2, 1, tagged({"t"}), 3600));
    index.index(ann(3, 1, tagged({"t"}), 0));  // its time is up at once
    index.index(ann(4, 1, tagged({"t"}), 3600));
    for (std::uint64_t id : {1, 2, 3, 4}) index.set_aside(id, yes);
    index.drop_set_aside(1);  // the peer is forgotten
    index.remove(2);
    index.remove_expired();   // 3
    EXPECT_EQ(index.stats().set_aside, 1u);
    index.drop_set_aside(5);  // unknown: nothing changes
    index.drop_set_aside(4);
    EXPECT_EQ(index.stats().set_aside, 0u);
    for (std::uint64_t id : {1, 2, 3, 4}) index.bring_back(id, yes);
    EXPECT_TRUE(tagged_t(index).empty());
}
