// Start-up, the two maintenance loops, polling of received data, and shutdown.
#include <algorithm>
#include <chrono>

#include <unordered_map>

#include "mesh/auth_guard.hpp"
#include "mesh/channel_registry.hpp"
#include "mesh/node.hpp"
#include "mesh/subscriber_roster.hpp"
#include "runtime/keep_going.hpp"
#include "transport/router.hpp"
#include "transport/session.hpp"
#include "util/clock.hpp"
#include "util/fatal.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Announcement arrivals older than this are forgotten (a node may announce a version again).
constexpr Duration kAnnouncementRetention = 600s;
// Subscribe bit of a permission token's scope.
constexpr std::uint32_t kScopeSubscribe = 0x2;

// A periodic tick: the first one period after start, a missed one made up at once. Returns false
// when the latch fired (or the flag was set) before the next tick.
class Ticker {
public:
    explicit Ticker(Duration period) : period_(period.count() > 0 ? period : Duration(1s)), next_(Clock::now()) {
        next_ = deadline_after(next_, period_);
    }
    rt::Task<bool> next(const std::atomic<bool>& flag, rt::LatchedNotify& notify) {
        if (flag.load(std::memory_order_seq_cst)) co_return false;
        const auto now = Clock::now();
        if (next_ > now) {
            const bool stopped = co_await notify.wait_for(next_ - now);
            if (stopped) co_return false;
        }
        next_ = deadline_after(next_, period_);
        co_return true;
    }
    // One round of a ticking loop: waits for the next tick and runs `work` (which must not throw);
    // false when the loop is done.
    template <class Work>
    rt::Task<bool> then(const std::atomic<bool>& flag, rt::LatchedNotify& notify, Work work) {
        const bool ticked = co_await next(flag, notify);
        if (!ticked) co_return false;
        work();
        co_return true;
    }

private:
    Duration period_;
    Clock::time_point next_;
};

// One token sweep: subscribers of channels that require a token whose subscribe token no longer
// holds leave the guard and the roster. Copies only: no lock of the entity map or the roster is
// held while tokens are checked.
void sweep_tokens(identity::TokenCache& cache, ChannelConfigRegistry& configs, SubscriberRoster& roster,
                  AuthGuard& guard, PeerEntities& entities) {
    std::vector<std::pair<std::uint64_t, identity::EntityId>> bound;
    entities.for_each([&](std::uint64_t id, const identity::EntityId& e) { bound.emplace_back(id, e); });
    if (bound.empty()) return;
    std::unordered_map<std::uint64_t, std::vector<ChannelId>> channels_of;
    for (auto& [peer, channels] : roster.peers()) channels_of.emplace(peer, std::move(channels));
    for (const auto& [node, entity] : bound) {
        auto it = channels_of.find(node);
        if (it == channels_of.end()) continue;
        for (const ChannelId& channel : it->second) {
            bool revoke = false;
            configs.get_by_name(channel.name().view(), [&](const ChannelConfig& cfg) {
                revoke = cfg.require_token && !cache.check(entity, kScopeSubscribe, channel.hash());
            });
            if (!revoke) continue;
            guard.revoke_channel(node, channel.name().view());
            roster.remove(channel, node);
        }
    }
}

}  // namespace

bool MeshNode::claim_start() noexcept {
    if (started.exchange(true, std::memory_order_seq_cst)) return false;  // a node starts once
    if (pending_accepts.load(std::memory_order_seq_cst) == 0) return true;
    started.store(false, std::memory_order_seq_cst);  // an accept reads the socket: not now
    return false;
}

void MeshNode::start() {
    // A node that was shut down stays down: starting it would spawn loops nobody stops.
    if (shutdown_flag->load(std::memory_order_seq_cst)) return;
    if (!claim_start()) return;
    auto runtime = rt::Runtime::current();
    if (!runtime) fatal("MeshNode::start: no runtime is running on this thread");

    handover->started.fire();  // connects reading the socket give it up to the receive loop
    std::vector<rt::JoinHandle<void>> handles;
    try {
        handles.reserve(6);
        handles.push_back(spawn_receive_loop(*runtime, DispatchCtx(*this), shutdown_flag, shutdown_notify));
        handles.push_back(spawn_heartbeat_loop(*runtime));
        handles.push_back(router->start(*runtime));
        handles.push_back(spawn_capability_gc_loop(*runtime));
        handles.push_back(spawn_token_sweep_loop(*runtime));
        handles.push_back(runtime->try_spawn(GrantOutbox::run(grants, given_up)));
        // A shutdown that ran meanwhile may have cleared the router's flag before it was set.
        if (shutdown_flag->load(std::memory_order_seq_cst)) router->stop();

        auto keep = [](std::shared_ptr<TaskList> tasks, std::vector<rt::JoinHandle<void>> hs) -> rt::Task<void> {
            auto lock = co_await tasks->mu.lock();
            for (auto& h : hs) tasks->handles.push_back(std::move(h));
        };
        runtime->try_spawn(keep(tasks, handles));
    } catch (...) {
        // A loop that could not be started (no memory): the ones that were are stopped again and the
        // node is left as not started, so that the call fails and a later start may try again.
        for (auto& h : handles) h.abort();
        router->stop();
        started.store(false, std::memory_order_seq_cst);
        throw;
    }
}

rt::Task<AdapterResult<>> MeshNode::shutdown() {
    shutdown_flag->store(true, std::memory_order_seq_cst);
    shutdown_notify->fire();
    router->stop();
    migration->stop();
    grants->stop();
    held->clear();  // a node shut down before it started never takes them in
    peers->for_each([](std::uint64_t, const PeerEntry& e) {
        if (e.session) e.session->set_active(false);
    });
    std::vector<rt::JoinHandle<void>> handles;
    {
        auto lock = co_await tasks->mu.lock();
        handles = std::exchange(tasks->handles, {});
    }
    for (auto& h : handles) (void)co_await h.join();  // how a loop ended does not matter here
    co_return AdapterResult<>{};
}

rt::Task<AdapterResult<ShardPollResult>> MeshNode::poll_shard(std::uint16_t shard_id, std::optional<std::string>,
                                                              std::size_t limit) {
    co_return poll_shard_now(shard_id, limit);
}

ShardPollResult MeshNode::poll_shard_now(std::uint16_t shard_id, std::size_t limit) {
    ShardPollResult out;
    const auto queue = inbound->get(shard_id);
    if (!queue) return out;
    out.has_more = (*queue)->take(limit, out.events);
    if (!out.events.empty()) out.next_id = out.events.back().id;
    return out;
}

rt::JoinHandle<void> MeshNode::spawn_capability_gc_loop(rt::Runtime& runtime) {
    return runtime.try_spawn([](std::shared_ptr<capability::CapabilityIndex> index,
                            std::shared_ptr<AnnouncementSeen> seen, std::shared_ptr<GivenUpCounters> given_up,
                            Duration period, std::shared_ptr<std::atomic<bool>> flag,
                            std::shared_ptr<rt::LatchedNotify> notify) -> rt::Task<void> {
        Ticker ticker(period);
        co_await rt::keep_going(
            [&] {
                return ticker.then(*flag, *notify, [&] {
                    index->remove_expired();
                    give_up_if_thrown(given_up->tick_steps, [&] {
                        const std::uint64_t now = clock::mono_ns();
                        const std::uint64_t keep = saturating_nanos(kAnnouncementRetention);
                        seen->erase_if([&](const auto&, std::uint64_t at) { return (now > at ? now - at : 0) >= keep; });
                    });
                });
            },
            CountLoopRound{given_up.get()});
    }(capability_index, announcement_seen, given_up, config.capability_gc_interval, shutdown_flag, shutdown_notify));
}

rt::JoinHandle<void> MeshNode::spawn_token_sweep_loop(rt::Runtime& runtime) {
    return runtime.try_spawn([](std::shared_ptr<identity::TokenCache> cache, std::shared_ptr<ChannelConfigRegistry> configs,
                            std::shared_ptr<SubscriberRoster> roster, std::shared_ptr<AuthGuard> guard,
                            std::shared_ptr<PeerEntities> entities, std::shared_ptr<GivenUpCounters> given_up,
                            Duration period, std::shared_ptr<std::atomic<bool>> flag,
                            std::shared_ptr<rt::LatchedNotify> notify) -> rt::Task<void> {
        Ticker ticker(period);
        co_await rt::keep_going(
            [&] {
                return ticker.then(*flag, *notify, [&] {
                    if (!cache || !configs) return;
                    // The copies allocate: a sweep that throws is given up, and the next tick sweeps again.
                    give_up_if_thrown(given_up->tick_steps,
                                      [&] { sweep_tokens(*cache, *configs, *roster, *guard, *entities); });
                });
            },
            CountLoopRound{given_up.get()});
    }(token_cache, channel_configs, roster, auth_guard, peer_entities, given_up, config.token_sweep_interval,
                                                shutdown_flag, shutdown_notify));
}

}  // namespace kiv::mesh
