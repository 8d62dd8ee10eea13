// Migrations racing other threads: several at once, each node handling its messages on its own
// thread (the handlers' maps and records are shared between them), and a host handing a daemon
// events while it moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "harness.hpp"
#include "support/migration_host.hpp"
#include "support/time_budget.hpp"

using namespace kiv;
using namespace kiv::compute;
using namespace kiv::compute::test;
using identity::EntityKeypair;

namespace {

// One worker thread per node; `outstanding` counts messages queued or in hand.
class ThreadedRouter {
public:
    explicit ThreadedRouter(std::vector<Node*> nodes) {
        for (auto* n : nodes) inboxes_[n->id].node = n;
        for (auto& [id, box] : inboxes_) workers_.emplace_back([this, &box] { work(box); });
    }
    ~ThreadedRouter() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        for (auto& [id, box] : inboxes_) box.cv.notify_all();
        for (auto& t : workers_) t.join();
    }
    void send(const MigrationMessage& m, std::uint64_t from, std::uint64_t to) {
        post({wire::encode(m).value(), from, to});
    }
    // Waits until no message is left anywhere, or the deadline passes.
    bool settle(std::chrono::seconds deadline) {
        std::unique_lock lk(mu_);
        return idle_cv_.wait_for(lk, deadline, [&] { return outstanding_ == 0; });
    }
    std::atomic<int> errors{0};

private:
    struct Inbox {
        Node* node = nullptr;
        std::deque<Envelope> queue;
        std::condition_variable cv;
    };
    void post(Envelope e) {
        std::lock_guard lk(mu_);
        auto it = inboxes_.find(e.to);
        if (it == inboxes_.end()) return;
        ++outstanding_;
        it->second.queue.push_back(std::move(e));
        it->second.cv.notify_one();
    }
    void work(Inbox& box) {
        for (;;) {
            Envelope e;
            {
                std::unique_lock lk(mu_);
                box.cv.wait(lk, [&] { return stop_ || !box.queue.empty(); });
                if (stop_) return;
                e = std::move(box.queue.front());
                box.queue.pop_front();
            }
            auto res = box.node->handler->handle_message(e.bytes, e.from);
            if (!res) {
                ++errors;
            } else {
                for (auto& r : *res) post({std::move(r.bytes), e.to, r.to});
            }
            std::lock_guard lk(mu_);
            if (--outstanding_ == 0) idle_cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable idle_cv_;
    std::map<std::uint64_t, Inbox> inboxes_;
    std::vector<std::thread> workers_;
    int outstanding_ = 0;
    bool stop_ = false;
};

}  // namespace

TEST(ConcurrentMigrations, ManyDaemonsMoveAtOnce) {
    Node o(1), s(2), t(3);
    std::vector<EntityKeypair> daemons;
    for (int i = 0; i < 16; ++i) daemons.push_back(EntityKeypair::generate());
    ThreadedRouter router({&o, &s, &t});
    for (std::size_t i = 0; i < daemons.size(); ++i) {
        const auto& kp = daemons[i];
        const std::uint64_t origin = kp.origin_hash();
        ASSERT_TRUE(s.registry->register_if_absent(origin, std::make_shared<DaemonHost>(kp, std::make_unique<LogDaemon>())));
        ASSERT_TRUE(s.registry->deliver(origin, input(1, "state" + std::string(i * 1000, 'x'))).has_value());
        t.target->register_factory(origin, DaemonFactory{kp, [] { return std::make_unique<LogDaemon>(); }, {}});
        ASSERT_TRUE(o.orchestrator->begin(origin, s.id, t.id));
        ASSERT_TRUE(o.orchestrator->buffer_event(origin, input(1, "buffered")));
    }
    for (const auto& kp : daemons) router.send(msg::TakeSnapshot{kp.origin_hash(), t.id}, o.id, s.id);
    ASSERT_TRUE(router.settle(std::chrono::seconds(60)));

    for (std::size_t i = 0; i < daemons.size(); ++i) {
        const std::uint64_t origin = daemons[i].origin_hash();
        EXPECT_EQ(log_of(*t.registry, origin), "state" + std::string(i * 1000, 'x') + ",buffered") << i;
        EXPECT_FALSE(s.registry->contains(origin));
        EXPECT_FALSE(o.orchestrator->phase(origin).has_value());
    }
    EXPECT_EQ(t.hooks.restored, 16);
    EXPECT_EQ(s.hooks.cutover, 16);
    EXPECT_EQ(t.handler->reassemblers().pending_snapshots(), 0u);
    EXPECT_EQ(router.errors.load(), 0);
}

TEST(ConcurrentMigrations, EventsHandedInDuringTheReplayAreNeitherLostNorDoubled) {
    // A host keeps handing events to the orchestrator and, once that refuses (the target's
    // restore took what it held) or it has handed it enough, a few more to the source. Over many moves the refusal lands
    // at every point of the hand-over; the daemon's chained state shows any event lost, doubled
    // or out of order.
    Node o(1), a(2), b(3);
    const EntityKeypair kp = EntityKeypair::generate();
    const std::uint64_t origin = kp.origin_hash();
    ASSERT_TRUE(a.registry->register_if_absent(
        origin, std::make_shared<DaemonHost>(kp, std::make_unique<kiv::test::ChainDaemon>())));
    std::uint64_t next = 1, expected = 0;
    Router router;
    for (Node* n : {&o, &a, &b}) router.add(*n);

    constexpr int kMoves = 1000, kAtSource = 3, kMostAtOrchestrator = 32;
    // The host's pace is a yield per event, which costs a time slice on a busy machine: past the
    // budget no further move starts, once 100 have run.
    const kiv::test::TimeBudget budget(std::chrono::seconds(30), 100, kMoves);
    int refusals = 0;  // moves in which the orchestrator refused while the host was feeding it
    int m = 0;
    for (; m < kMoves && !budget.spent(m); ++m) {
        Node& s = m % 2 == 0 ? a : b;
        Node& t = m % 2 == 0 ? b : a;
        t.target->register_factory(origin, DaemonFactory{kp, [] { return std::make_unique<kiv::test::ChainDaemon>(); }, {}});
        ASSERT_TRUE(o.orchestrator->begin(origin, s.id, t.id));
        std::atomic<bool> started{false}, fed{false}, refused{false};
        std::atomic<std::uint64_t> end{next};
        std::jthread feeder([&, seq = next]() mutable {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int at_orchestrator = 0, at_source = 0; at_source < kAtSource;) {
                const auto event = kiv::test::chain_event(seq);
                if (!refused && at_orchestrator < kMostAtOrchestrator) {
                    if (o.orchestrator->buffer_event(origin, event)) {
                        ++at_orchestrator;
                        ++seq;
                        started = true;
                        std::this_thread::yield();  // a host's pace, not a lock-hogging loop
                        continue;
                    }
                    refused = true;
                }
                if (s.source->buffer_event(origin, event)) {
                    ++at_source;
                    ++seq;
                } else if (std::chrono::steady_clock::now() > give_up) {
                    ADD_FAILURE() << "the source never took event " << seq;
                    break;
                }
                std::this_thread::yield();  // the source may not have its snapshot yet
            }
            end = seq;
            fed = true;
        });
        // The move starts once the orchestrator holds something; the source lets go at cutover,
        // when the host is done with it.
        while (!started && !fed) std::this_thread::yield();
        router.filter = [&](const Envelope& e) {
            return e.kind() == kCutoverNotify && !fed ? Router::Verdict::Hold : Router::Verdict::Deliver;
        };
        router.send(msg::TakeSnapshot{origin, t.id}, o.id, s.id);
        router.run();
        feeder.join();
        router.filter = nullptr;
        router.release_held();
        router.run();

        for (; next < end; ++next) expected = kiv::test::chained(expected, kiv::test::chain_event(next).payload);
        ASSERT_FALSE(o.orchestrator->phase(origin).has_value()) << m;
        auto host = t.registry->get(origin);
        ASSERT_TRUE(host) << m;
        std::lock_guard lk(host->mu);
        const auto& d = static_cast<const kiv::test::ChainDaemon&>(*host->daemon);
        ASSERT_EQ(d.count_, next - 1) << m;
        ASSERT_EQ(d.hash_, expected) << m;
        refusals += refused;
    }
    budget.report(m, "moves");
    EXPECT_GT(refusals, 0);
}
