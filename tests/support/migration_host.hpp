#pragma once
// The migration side of a node as a host program builds it (registry, the three roles, counting
// hooks, the handler installed in the mesh node), and a daemon whose state shows whether every
// event reached it once and in order. Header-only: the tests and the migration benchmark share it.
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compute/mesh_handler.hpp"
#include "mesh/node.hpp"
#include "util/hash.hpp"

namespace kiv::test {

inline std::uint64_t chained(std::uint64_t hash, const Bytes& payload) {
    std::vector<std::uint8_t> buf(8 + payload.size());
    std::memcpy(buf.data(), &hash, 8);
    std::memcpy(buf.data() + 8, payload.data(), payload.size());
    return hash::xxh3_64(buf);
}

// Its state is the ordered hash of what it processed and a count, followed by padding that sets
// the snapshot's size. One output per event keeps its head sequence equal to the count.
class ChainDaemon : public compute::Daemon {
public:
    explicit ChainDaemon(std::size_t padding = 0) : padding_(padding) {}
    std::expected<std::vector<Bytes>, compute::DaemonError> process(const compute::CausalEvent& e) override {
        hash_ = chained(hash_, e.payload);
        ++count_;
        return std::vector<Bytes>{Bytes::copy_from("seen")};
    }
    std::optional<Bytes> snapshot() override {
        std::vector<std::uint8_t> s(16 + padding_);
        std::memcpy(s.data(), &hash_, 8);
        std::memcpy(s.data() + 8, &count_, 8);
        for (std::size_t i = 16; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 131);
        return Bytes::from_vector(std::move(s));
    }
    std::expected<void, compute::DaemonError> restore(const Bytes& state) override {
        if (state.size() < 16) return std::unexpected(compute::DaemonError::restore_failed("short state"));
        std::memcpy(&hash_, state.data(), 8);
        std::memcpy(&count_, state.data() + 8, 8);
        padding_ = state.size() - 16;
        return {};
    }
    std::uint64_t hash_ = 0, count_ = 0;

private:
    std::size_t padding_;
};

// The event numbered `seq` of one emitter.
inline compute::CausalEvent chain_event(std::uint64_t seq) {
    return compute::CausalEvent{Bytes::copy_from(fmt::format("event-{}", seq)), compute::CausalLink{0xE0E0, 0, seq, 0},
                                seq};
}

struct MigrationHost {
    std::shared_ptr<mesh::MeshNode> node;
    std::shared_ptr<compute::DaemonRegistry> registry = std::make_shared<compute::DaemonRegistry>();
    std::shared_ptr<compute::MigrationSourceHandler> source =
        std::make_shared<compute::MigrationSourceHandler>(registry);
    std::shared_ptr<compute::MigrationOrchestrator> orchestrator =
        std::make_shared<compute::MigrationOrchestrator>(registry, source);
    std::shared_ptr<compute::MigrationTargetHandler> target =
        std::make_shared<compute::MigrationTargetHandler>(registry);
    std::shared_ptr<compute::MigrationSubprotocolHandler> handler;
    std::atomic<int> restored{0}, cutover{0}, failed{0}, readiness_asked{0};
    std::function<bool()> ready = [] { return true; };
    std::mutex mu;
    std::string failures;  // the reasons of the failures this node heard of, a line each

    std::string failure_log() {
        std::lock_guard lk(mu);
        return failures;
    }

    // How many events the ChainDaemon hosted here under `origin` has processed (0 when absent).
    std::uint64_t chain_count(std::uint64_t origin) {
        auto host = registry->get(origin);
        if (!host) return 0;
        std::lock_guard lk(host->mu);
        return static_cast<const ChainDaemon&>(*host->daemon).count_;
    }

    void install(std::optional<compute::IdentityTransport> identity = std::nullopt) {
        compute::MigrationHooks hooks;
        hooks.on_restored = [this](std::uint64_t) { ++restored; };
        hooks.on_cutover = [this](std::uint64_t) { ++cutover; };
        hooks.on_failure = [this](std::uint64_t, const compute::MigrationFailureReason& r) {
            std::lock_guard lk(mu);
            failures += fmt::format("failure {}: {}\n", static_cast<int>(r.code), r.message);
            ++failed;
        };
        hooks.is_ready = [this](std::uint64_t) {
            ++readiness_asked;
            return ready();
        };
        handler = std::make_shared<compute::MigrationSubprotocolHandler>(node->node_id, orchestrator, source, target,
                                                                         std::move(identity), std::move(hooks));
        node->set_migration_handler(std::make_shared<compute::MeshMigrationHandler>(handler));
    }
};

}  // namespace kiv::test
