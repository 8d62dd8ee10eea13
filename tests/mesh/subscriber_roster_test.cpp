/*
 * Checks a roster that records who is subscribed to which channel and picks the recipients of each
 * publish: every available plain member, then one member of each queue group in turn. The roster
 * keeps two maps, channel to subscribers and peer to channels, and most tests change one peer and
 * then look at both, since they must agree and drop entries that became empty. Members sit in sets
 * without a promised order, so tests either sort them or first read the order from the roster and
 * predict the turns from it. The later tests cover running out of memory and use from several
 * threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "mesh/subscriber_roster.hpp"
#include "support.hpp"
#include "support/failing_alloc.hpp"

using namespace kiv::mesh;

namespace {

using Ids = std::vector<std::uint64_t>;
using Group = std::optional<std::string>;

// Takes a copy, so the caller's list keeps the iteration order that turns are predicted from.
Ids sorted(Ids v) {
    std::ranges::sort(v);
    return v;
}

// Channel "news": plain members 1 and 2, and 3, 4 and 5 in the queue group "workers".
ChannelId news_with_workers(SubscriberRoster& r) {
    // Gives the turn tests both kinds of member: two who get every publish and three who share one
    // copy of it.
    const auto ch = kiv::mesh::test::id("news");
    r.add_with_mode(ch, 1, std::nullopt);
    r.add_with_mode(ch, 2, std::nullopt);
    for (std::uint64_t p : {3, 4, 5}) r.add_with_mode(ch, p, "workers");
    return ch;
}

// Peer 1 on channels a (plainly), b (in group "g") and c (added twice); peer 2 on a, b (in "g") and d.
void three_channels_each(SubscriberRoster& r) {
    // Channels a and b have both peers, c and d one each. Removing peer 1 must therefore keep a
    // and b but delete c, and the double add on c must need no second removal.
    const auto a = kiv::mesh::test::id("a"), b = kiv::mesh::test::id("b"), c = kiv::mesh::test::id("c"), d = kiv::mesh::test::id("d");
    r.add_with_mode(a, 1, std::nullopt);
    r.add_with_mode(b, 1, "g");
    r.add_with_mode(c, 1, std::nullopt);
    r.add_with_mode(c, 1, std::nullopt);
    r.add_with_mode(a, 2, std::nullopt);
    r.add_with_mode(b, 2, "g");
    r.add_with_mode(d, 2, std::nullopt);
}

// Keeps the order of the ids, which the removal tests compare.
std::vector<std::string> names(const std::vector<ChannelId>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.name().str());
    return out;
}

// The names of the peer's channels in its set's iteration order; none when it has no set.
std::vector<std::string> channels_of(const SubscriberRoster& r, std::uint64_t peer) {
    // Goes through the whole peer map, so it shows what that map holds without asking the channel
    // side.
    for (const auto& [p, ids] : r.peers()) {
        if (p == peer) return names(ids);
    }
    return {};
}

}  // namespace

TEST(SubscriberRoster, PlainMembersThenOneGroupMemberInTurn) {
    SubscriberRoster r;
    const auto ch = news_with_workers(r);
    // This is the live entry and not a snapshot: the turn read through it at the end includes the
    // publishes made in between.
    const auto subs = r.subscribers(ch);
    const Ids plain = subs->plain_members();
    const Ids order = *subs->group_members("workers");
    ASSERT_EQ(sorted(plain), (Ids{1, 2}));
    ASSERT_EQ(sorted(order), (Ids{3, 4, 5}));

    // Four publishes to a group of three: the last one wraps round to order[0]. The lists are
    // compared unsorted, so this also fixes that the plain members come first.
    for (std::size_t publish = 0; publish < 4; ++publish) {
        Ids expected = plain;
        expected.push_back(order[publish % 3]);
        EXPECT_EQ(r.dispatch_recipients(ch), expected) << publish;
    }
    EXPECT_EQ(subs->group_turn("workers"), 4u);
    EXPECT_TRUE(r.dispatch_recipients(kiv::mesh::test::id("unknown")).empty());
}

TEST(SubscriberRoster, EachGroupContributesOnePerPublish) {
    SubscriberRoster r;
    const auto ch = kiv::mesh::test::id("jobs");
    for (std::uint64_t p : {10, 11}) r.add_with_mode(ch, p, "a");
    for (std::uint64_t p : {20, 21, 22}) r.add_with_mode(ch, p, "b");
    std::map<std::uint64_t, int> counts;
    // Six is the smallest number of publishes in which groups of two and of three both finish
    // whole rounds, so the counts are exact whichever member starts.
    for (int i = 0; i < 6; ++i) {
        const Ids got = r.dispatch_recipients(ch);
        ASSERT_EQ(got.size(), 2u);
        for (auto id : got) ++counts[id];
    }
    // Over six publishes a two-member group gives each member 3 turns, a three-member one 2.
    EXPECT_EQ(counts, (std::map<std::uint64_t, int>{{10, 3}, {11, 3}, {20, 2}, {21, 2}, {22, 2}}));
}

TEST(SubscriberRoster, UnavailableMembersAreLeftOutAndPassTheirTurnOn) {
    SubscriberRoster r;
    const auto ch = news_with_workers(r);
    const Ids order = *r.subscribers(ch)->group_members("workers");
    std::set<std::uint64_t> down{2, order[1]};
    // Looks at down by reference, so the members added to it further on count as unavailable
    // without a new predicate.
    const auto unavailable = [&](std::uint64_t p) { return down.contains(p); };
    // Turns 0, 1, 2, 3 fall on order[0], order[1] (down: the next one takes it), order[2], order[0].
    // The plain members left out are told; the group's passed turns are not (another took them).
    for (const std::uint64_t pick : {order[0], order[2], order[2], order[0]}) {
        // A fresh list for each publish, so that the check sees what this one call reported.
        Ids left_out;
        EXPECT_EQ(r.dispatch_recipients(ch, unavailable, &left_out), (Ids{1, pick}));
        EXPECT_EQ(left_out, Ids{2});
    }
    down.insert({order[0], order[2]});
    EXPECT_EQ(r.dispatch_recipients(ch, unavailable), Ids{1});  // no one in the group to take a turn
    // Four publishes before and this one: the turn moves on even when no member could take it.
    EXPECT_EQ(r.subscribers(ch)->group_turn("workers"), 5u);
    // Being unavailable affects one dispatch only; the membership is left as it was.
    EXPECT_TRUE(r.is_subscribed(2, ch));
}

// A peer has one place per channel, so adding it again moves it. The new place has to replace the
// old one, or the peer would get a publish twice, once as a plain member and once through its
// group.
TEST(SubscriberRoster, AddingMovesBetweenPlainAndGroups) {
    // An empty group stands for plain membership, as it does in add_with_mode.
    struct Step {
        std::uint64_t peer;
        Group group;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Ids plain;
        std::map<std::string, Ids> groups;
    };
    const Case cases[] = {
        {"plain then group", {{1, {}}, {1, "g"}}, {}, {{"g", {1}}}},
        {"group then plain deletes the emptied group", {{1, "g"}, {1, {}}}, {1}, {}},
        {"same group twice", {{1, "g"}, {1, "g"}}, {}, {{"g", {1}}}},
        {"same plain twice", {{1, {}}, {1, {}}}, {1}, {}},
        {"group to group", {{1, "g"}, {1, "h"}}, {}, {{"h", {1}}}},
        {"leaving a group with others keeps it", {{1, "g"}, {2, "g"}, {1, {}}}, {1}, {{"g", {2}}}},
    };
    for (const auto& c : cases) {
        SubscriberRoster r;
        const auto ch = kiv::mesh::test::id("c");
        for (const auto& s : c.steps) r.add_with_mode(ch, s.peer, s.group);
        const auto subs = r.subscribers(ch);
        ASSERT_TRUE(subs) << c.what;
        EXPECT_EQ(sorted(subs->plain_members()), c.plain) << c.what;
        // The count catches an emptied group that was left behind, which looking up the expected
        // names would miss.
        EXPECT_EQ(subs->group_count(), c.groups.size()) << c.what;
        for (const auto& [name, members] : c.groups) EXPECT_EQ(sorted(subs->group_members(name).value()), members) << c.what;
        for (const auto& s : c.steps) {
            EXPECT_TRUE(r.is_subscribed(s.peer, ch)) << c.what;
            // However often a peer moves within a channel, its own set lists that channel once.
            EXPECT_EQ(r.channels_for_peer_count(s.peer), 1u) << c.what;
        }
    }
}

// Two turns are taken when member 1 joins its own group again. The counter stays at 2, so a peer
// that repeats its subscription does not restart the rotation for the others.
TEST(SubscriberRoster, RejoiningAGroupKeepsItsTurn) {
    SubscriberRoster r;
    const auto ch = kiv::mesh::test::id("c");
    r.add_with_mode(ch, 1, "g");
    r.add_with_mode(ch, 2, "g");
    r.dispatch_recipients(ch);
    r.dispatch_recipients(ch);
    r.add_with_mode(ch, 1, "g");
    EXPECT_EQ(r.subscribers(ch)->group_turn("g"), 2u);
}

// A group's turns count the publishes of its own life: one made after others have taken turns
// starts at its first member, and a group emptied and made again starts afresh.
TEST(SubscriberRoster, AGroupCountsTurnsFromItsCreation) {
    SubscriberRoster r;
    const auto ch = kiv::mesh::test::id("c");
    r.add_with_mode(ch, 1, "old");
    r.add_with_mode(ch, 2, "old");
    // An odd number of publishes matters here: if the new group took over a count of 3, its first
    // pick would be order[3 % 2], the second member, and the check below would fail.
    for (int i = 0; i < 3; ++i) r.dispatch_recipients(ch);
    r.add_with_mode(ch, 10, "new");
    r.add_with_mode(ch, 11, "new");
    const auto subs = r.subscribers(ch);
    EXPECT_EQ(subs->group_turn("old"), 3u);
    EXPECT_EQ(subs->group_turn("new"), 0u);
    const Ids order = *subs->group_members("new");
    for (std::size_t publish = 0; publish < 3; ++publish) {
        const Ids got = r.dispatch_recipients(ch);
        // Searched for and not compared, because each result also holds a member of the group
        // "old".
        EXPECT_TRUE(std::ranges::find(got, order[publish % 2]) != got.end()) << publish;
    }
    // Removing both members deletes the group and its turn count. The channel itself stays, as
    // "old" still has members, so subs goes on showing the live entry.
    r.remove(ch, 10);
    r.remove(ch, 11);
    r.add_with_mode(ch, 12, "new");
    EXPECT_EQ(subs->group_turn("new"), 0u);
    EXPECT_EQ(subs->group_turn("old"), 6u);
}

// After the first removal only a group member is left, and that alone must keep the channel alive.
// The second removal has to clear both maps, or channels that come and go would pile up.
TEST(SubscriberRoster, RemovingTheLastSubscriberDeletesBothEntries) {
    SubscriberRoster r;
    const auto ch = kiv::mesh::test::id("c");
    r.add_with_mode(ch, 1, std::nullopt);
    r.add_with_mode(ch, 2, "g");
    r.remove(ch, 1);
    EXPECT_TRUE(r.subscribers(ch));
    EXPECT_FALSE(r.is_subscribed(1, ch));
    r.remove(ch, 2);
    EXPECT_FALSE(r.subscribers(ch));
    EXPECT_TRUE(r.dispatch_recipients(ch).empty());
    EXPECT_TRUE(r.channels().empty());
    EXPECT_TRUE(r.peers().empty());
    // Removing something that is not there must not create an entry on the way.
    r.remove(ch, 3);  // never subscribed
    r.remove(kiv::mesh::test::id("other"), 1);
    EXPECT_TRUE(r.channels().empty());
}

// Both ways of removing a peer go through the same checks, and an empty optional marks the one
// that returns no list. The channel side must lose the peer on a, b and c, while peer 2 keeps its
// three channels.
TEST(SubscriberRoster, RemovePeerLeavesOthersAlone) {
    // remove_peer lists the channels the peer was on; forget_peer does the same without a list.
    using Removal = std::function<std::optional<std::vector<ChannelId>>(SubscriberRoster&, std::uint64_t)>;
    const std::vector<std::pair<std::string, Removal>> removals{
        {"remove_peer", [](SubscriberRoster& r, std::uint64_t p) { return std::optional(r.remove_peer(p)); }},
        {"forget_peer",
         [](SubscriberRoster& r, std::uint64_t p) -> std::optional<std::vector<ChannelId>> {
             r.forget_peer(p);
             return std::nullopt;
         }},
    };
    for (const auto& [how, removal] : removals) {
        SCOPED_TRACE(how);
        SubscriberRoster r;
        const auto a = kiv::mesh::test::id("a"), b = kiv::mesh::test::id("b"), c = kiv::mesh::test::id("c"), d = kiv::mesh::test::id("d");
        three_channels_each(r);
        ASSERT_EQ(r.channels_for_peer_count(1), 3u);
        // Has to be read before the removal, which deletes the set it comes from.
        const auto listed = channels_of(r, 1);  // in the set's iteration order
        ASSERT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{"a", "b", "c"}));

        const auto removed = removal(r, 1);
        if (removed) {
            EXPECT_EQ(names(*removed), listed);
        }
        EXPECT_EQ(r.channels_for_peer_count(1), 0u);
        EXPECT_EQ(r.dispatch_recipients(a), Ids{2});
        // Peer 1 was in the same group here, so every turn now falls to peer 2, the only member
        // left.
        EXPECT_EQ(r.dispatch_recipients(b), Ids{2});
        EXPECT_FALSE(r.subscribers(c));
        EXPECT_EQ(r.channels_for_peer_count(2), 3u);
        EXPECT_EQ(r.dispatch_recipients(d), Ids{2});

        const auto unknown = removal(r, 99);
        if (unknown) {
            EXPECT_TRUE(unknown->empty());
        }
        EXPECT_EQ(r.channels_for_peer_count(2), 3u);
        // a, b and d remain; c went with its last subscriber.
        EXPECT_EQ(r.channels().size(), 3u);
    }
}

// remove_peer makes its list before it changes anything: out of memory, the peer stays whole.
TEST(SubscriberRoster, RemovePeerOutOfMemoryChangesNothing) {
    SubscriberRoster r;
    three_channels_each(r);
    const auto listed = channels_of(r, 1);
    // From here on the first allocation already fails. The switch is turned off again straight
    // after the check, because the test's own code and the test library need memory too.
    kiv::test::fail_allocations_from(1);
    EXPECT_THROW((void)r.remove_peer(1), std::bad_alloc);
    kiv::test::fail_allocations_from(0);
    // The peer side is unchanged, including its order; the loop below looks at the channel side.
    EXPECT_EQ(channels_of(r, 1), listed);
    for (const char* ch : {"a", "b", "c"}) {
        const Ids got = r.dispatch_recipients(kiv::mesh::test::id(ch));
        EXPECT_NE(std::ranges::find(got, 1u), got.end()) << ch;
    }
}

// forget_peer can be used where memory has run out, so it must not allocate at all, not even for a
// short-lived list.
TEST(SubscriberRoster, ForgetPeerAllocatesNothing) {
    SubscriberRoster r;
    three_channels_each(r);
    const auto sizes = kiv::test::allocation_sizes([&] { r.forget_peer(1); });
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(sizes.empty()) << sizes.size() << " allocations, the first of " << sizes.front() << " bytes";
    EXPECT_EQ(r.channels_for_peer_count(1), 0u);
    EXPECT_FALSE(r.subscribers(kiv::mesh::test::id("c")));
}

TEST(ChannelSubscribers, RemoveOfAStrangerChangesNothing) {
    SubscriberRoster r;
    const auto ch = kiv::mesh::test::id("c");
    r.add_with_mode(ch, 1, std::nullopt);
    r.add_with_mode(ch, 2, "g");
    const auto subs = r.subscribers(ch);
    // Called on the channel's subscribers directly; the result tells whether the peer was found,
    // as a plain member or in a group.
    EXPECT_FALSE(subs->remove(3));
    EXPECT_EQ(subs->plain_members(), Ids{1});
    EXPECT_EQ(subs->group_members("g"), Ids{2});
    EXPECT_TRUE(subs->remove(2));
    EXPECT_EQ(subs->group_count(), 0u);
    // The group is gone with its last member, but plain member 1 still keeps the channel from
    // being empty.
    EXPECT_FALSE(subs->is_empty());
}

// Threads add, move, remove and dispatch on shared channels at once. Each peer is written by
// one thread only: the two maps are updated one after the other, so racing writes to the same
// peer may legitimately leave them apart.
TEST(SubscriberRoster, ConcurrentUseKeepsTheInvariants) {
    SubscriberRoster r;
    std::vector<ChannelId> channels;
    // Filled before the threads start and only read by them, so the list needs no lock.
    for (int i = 0; i < 5; ++i) channels.push_back(kiv::mesh::test::id("ch/" + std::to_string(i)));
    constexpr int kThreads = 8, kPeersPerThread = 6, kRounds = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied, since the loop changes it while earlier threads are already running.
        threads.emplace_back([&, t] {
            // A generator for each thread with a fixed start, so a thread makes the same choices
            // in every run and only the interleaving differs. The start must not be 0, as shifts
            // and xors would never leave it; t + 1 sees to that.
            std::uint64_t x = 0x9E3779B97F4A7C15ull * (t + 1);
            auto next = [&] {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                return x;
            };
            for (int i = 0; i < kRounds; ++i) {
                // The ranges do not overlap: the first thread writes peers 1000 to 1005, the
                // second 2000 to 2005. Channels are shared by all threads.
                const std::uint64_t peer = 1000 * (t + 1) + next() % kPeersPerThread;
                const ChannelId& ch = channels[next() % channels.size()];
                switch (next() % 6) {
                    case 0: r.add_with_mode(ch, peer, std::nullopt); break;
                    case 1: r.add_with_mode(ch, peer, "g" + std::to_string(next() % 2)); break;
                    case 2: r.remove(ch, peer); break;
                    case 3:
                        // Removing a peer from everything happens in about one round of 48 (1/6 *
                        // 1/8). More often, and there would be few memberships left for the other
                        // steps to meet.
                        if (next() % 8 != 0) break;
                        if (next() % 2 == 0) {
                            (void)r.remove_peer(peer);
                        } else {
                            r.forget_peer(peer);
                        }
                        break;
                    default: {
                        const Ids got = r.dispatch_recipients(ch);
                        // Even while other threads move peers between plain and group, one
                        // dispatch must not name a peer twice.
                        EXPECT_EQ(std::set<std::uint64_t>(got.begin(), got.end()).size(), got.size());
                    }
                }
            }
        });
    }
    // The two maps are compared only once all writers have finished; during the run they may
    // differ for a moment.
    for (auto& th : threads) th.join();

    // Membership as the channel map sees it, checking that a peer is in one place per channel.
    std::set<std::pair<std::uint64_t, std::string>> from_channels;
    for (const auto& ch : r.channels()) {
        const auto subs = r.subscribers(ch);
        ASSERT_TRUE(subs);
        // An entry emptied by one thread while another was adding must be either deleted or in use
        // again, not left empty.
        EXPECT_FALSE(subs->is_empty()) << ch.name().str();
        std::vector<std::uint64_t> all = subs->plain_members();
        // These are the two group names the threads use, so together with the plain members this
        // covers the whole channel.
        for (const std::string g : {"g0", "g1"}) {
            if (auto m = subs->group_members(g)) {
                EXPECT_FALSE(m->empty());
                all.insert(all.end(), m->begin(), m->end());
            }
        }
        // emplace reports false for a pair already present, which here means one peer in two
        // places of the same channel.
        for (auto p : all) EXPECT_TRUE(from_channels.emplace(p, ch.name().str()).second) << p << " twice";
    }
    std::set<std::pair<std::uint64_t, std::string>> from_peers;
    for (const auto& [peer, chans] : r.peers()) {
        // The same rule on the peer side: a peer without channels has no entry.
        EXPECT_FALSE(chans.empty());
        for (const auto& ch : chans) from_peers.emplace(peer, ch.name().str());
    }
    // Each pair of peer and channel must be found from both sides. One missing here would be a
    // subscriber that gets publishes but cannot be removed by peer, or the reverse.
    EXPECT_EQ(from_channels, from_peers);
}
