#pragma once
// The daemons hosted on one node, by origin hash, and the operations that act on one of
// them: causal delivery, snapshot taking, rebuilding from a snapshot. A host may be removed
// or replaced between the look-up and taking its lock, so every operation looks it up again
// under the lock and refuses a host that is no longer the registered one.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/daemon_host.hpp"
#include "compute/snapshot.hpp"
#include "util/sharded_map.hpp"

namespace kiv::compute {

class DaemonRegistry {
public:
    // False (and nothing changes) when the origin is already registered.
    bool register_if_absent(std::uint64_t daemon_origin, std::shared_ptr<DaemonHost> host);
    std::expected<void, DaemonError> unregister(std::uint64_t daemon_origin);
    std::shared_ptr<DaemonHost> get(std::uint64_t daemon_origin) const;
    bool contains(std::uint64_t daemon_origin) const { return hosts_.contains(daemon_origin); }
    std::size_t size() const { return hosts_.size(); }

    // A copy of the hosted daemon's keypair (signing half included when it has one), or
    // nothing when absent or replaced while being read.
    std::optional<identity::EntityKeypair> daemon_keypair(std::uint64_t daemon_origin) const;
    // The head link of the registered host, read under its lock.
    std::optional<CausalLink> head_link(std::uint64_t daemon_origin) const;

    // Delivers one event: horizon, process, then chains each output after the head.
    std::expected<std::vector<CausalEvent>, DaemonError> deliver(std::uint64_t daemon_origin,
                                                                 const CausalEvent& event) const;

    // Delivers the events in order (outputs discarded; a daemon refusing one still counts as
    // delivered) and returns those that found no daemon registered.
    std::vector<CausalEvent> deliver_all(std::uint64_t daemon_origin, std::vector<CausalEvent> events) const;

    // The host's snapshot; the error is the text a migration reports.
    std::expected<StateSnapshot, std::string> take_snapshot(std::uint64_t daemon_origin) const;

    // Restores `daemon` from the snapshot and registers the new host under `daemon_origin`.
    std::expected<void, DaemonError> restore_host(std::uint64_t daemon_origin, const StateSnapshot& snapshot,
                                                  identity::EntityKeypair keypair, std::unique_ptr<Daemon> daemon,
                                                  HostSettings settings);

private:
    // The registered host locked, or why not.
    struct Locked {
        std::shared_ptr<DaemonHost> host;
        std::unique_lock<std::mutex> lock;
    };
    std::expected<Locked, DaemonError> lock_registered(std::uint64_t daemon_origin) const;

    ShardedMap<std::uint64_t, std::shared_ptr<DaemonHost>> hosts_;
};

}  // namespace kiv::compute
