#pragma once
// One direction of a simulated UDP path: a fixed latency, and faults drawn from the run's seed:
// loss, bursts of loss, reordering (a datagram held behind the next 1..n, let go once nothing has
// passed it for 50 ms, as the test relay does) and duplication. A script may decide the fate of
// particular datagrams instead.
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <utility>

#include "mesh/credit_sim/rng.hpp"
#include "mesh/credit_sim/scheduler.hpp"

namespace kiv::mesh::sim {

struct LinkFaults {
    std::uint64_t latency_ns = 1 * kMs;
    double loss = 0;            // each datagram
    double burst = 0;           // each datagram: a burst of loss starts
    std::uint64_t burst_ns = 0;  // a burst lasts up to this long
    double reorder = 0;         // each datagram: held behind the next 1..reorder_depth
    unsigned reorder_depth = 1;
    double duplicate = 0;  // each datagram: a second copy follows it
};

// What becomes of one datagram.
struct Fate {
    enum class Kind { Deliver, Drop, Hold } kind = Kind::Deliver;
    unsigned behind = 0;  // Hold: let go after this many datagrams pass it
    std::uint64_t extra_ns = 0;  // Deliver: this much later than the latency
};

inline constexpr std::uint64_t kReorderRelease = 50 * kMs;

template <class T>
class Link {
public:
    using Deliver = std::function<void(const T&)>;
    // Told once per copy that will never arrive.
    using Lost = std::function<void(const T&)>;
    // A script's say over a datagram, by its place among those sent (from 0); none: the faults decide.
    using Script = std::function<std::optional<Fate>(const T&, std::uint64_t index)>;

    Link(Scheduler& clock, Rng rng, LinkFaults faults, Deliver deliver, Lost lost)
        : clock_(clock), rng_(rng), faults_(faults), deliver_(std::move(deliver)), lost_(std::move(lost)) {}

    void set_script(Script s) { script_ = std::move(s); }
    LinkFaults& faults() noexcept { return faults_; }
    // Everything sent from now until `until` is lost (a partition of this direction).
    void cut_until(std::uint64_t until) noexcept { burst_until_ = std::max(burst_until_, until); }

    // Sends `item`; returns how many copies will arrive (0, 1 or 2).
    unsigned send(const T& item) {
        const std::uint64_t index = sent_++;
        pass_held();
        Fate fate;
        if (auto scripted = script_ ? script_(item, index) : std::nullopt) {
            fate = *scripted;
        } else {
            fate = draw();
        }
        if (fate.kind == Fate::Kind::Drop) {
            lost_(item);
            return 0;
        }
        unsigned copies = 1;
        if (fate.kind == Fate::Kind::Hold) {
            hold(item, std::max(fate.behind, 1u));
        } else {
            arrive(item, fate.extra_ns);
        }
        if (!script_ && rng_.chance(faults_.duplicate)) {
            arrive(item, 1 * kUs);
            ++copies;
        }
        return copies;
    }

private:
    struct Held {
        T item;
        unsigned behind;
        std::uint64_t last_passed;
        std::uint64_t id;
    };

    Fate draw() {
        const std::uint64_t now = clock_.now();
        if (now >= burst_until_ && rng_.chance(faults_.burst)) burst_until_ = now + rng_.between(1, faults_.burst_ns);
        if (now < burst_until_ || rng_.chance(faults_.loss)) return {Fate::Kind::Drop};
        if (rng_.chance(faults_.reorder)) {
            return {Fate::Kind::Hold, static_cast<unsigned>(rng_.between(1, std::max(faults_.reorder_depth, 1u)))};
        }
        return {};
    }

    void arrive(const T& item, std::uint64_t extra) {
        clock_.after(faults_.latency_ns + extra, [this, item] { deliver_(item); });
    }

    // A datagram sent now passes every held one: those held behind it go right after it.
    void pass_held() {
        for (auto it = held_.begin(); it != held_.end();) {
            if (--it->behind == 0) {
                clock_.after(faults_.latency_ns, [this, item = it->item] { deliver_(item); });
                it = held_.erase(it);
            } else {
                it->last_passed = clock_.now();
                ++it;
            }
        }
    }

    void hold(const T& item, unsigned behind) {
        held_.push_back(Held{item, behind, clock_.now(), next_held_++});
        watch(std::prev(held_.end()));
    }

    // Lets a held datagram go once nothing has passed it for kReorderRelease.
    void watch(typename std::list<Held>::iterator it) {
        const std::uint64_t since = it->last_passed;
        clock_.at(since + kReorderRelease, [this, since, id = it->id] {
            for (auto h = held_.begin(); h != held_.end(); ++h) {
                if (h->id != id) continue;
                if (h->last_passed != since) return watch(h);
                arrive(h->item, 0);
                held_.erase(h);
                return;
            }
        });
    }

    Scheduler& clock_;
    Rng rng_;
    LinkFaults faults_;
    Deliver deliver_;
    Lost lost_;
    Script script_;
    std::list<Held> held_;
    std::uint64_t sent_ = 0;
    std::uint64_t next_held_ = 0;
    std::uint64_t burst_until_ = 0;
};

}  // namespace kiv::mesh::sim
