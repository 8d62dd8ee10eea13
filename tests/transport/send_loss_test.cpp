// A stream's send window on its own, with explicit clocks: the books, when a held-up sender
// probes, and a receiver that pauses or loses packets. Every fault together, over many seeds, is
// the simulation's (tests/mesh/credit_sim).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "support/sanitized.hpp"
#include "support/time_budget.hpp"
#include "transport/send_loss.hpp"

namespace kiv::transport {
namespace {

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t T0 = 1'000'000 * MS;  // a monotonic reading
constexpr std::uint32_t kWindow = 65536;
constexpr std::uint32_t kPacket = 1080;  // a 1000-byte event and its frame, header and tag

using Reservation = SendCredit::Reservation;

// Charges `bytes` as a sender does; what the reservation came to.
Reservation send(SendCredit& s, std::uint32_t bytes, std::uint64_t now) { return s.reserve(bytes, now).kind; }

// A grant of the window naming `taken_to`.
void grant(SendCredit& s, std::uint64_t taken_to, std::uint64_t now) { s.on_grant(taken_to, s.books().window_id(), now); }
// A grant naming everything charged so far on the window as taken.
void grant_all(SendCredit& s, std::uint64_t now) { grant(s, s.books().charged(), now); }

// A window whose grant round trip was timed once at `rtt` (none: never timed); 100 bytes charged
// and granted.
std::unique_ptr<SendCredit> window(std::optional<std::uint64_t> rtt, std::uint32_t w = kWindow) {
    auto s = std::make_unique<SendCredit>(w);
    if (rtt) {
        EXPECT_EQ(send(*s, 100, T0), Reservation::Charged);
        grant_all(*s, T0 + *rtt);
    }
    return s;
}

TEST(CreditBooks, TheMarkIsTheFurthestPlaceTakenOfThisWindowNeverPastTheCharge) {
    struct Grant {
        std::uint64_t taken_to;
        int window;  // 0: an older receiver's total; 1: this window; 2: another window
    };
    struct Case {
        const char* name;
        std::vector<std::uint64_t> charges;  // packets, in order
        std::vector<Grant> grants;
        std::uint64_t mark;
    };
    const Case cases[] = {
        {"a place taken", {1000, 1000, 1000}, {{2000, 1}}, 2000},
        {"the furthest place counts, whatever order grants come in", {1000, 1000, 1000}, {{3000, 1}, {1000, 1}}, 3000},
        {"a place past a lost packet covers it", {1000, 1000, 1000}, {{3000, 1}}, 3000},
        {"never past the charge", {1000}, {{5000, 1}}, 1000},
        {"another window's grant is not this one's", {1000, 1000}, {{2000, 2}}, 0},
        {"an older receiver's total within the charge", {1000, 1000}, {{1500, 0}}, 1500},
        {"an older receiver's total past the charge belongs to another count", {1000}, {{1500, 0}}, 0},
        {"once a place was named, totals no longer count", {1000, 1000}, {{1000, 1}, {2000, 0}}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CreditBooks b;
        for (auto bytes : c.charges) ASSERT_TRUE(b.try_charge(bytes, UINT64_MAX));
        for (const auto& g : c.grants) {
            const std::uint32_t id = g.window == 0 ? 0 : g.window == 1 ? b.window_id() : next_window_id();
            (void)b.on_grant(g.taken_to, id);
        }
        EXPECT_EQ(b.mark(), c.mark);
        EXPECT_EQ(b.in_flight(), b.charged() - c.mark);
    }
    CreditBooks a, b;
    EXPECT_NE(a.window_id(), b.window_id()) << "every window has a number of its own";
    EXPECT_NE(a.window_id(), 0u);
}

// A packet never sent gives its credit back at once: the latest charge is taken back (with the holes
// right below it), an earlier one (another send went on meanwhile) is a hole until a later packet's
// grant, or a probe's, passes it.
TEST(CreditBooks, APacketNeverSentGivesItsCreditBack) {
    CreditBooks b;
    const auto first = b.try_charge(1000, UINT64_MAX);
    const auto second = b.try_charge(1000, UINT64_MAX);
    const auto third = b.try_charge(1000, UINT64_MAX);
    ASSERT_TRUE(first && second && third);
    EXPECT_TRUE(b.refund(*first, 1000));
    EXPECT_EQ(b.charged(), 3000u);
    EXPECT_EQ(b.in_flight(), 2000u) << "a hole";
    EXPECT_TRUE(b.refund(*third, 1000));
    EXPECT_EQ(b.charged(), 2000u) << "taken back";
    EXPECT_EQ(b.in_flight(), 1000u);
    EXPECT_TRUE(b.refund(*second, 1000));
    EXPECT_EQ(b.charged(), 0u) << "taken back with the hole right below it";
    EXPECT_EQ(b.in_flight(), 0u);
    EXPECT_EQ(b.holes(), 0u);

    const auto lost = b.try_charge(1000, UINT64_MAX);
    ASSERT_TRUE(lost && b.try_charge(1000, UINT64_MAX));
    EXPECT_TRUE(b.refund(*lost, 1000));
    const std::uint64_t probe = b.charge_probe();
    EXPECT_EQ(probe, 2000u);
    EXPECT_TRUE(b.on_grant(probe + PROBE_BYTES, b.window_id()));
    EXPECT_EQ(b.mark(), probe + PROBE_BYTES);
    EXPECT_EQ(b.in_flight(), 0u) << "the probe's grant passed the hole";
    // Never below the mark.
    EXPECT_FALSE(b.refund(0, 1000));
    EXPECT_EQ(b.in_flight(), 0u);
    // A receiver that never grants: everything charged counts as accounted for.
    ASSERT_TRUE(b.try_charge(500, UINT64_MAX));
    EXPECT_TRUE(b.write_off());
    EXPECT_EQ(b.in_flight(), 0u);
}

// A grant that names a place inside a run of holes, or inside a packet whose send then fails (a broken
// or hostile receiver: no packet ends there), moves the mark past them: none of it was ever sent.
TEST(CreditBooks, AMarkInsideAHoleMovesPastIt) {
    CreditBooks b;
    const auto a = b.try_charge(1000, UINT64_MAX);
    const auto hole = b.try_charge(1000, UINT64_MAX);
    ASSERT_TRUE(a && hole && b.try_charge(1000, UINT64_MAX));
    ASSERT_TRUE(b.refund(*hole, 1000));
    EXPECT_TRUE(b.on_grant(1500, b.window_id()));
    EXPECT_EQ(b.mark(), 2000u);
    EXPECT_EQ(b.in_flight(), 1000u);
    EXPECT_EQ(b.holes(), 0u);
    // The same for a send that fails after such a grant named a place inside it.
    const auto later = b.try_charge(1000, UINT64_MAX);
    ASSERT_TRUE(later && b.try_charge(1000, UINT64_MAX));
    EXPECT_TRUE(b.on_grant(*later + 500, b.window_id()));
    EXPECT_TRUE(b.refund(*later, 1000));
    EXPECT_EQ(b.mark(), *later + 1000);
    EXPECT_EQ(b.in_flight(), 1000u);
}

// A receiver of an older build grants running totals of the bytes its host took, which never count
// a packet that was never sent. A failed send that is not the latest charge still gives its credit
// back at once, and for good, whether it fails before the total comes or after: the totals are read
// past it.
TEST(CreditBooks, AFailedSendGivesItsCreditBackAgainstAReceiverOfTotals) {
    CreditBooks b;
    std::uint64_t total = 0;
    for (int i = 0; i < 100; ++i) {
        const auto failed = b.try_charge(1000, UINT64_MAX);
        const auto sent = b.try_charge(720, UINT64_MAX);
        ASSERT_TRUE(failed && sent);
        total += 720;
        // Half of them fail before the host took the packet charged after them, half after.
        if (i % 2 == 0) {
            ASSERT_TRUE(b.refund(*failed, 1000)) << "a hole, at " << i;
        }
        (void)b.on_grant(total, 0);
        if (i % 2 == 1) {
            ASSERT_TRUE(b.refund(*failed, 1000)) << "below a total's place, at " << i;
        }
        ASSERT_EQ(b.in_flight(), 0u) << "after " << i + 1 << " failed sends";
        ASSERT_EQ(b.mark(), b.charged());
    }
    // A total that falls short of a hole stops before it; one past what was sent is another count's.
    const auto sent = b.try_charge(500, UINT64_MAX);
    const auto failed = b.try_charge(1000, UINT64_MAX);
    const auto later = b.try_charge(500, UINT64_MAX);
    ASSERT_TRUE(sent && failed && later);
    ASSERT_TRUE(b.refund(*failed, 1000));
    EXPECT_FALSE(b.on_grant(total + 1001, 0));
    EXPECT_TRUE(b.on_grant(total + 500, 0));
    EXPECT_EQ(b.mark(), *failed + 1000) << "read past the hole right behind it";
    EXPECT_EQ(b.in_flight(), 500u);
    EXPECT_TRUE(b.on_grant(total + 1000, 0));
    EXPECT_EQ(b.in_flight(), 0u);

    // Once a grant named a place, what lies below the mark was covered by a packet taken after it.
    CreditBooks named;
    const auto p1 = named.try_charge(1000, UINT64_MAX);
    ASSERT_TRUE(p1 && named.try_charge(1000, UINT64_MAX));
    EXPECT_TRUE(named.on_grant(2000, named.window_id()));
    EXPECT_FALSE(named.refund(*p1, 1000));
    EXPECT_EQ(named.in_flight(), 0u);
}

// A window written off (a receiver that has not granted yet) and then granted running totals: a
// send that failed below the write-off's mark is no part of any total, so the totals are read past
// it, whether a total moved the mark before the write-off or none did.
TEST(CreditBooks, TotalsAfterAWriteOffAreReadPastTheSendsThatFailedBelowIt) {
    for (const bool total_before : {false, true}) {
        SCOPED_TRACE(total_before ? "a total moved the mark before the write-off" : "no total before it");
        CreditBooks b;
        std::uint64_t total = 0;
        if (total_before) {
            ASSERT_TRUE(b.try_charge(500, UINT64_MAX));
            ASSERT_TRUE(b.on_grant(total += 500, 0));
        }
        const auto p1 = b.try_charge(1000, UINT64_MAX);
        ASSERT_TRUE(p1 && b.try_charge(1000, UINT64_MAX));
        ASSERT_TRUE(b.write_off());
        EXPECT_FALSE(b.refund(*p1, 1000)) << "written off already: no credit comes back now";
        ASSERT_TRUE(b.try_charge(1000, UINT64_MAX));
        EXPECT_EQ(b.in_flight(), 1000u);
        // The host took the second and the third packet.
        EXPECT_TRUE(b.on_grant(total += 2000, 0));
        EXPECT_EQ(b.mark(), b.charged());
        EXPECT_EQ(b.in_flight(), 0u) << "the window is whole: every packet was taken or never sent";
    }
}

// Sends that fail one after another while nothing comes back: touching holes are kept as one run,
// and a run right below the latest charge is taken back with it, so however many sends fail, the
// runs kept are never more than the packets in flight between them, plus one, and the books stay
// exact: what counts as in flight is the bytes of the packets that went out.
TEST(CreditBooks, HolesStayBoundedByThePacketsInFlightBetweenThem) {
    constexpr std::uint64_t kW = 65536;
    constexpr int kFailures = test::kSanitized ? 100'000 : 1'000'000;
    CreditBooks b;
    std::mt19937_64 r(7);
    struct Charge {
        std::uint64_t at, bytes;
    };
    std::vector<Charge> open;  // charged, neither sent nor failed yet
    std::uint64_t out = 0, out_packets = 0;
    std::size_t most_holes = 0;
    for (int failures = 0; failures < kFailures;) {
        // A few senders at once: up to 4 charges open; each is then sent (now and then, while the
        // window has room) or fails, in any order.
        if (open.size() < 4 && r() % 2 == 0) {
            const std::uint64_t bytes = 100 + r() % 1000;
            if (const auto at = b.try_charge(bytes, kW)) open.push_back({*at, bytes});
            continue;
        }
        if (open.empty()) continue;
        const std::size_t k = r() % open.size();
        const Charge c = open[k];
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
        if (out + c.bytes <= kW / 2 && r() % 64 == 0) {  // room stays for the charges that fail
            out += c.bytes;
            ++out_packets;
            continue;
        }
        ASSERT_TRUE(b.refund(c.at, c.bytes));
        ++failures;
        const std::size_t holes = b.holes();
        most_holes = std::max(most_holes, holes);
        ASSERT_LE(holes, out_packets + open.size() + 1) << "after " << failures << " failed sends";
    }
    for (const Charge& c : open) ASSERT_TRUE(b.refund(c.at, c.bytes));
    EXPECT_EQ(b.in_flight(), out);
    EXPECT_GT(out_packets, 10u) << "the window filled with packets that went out";
    EXPECT_GT(most_holes, 1u);
    // Once the host took them all, nothing is in flight and no hole is kept.
    EXPECT_TRUE(b.on_grant(b.charged(), b.window_id()));
    EXPECT_EQ(b.in_flight(), 0u);
    EXPECT_EQ(b.holes(), 0u);
}

// A window wide enough for 100,000 holes between the packets that went out, and a running total
// for each packet the host takes: each total stands for the place its bytes reach past the holes
// below it. A total costs a search among the holes, not a pass over them.
TEST(CreditBooks, TotalsAreReadPastManyHoles) {
    constexpr int kHoles = test::kSanitized ? 20'000 : 100'000;
    CreditBooks b;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;  // (at, bytes), in charge order
    for (int i = 0; i < kHoles; ++i) {
        const auto f = b.try_charge(300 + i % 5, UINT64_MAX);
        const auto s = b.try_charge(100 + i % 7, UINT64_MAX);
        ASSERT_TRUE(f && s);
        sent.emplace_back(*s, 100 + i % 7);
        ASSERT_TRUE(b.refund(*f, 300 + i % 5));
    }
    EXPECT_EQ(b.holes(), static_cast<std::size_t>(kHoles));
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        total += sent[i].second;
        ASSERT_TRUE(b.on_grant(total, 0)) << i;
        // Past the packet and the hole right behind it.
        const std::uint64_t end = sent[i].first + sent[i].second;
        ASSERT_EQ(b.mark(), i + 1 < sent.size() ? sent[i + 1].first : end) << i;
    }
    EXPECT_EQ(b.in_flight(), 0u);
    EXPECT_EQ(b.holes(), 0u);
}

// Several senders charge, send, fail sends (the latest charge, which is taken back, and earlier ones,
// which are holes) and probe, while grants of the places sent come in from other threads, some of
// them naming far more than was sent. The mark only moves on and never passes the charge, and once
// all is done, what counts as in flight is exactly the bytes out that no grant covers.
TEST(CreditBooks, ManyThreadsKeepTheBooksExact) {
    constexpr std::uint64_t kWindow = 65536;
    constexpr int kSenders = 3;
    constexpr int kGranters = 2;
    constexpr int kRounds = test::kSanitized ? 20'000 : 200'000;
    // On a busy machine every wait for the lock or for credit costs a time slice: past the budget the
    // senders stop, once each has run 2,000 rounds (every check below holds however many ran).
    const test::TimeBudget budget(std::chrono::seconds(20), 2'000, kRounds);
    std::array<std::atomic<long>, kSenders> rounds_run{};
    struct Out {
        std::uint64_t at, bytes;
        bool probe;
    };
    CreditBooks b;
    const std::uint32_t id = b.window_id();
    std::vector<std::vector<Out>> out(kSenders);
    std::array<std::atomic<std::uint64_t>, kSenders> latest_out{};  // the end of each sender's latest packet out
    std::atomic<bool> senders_done{false};
    std::atomic<std::uint64_t> broken{0};  // the mark seen past the charge, or moving back
    std::atomic<std::uint64_t> taken_back{0}, holes{0};
    const auto mark_within_charge = [&] {
        // The mark first: the charge only drops to a place at or past the mark, so one read after it
        // is never below it unless the books are broken.
        const std::uint64_t m = b.mark();
        if (m > b.charged()) broken.fetch_add(1, std::memory_order_relaxed);
    };
    // A failed send: the charge is given back, and the books say whether it was the latest.
    const auto fail = [&](std::uint64_t at, std::uint64_t bytes) {
        const std::uint64_t before = b.charged();
        if (!b.refund(at, bytes)) return;
        (before == at + bytes && b.charged() <= at ? taken_back : holes).fetch_add(1, std::memory_order_relaxed);
        mark_within_charge();
    };
    const auto sender = [&](int t) {
        std::mt19937_64 r(static_cast<std::uint64_t>(t) + 1);
        int round = 0;
        for (; round < kRounds; ++round) {
            if (round % 256 == 0 && budget.spent(round)) break;
            mark_within_charge();
            const bool probe = r() % 16 == 0;
            const std::uint64_t bytes = probe ? PROBE_BYTES : 100 + r() % 2000;
            std::optional<std::uint64_t> at = probe ? b.charge_probe() : b.try_charge(bytes, kWindow);
            if (!at) {
                std::this_thread::yield();  // the window is full: the granters bring credit back
                continue;
            }
            switch (r() % 4) {
                case 0: fail(*at, bytes); break;
                case 1: {
                    // Another packet goes out behind it while this one fails: an earlier charge fails.
                    const auto next = b.try_charge(500, kWindow);
                    fail(*at, bytes);
                    if (next) {
                        out[t].push_back({*next, 500, false});
                        latest_out[t].store(*next + 500, std::memory_order_release);
                    }
                    break;
                }
                default:
                    out[t].push_back({*at, bytes, probe});
                    latest_out[t].store(*at + bytes, std::memory_order_release);
            }
        }
        rounds_run[t] = round;
    };
    const auto granter = [&](int g) {
        std::mt19937_64 r(static_cast<std::uint64_t>(g) + 100);
        std::uint64_t last_mark = 0;
        while (!senders_done.load(std::memory_order_acquire)) {
            // A receiver's host took a packet that went out; now and then a broken or hostile one
            // names far more than was sent.
            const std::uint64_t place =
                r() % 8 == 0 ? UINT64_MAX : latest_out[r() % kSenders].load(std::memory_order_acquire);
            (void)b.on_grant(place, id);
            const std::uint64_t m = b.mark();
            if (m < last_mark) broken.fetch_add(1, std::memory_order_relaxed);
            last_mark = m;
            mark_within_charge();
        }
    };
    std::vector<std::thread> threads;
    for (int g = 0; g < kGranters; ++g) threads.emplace_back(granter, g);
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) senders.emplace_back(sender, t);
    for (auto& s : senders) s.join();
    senders_done.store(true, std::memory_order_release);
    for (auto& g : threads) g.join();
    long fewest = kRounds;
    for (const auto& n : rounds_run) fewest = std::min(fewest, n.load());
    budget.report(fewest, "rounds (the slowest sender)");

    // Sends fail past the last grant too: a hole, then the latest charge taken back.
    for (int t = 0; t < kSenders; ++t) {
        const auto first = b.try_charge(300, UINT64_MAX);
        const auto second = b.try_charge(300, UINT64_MAX);
        const auto third = b.try_charge(300, UINT64_MAX);
        ASSERT_TRUE(first && second && third);
        out[t].push_back({*second, 300, false});
        fail(*first, 300);
        fail(*third, 300);
    }
    EXPECT_EQ(broken.load(), 0u) << "the mark passed the charge or moved back";
    EXPECT_GT(taken_back.load(), 0u);
    EXPECT_GT(holes.load(), 0u);
    EXPECT_LE(b.mark(), b.charged());
    std::uint64_t truly_out = 0, probes_out = 0;
    for (const auto& sent : out) {
        for (const Out& o : sent) {
            if (o.at < b.mark()) continue;
            truly_out += o.bytes;
            probes_out += o.probe;
        }
    }
    EXPECT_EQ(b.in_flight(), truly_out);
    EXPECT_LE(b.in_flight(), kWindow + PROBE_BYTES * probes_out + 3 * 300);
}

TEST(SendLoss, TheLossTimeoutFollowsTheGrantRoundTrip) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> rtt;
        std::uint64_t timeout;
    };
    const Case cases[] = {
        {"before any sample", std::nullopt, 1000 * MS},
        {"3 round trips", 10 * MS, 30 * MS},
        {"at least 2 ms", MS / 2, 2 * MS},
        {"at most 2 s", 900 * MS, 2000 * MS},
    };
    for (const auto& c : cases) EXPECT_EQ(window(c.rtt)->loss_timeout_ns(), c.timeout) << c.name;

    // A shorter sample replaces the estimate, a longer one moves it by a quarter of the difference;
    // only packets sent with nothing outstanding ahead of them are timed.
    auto s = window(10 * MS);
    const std::uint64_t t = T0 + 100 * MS;
    ASSERT_EQ(send(*s, 100, t), Reservation::Charged);           // timed
    ASSERT_EQ(send(*s, 100, t + 1 * MS), Reservation::Charged);  // behind it: not timed
    grant(*s, 200, t + 6 * MS);
    EXPECT_EQ(s->rtt_ns(), 6 * MS);
    grant(*s, 300, t + 90 * MS);
    EXPECT_EQ(s->rtt_ns(), 6 * MS);
    ASSERT_EQ(send(*s, 100, t + 100 * MS), Reservation::Charged);
    grant(*s, 400, t + 134 * MS);
    EXPECT_EQ(s->rtt_ns(), 13 * MS);  // 6 + (34 - 6) / 4

    // A packet whose grant came only after the sender probed (the host was not taking) is no
    // sample: the wait was the host's, not the path's.
    auto held = window(2 * MS);
    const std::uint64_t u = T0 + 100 * MS;
    while (send(*held, kPacket, u) == Reservation::Charged) {
    }
    ASSERT_EQ(send(*held, kPacket, u + 10 * MS), Reservation::Probe);
    grant(*held, held->books().charged() - PROBE_BYTES, u + 900 * MS);
    EXPECT_EQ(held->rtt_ns(), 2 * MS);
}

// A receiver that answers in bursts far apart (its host polls every 40 ms) makes the timeout
// outlast its pauses, whatever the round trip of the packets timed: grants of one burst are not
// samples of its pace, and a wait the sender probed in counts as one loss timeout at most.
TEST(SendLoss, TheLossTimeoutOutlastsTheReceiversPace) {
    std::uint64_t t = T0 + 100 * MS, acked = 100;
    auto s = window(MS);  // a 1 ms round trip: a 3 ms timeout
    ASSERT_EQ(send(*s, 3000, t), Reservation::Charged);  // a backlog
    for (int poll = 0; poll < 12; ++poll) {
        for (int i = 0; i < 3; ++i) ASSERT_EQ(send(*s, 1000, t), Reservation::Charged);
        t += 40 * MS;
        for (int i = 0; i < 3; ++i) grant(*s, acked += 1000, t + i * 10'000);  // 10 µs apart
    }
    EXPECT_LT(LOSS_TIMEOUT_RTTS * s->rtt_ns(), 40 * MS);
    EXPECT_GT(s->pace_ns(), 38 * MS);
    EXPECT_GT(s->loss_timeout_ns(), 76 * MS);

    // A wait the sender probed in enters the pace as one loss timeout at most: a host that stopped
    // for a second is not its pace.
    s = window(MS);
    t = T0 + 100 * MS;
    while (send(*s, kPacket, t) == Reservation::Charged) {
    }
    ASSERT_EQ(send(*s, kPacket, t + 3 * MS), Reservation::Probe);
    grant_all(*s, t + 1000 * MS);  // the probe's grant, a second later
    EXPECT_EQ(s->credit(), kWindow);
    EXPECT_LE(s->pace_ns(), 3 * MS);
}

// A sender held up for credit probes once its mark has waited the loss timeout, then after half,
// one, two ... more, up to one every 2 s; a probe goes beyond the window by its 80 bytes, and the
// window lets no data out until the mark moves.
TEST(SendLoss, AHeldUpSenderProbesAndBacksOffUpToTheCap) {
    auto s = window(2 * MS);  // a 6 ms loss timeout
    std::uint64_t t = T0 + 100 * MS;
    while (send(*s, kPacket, t) == Reservation::Charged) {
    }
    const std::uint64_t flight = s->books().in_flight();
    std::uint64_t probes = 0;
    for (const std::uint64_t wait : {6, 3, 6, 12, 24, 48, 96, 192, 384, 768, 1536, 2000, 2000}) {
        EXPECT_EQ(s->probe_due_in_ns(t), wait * MS);
        EXPECT_EQ(send(*s, kPacket, t + wait * MS - 1), Reservation::Refused);
        EXPECT_EQ(send(*s, kPacket, t + wait * MS), Reservation::Probe) << wait;
        EXPECT_EQ(send(*s, kPacket, t + wait * MS), Reservation::Refused);  // one probe per turn
        t += wait * MS;
        ++probes;
        EXPECT_EQ(s->books().in_flight(), flight + probes * PROBE_BYTES);
        EXPECT_LT(s->credit(), kPacket);
    }
    // A grant that moves the mark starts the wait again from the loss timeout.
    grant(*s, 100 + kPacket, t + MS);
    EXPECT_EQ(s->probe_due_in_ns(t + MS), s->loss_timeout_ns());

    // Nothing in flight: nothing to probe for.
    auto idle = window(MS);
    EXPECT_FALSE(idle->probe_due_in_ns(T0 + 10'000 * MS));
}

TEST(SendLoss, AnUnboundedWindowKeepsNoAccount) {
    SendCredit s(0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(s.reserve(8192, T0).kind, Reservation::Charged);
    EXPECT_FALSE(s.probe_due_in_ns(T0 + 10'000 * MS));
    s.on_grant(1000, s.books().window_id(), T0);
    EXPECT_EQ(s.credit(), 0u);
    EXPECT_EQ(s.books().charged(), 0u);
}

// A sender and a receiver on one path, in order, with a clock the test moves. The receiver's host
// takes packets one at a time and grants as the node does: the furthest place taken. Packets the
// path drops never reach it.
class Path {
public:
    explicit Path(std::uint32_t w = kWindow) : credit_(w) {}

    // The sender sends whatever its window lets out (a probe when one is due).
    void fill(std::function<bool()> drop = [] { return false; }) {
        for (;;) {
            const auto r = credit_.reserve(kPacket, now);
            if (r.kind == Reservation::Refused) return;
            const std::uint32_t bytes = r.kind == Reservation::Probe ? PROBE_BYTES : kPacket;
            probes_ += r.kind == Reservation::Probe;
            if (drop()) {
                dropped_ += bytes;
            } else {
                queue_.push_back({bytes, credit_.place(r.at, bytes)});
            }
            sent_data_ += r.kind == Reservation::Charged;
            if (r.kind == Reservation::Probe) return;
        }
    }
    // The receiving host takes the packet at the front.
    bool take_one() {
        if (queue_.empty()) return false;
        const auto [bytes, place] = queue_.front();
        queue_.pop_front();
        taken_to_ = std::max(taken_to_, place.charged_to);
        credit_.on_grant(taken_to_, place.window_id, now);
        return true;
    }
    // Bytes waiting at the receiver.
    std::uint64_t waiting() const {
        std::uint64_t n = 0;
        for (const auto& q : queue_) n += q.first;
        return n;
    }
    // A stretch of `ms` in which the receiver takes a packet every `every_ms` (0: takes none) and
    // the sender refills its window every millisecond.
    void run(std::uint64_t ms, std::uint64_t every_ms, std::function<bool()> drop = [] { return false; }) {
        for (std::uint64_t i = 1; i <= ms; ++i) {
            now += MS;
            if (every_ms != 0 && i % every_ms == 0) take_one();
            fill(drop);
        }
    }

    std::uint64_t now = T0 + 100 * MS;
    SendCredit credit_;
    std::uint64_t probes_ = 0;
    std::uint64_t sent_data_ = 0;
    std::uint64_t dropped_ = 0;

private:
    std::deque<std::pair<std::uint32_t, CreditPlace>> queue_;
    std::uint64_t taken_to_ = 0;
};

// A receiver slower than its sender that stops taking for longer than the loss timeout, again and
// again: however many pauses, once it takes at its own pace again what waits for it is one window
// and the probes sent during the pause, no more.
TEST(SendLoss, AWindowBoundsWhatWaitsAtAReceiverThroughAnyNumberOfPauses) {
    Path p;
    p.fill();
    p.run(200, 2);  // its own pace: a packet every 2 ms
    const std::uint64_t before = p.waiting();
    EXPECT_LE(before, kWindow);
    for (int pause = 1; pause <= 10; ++pause) {
        const std::uint64_t probes_before = p.probes_;
        p.run(1000, 0);  // stopped for a second
        const std::uint64_t probes = p.probes_ - probes_before;
        EXPECT_GT(probes, 0u);
        EXPECT_LE(p.waiting(), kWindow + probes * PROBE_BYTES) << "during pause " << pause;
        p.run(600, 2);  // its pace again: the late grants come in
        EXPECT_LE(p.waiting(), kWindow + PROBE_BYTES) << "after pause " << pause;
    }
}

// A host that stops taking for 1.5 s, again and again (the first time before it ever took), and
// takes a packet every 5 ms in between: a few polls after each pause the loss timeout is back to a
// few polls, so lost bytes are found as soon after a pause as before one. The pauses are neither
// its pace nor a round trip.
TEST(SendLoss, PausesDoNotTeachTheLossTimeoutToWait) {
    Path p;
    p.fill();
    for (int pause = 0; pause < 8; ++pause) {
        p.run(1500, 0);
        p.run(100, 5);
        EXPECT_LE(p.credit_.loss_timeout_ns(), 50 * MS) << "after pause " << pause;
        EXPECT_LE(p.credit_.rtt_ns(), 50 * MS) << "after pause " << pause;
    }
}

// A third of what is sent for a second never arrives. Every packet the host takes covers the lost
// ones charged before it, and a probe covers a lost tail: the window comes back and the stream keeps
// flowing, round after round.
TEST(SendLoss, LostBytesComeBackAndTheWindowNeverClosesForGood) {
    Path p;
    p.fill();
    int n = 0;
    for (int round = 0; round < 20; ++round) {
        const std::uint64_t sent_before = p.sent_data_;
        // A third of what goes out in the next second is dropped on the way; the receiver takes
        // what arrives at its pace.
        p.run(1000, 1, [&] { return ++n % 3 == 0; });
        p.run(3000, 1);
        EXPECT_GT(p.sent_data_ - sent_before, 1000u) << "the stream kept flowing in round " << round;
        EXPECT_LE(p.waiting(), kWindow + PROBE_BYTES);
    }
    EXPECT_GT(p.dropped_, 0u);
}

}  // namespace
}  // namespace kiv::transport
