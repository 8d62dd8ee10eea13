/*
 * Each node bundles a registry, the source, orchestrator and target objects that share it, and one
 * handler whose hooks tally into the node. A test adds nodes to the router, queues a first
 * message, and run hands it to the destination's handler; the replies join the back of the same
 * queue, so a whole exchange plays out inside one call. What was delivered, held or refused stays
 * in the router for the test to assert on. Nodes are referred to by address, so they must stay in
 * place while the router is used.
 */
#pragma once
// Three (or fewer) migration handlers joined by an in-memory router that delivers each
// reply to the handler of its destination, in order, with a test-controlled filter.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compute/handler.hpp"
#include "compute/wire.hpp"

namespace kiv::compute::test {

// A daemon whose state is the list of payloads it processed, in order. It emits one output
// per event ("out:" + payload) when `echo` is set, and fails on the payload "fail".
class LogDaemon : public Daemon {
public:
    explicit LogDaemon(bool echo = false) : echo_(echo) {}
    std::expected<std::vector<Bytes>, DaemonError> process(const CausalEvent& e) override {
        const std::string p = e.payload.to_string();
        if (p == "fail") return std::unexpected(DaemonError::process_failed("refused"));
        if (p == "throw") throw std::runtime_error("boom");
        // Reached only by accepted events, so a refused or throwing payload leaves no trace: "a",
        // "fail", "b" gives "a,b".
        log_ += (log_.empty() ? "" : ",") + p;
        if (!echo_) return std::vector<Bytes>{};
        return std::vector<Bytes>{Bytes::copy_from("out:" + p)};
    }
    std::optional<Bytes> snapshot() override {
        if (stateless) return std::nullopt;
        return Bytes::copy_from(log_);
    }
    std::expected<void, DaemonError> restore(const Bytes& state) override {
        // Checked before the assignment, so a refused restore keeps the current log.
        if (state.to_string() == "unrestorable") return std::unexpected(DaemonError::restore_failed("bad state"));
        log_ = state.to_string();
        return {};
    }
    const std::string& log() const { return log_; }
    // Makes snapshot return nullopt, which differs from the present but empty state that an unused
    // daemon gives.
    bool stateless = false;

private:
    bool echo_;
    std::string log_;
};

// The log of the daemon hosted under `origin` in `registry` (empty when absent).
inline std::string log_of(const DaemonRegistry& registry, std::uint64_t origin) {
    auto host = registry.get(origin);
    // A marker instead of an empty string, so a test can tell a missing daemon from one that
    // processed nothing.
    if (!host) return "<absent>";
    std::lock_guard lk(host->mu);
    // The cast is unchecked: the host must hold a LogDaemon. The string is copied out while the
    // lock is still held.
    return static_cast<LogDaemon&>(*host->daemon).log();
}

// Only seq and the payload vary between calls: input(3, "x") puts 3 in the link's third field and
// 1003 in the event's last.
inline CausalEvent input(std::uint64_t seq, const std::string& payload) {
    return CausalEvent{Bytes::copy_from(payload), CausalLink{0xE0E0, 0, seq, 0}, 1000 + seq};
}

struct HookCounts {
    int restored = 0, cutover = 0, failure = 0;
    std::vector<MigrationFailureReason> reasons;
    std::vector<CausalEvent> returned;  // events handed back to the host by on_returned
};

// Members initialise in declaration order, so registry must stay above the objects built from it,
// and source above orchestrator. The hooks capture this, so a Node must not be moved once
// constructed.
struct Node {
    std::uint64_t id;
    std::shared_ptr<DaemonRegistry> registry = std::make_shared<DaemonRegistry>();
    std::shared_ptr<MigrationSourceHandler> source = std::make_shared<MigrationSourceHandler>(registry);
    std::shared_ptr<MigrationOrchestrator> orchestrator = std::make_shared<MigrationOrchestrator>(registry, source);
    std::shared_ptr<MigrationTargetHandler> target = std::make_shared<MigrationTargetHandler>(registry);
    HookCounts hooks;
    std::function<bool(std::uint64_t)> ready;  // readiness answer; unset: no check
    std::unique_ptr<MigrationSubprotocolHandler> handler;

    explicit Node(std::uint64_t node_id, std::optional<IdentityTransport> identity = std::nullopt) : id(node_id) {
        MigrationHooks h;
        h.on_restored = [this](std::uint64_t) { ++hooks.restored; };
        h.on_cutover = [this](std::uint64_t) { ++hooks.cutover; };
        h.on_failure = [this](std::uint64_t, const MigrationFailureReason& r) {
            ++hooks.failure;
            hooks.reasons.push_back(r);
        };
        // Looks at ready on each call, so a test may set or replace it after construction.
        h.is_ready = [this](std::uint64_t o) { return !ready || ready(o); };
        h.on_returned = [this](std::uint64_t, std::vector<CausalEvent> events) {
            hooks.returned.insert(hooks.returned.end(), events.begin(), events.end());
        };
        handler = std::make_unique<MigrationSubprotocolHandler>(id, orchestrator, source, target, std::move(identity),
                                                                std::move(h));
    }
};

struct Envelope {
    std::vector<std::uint8_t> bytes;
    std::uint64_t from, to;
    // Throws when the bytes do not decode; a filter that may see injected garbage should use kind
    // instead.
    MigrationMessage message() const { return wire::decode(bytes).value(); }
    // 99 lies outside the kinds listed below, so an empty message matches none of them.
    std::size_t kind() const { return bytes.empty() ? 99 : bytes[0]; }
};

class Router {
public:
    enum class Verdict { Deliver, Drop, Hold };

    void add(Node& n) { nodes_[n.id] = &n; }
    // Goes through the codec and throws if the message cannot be encoded; inject skips it, so
    // malformed bytes can be queued too.
    void send(const MigrationMessage& m, std::uint64_t from, std::uint64_t to) {
        queue_.push_back({wire::encode(m).value(), from, to});
    }
    void inject(std::vector<std::uint8_t> bytes, std::uint64_t from, std::uint64_t to) {
        queue_.push_back({std::move(bytes), from, to});
    }
    // Delivers until nothing is left (bounded); returns how many messages were handled.
    int run(int limit = 10000) {
        int n = 0;
        while (!queue_.empty() && n < limit) {
            Envelope e = std::move(queue_.front());
            queue_.pop_front();
            const Verdict v = filter ? filter(e) : Verdict::Deliver;
            // Dropped and held messages count neither towards the limit nor as delivered.
            if (v == Verdict::Drop) continue;
            if (v == Verdict::Hold) {
                held.push_back(std::move(e));
                continue;
            }
            ++n;
            // Recorded before the lookup and the handler call, so messages to an unknown node and
            // refused ones are included.
            delivered.push_back(e);
            auto it = nodes_.find(e.to);
            if (it == nodes_.end()) continue;
            auto res = it->second->handler->handle_message(e.bytes, e.from);
            if (!res) {
                errors.push_back(res.error());
                continue;
            }
            // The receiver becomes the sender of its replies. With m1 and m2 queued, the reply to
            // m1 is handled after m2.
            for (auto& r : *res) queue_.push_back({std::move(r.bytes), e.to, r.to});
        }
        return n;
    }
    // Only requeues, behind anything already waiting; the next run delivers. The filter is asked
    // again then, so one that still answers Hold sets the same messages aside once more.
    void release_held() {
        for (auto& e : held) queue_.push_back(std::move(e));
        held.clear();
    }
    // How many delivered messages were of this kind (the type byte).
    int count(std::size_t kind) const {
        int c = 0;
        for (const auto& e : delivered) c += e.kind() == kind;
        return c;
    }

    std::function<Verdict(const Envelope&)> filter;
    std::vector<Envelope> delivered, held;
    std::vector<MigrationError> errors;

private:
    std::map<std::uint64_t, Node*> nodes_;
    std::deque<Envelope> queue_;
};

// Compared with the first encoded byte through Envelope::kind, so these must stay equal to the
// codec's type bytes.
inline constexpr std::size_t kTakeSnapshot = 0, kSnapshotReady = 1, kRestoreComplete = 2, kReplayComplete = 3,
                             kCutoverNotify = 4, kCleanupComplete = 5, kMigrationFailed = 6, kBufferedEvents = 7,
                             kActivateTarget = 8, kActivateAck = 9;

}  // namespace kiv::compute::test
