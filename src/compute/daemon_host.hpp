#pragma once
// One hosted daemon: its identity, its place in its causal chain, the origins it has heard
// from, and its subscription ledger. Guarded by its own lock; the registry owns it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "compute/bindings.hpp"
#include "compute/causal.hpp"
#include "compute/daemon.hpp"
#include "identity/entity.hpp"

namespace kiv::compute {

// Two values the host program attaches to a daemon; nothing here reads them.
struct HostSettings {
    std::uint64_t u64_setting = 0;
    std::uint32_t u32_setting = 0;
    friend bool operator==(const HostSettings&, const HostSettings&) = default;
};

// The subscription ledger: bindings keyed by (binding_key, channel name), shared between
// the host and whoever manages the daemon's subscriptions.
class Ledger {
public:
    // Inserts or replaces the binding with the same key and name.
    void put(DaemonBinding binding);
    bool remove(std::uint64_t binding_key, const std::string& channel);
    std::vector<DaemonBinding> entries() const;  // in key order
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::pair<std::uint64_t, std::string>, DaemonBinding> map_;
};

struct DaemonCounters {
    std::uint64_t events_processed = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t process_errors = 0;
    friend bool operator==(const DaemonCounters&, const DaemonCounters&) = default;
};

class DaemonHost {
public:
    // A fresh daemon at the start of its chain: head (origin hash, 0, 0, 0), nothing heard.
    DaemonHost(identity::EntityKeypair keypair, std::unique_ptr<Daemon> daemon, HostSettings settings = {});

    std::uint64_t origin_hash() const noexcept { return keypair.origin_hash(); }

    // Everything below is read and written under `mu`.
    mutable std::mutex mu;
    identity::EntityKeypair keypair;  // the secret half wipes itself when the host goes
    std::unique_ptr<Daemon> daemon;
    Bytes last_payload;
    CausalLink head;
    std::map<std::uint64_t, std::uint64_t> horizon;
    std::uint64_t horizon_version = 0;
    std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();
    HostSettings settings;
    DaemonCounters counters;
};

// The Bloom filter of the origins in a horizon: three bits per origin from XXH3-64 of its
// 8 little-endian bytes.
std::uint64_t horizon_filter(const std::map<std::uint64_t, std::uint64_t>& horizon) noexcept;

// XXH3-64 of the 32 link bytes followed by the payload: the parent of the next link.
std::uint64_t parent_hash(const CausalLink& head, const Bytes& last_payload);

}  // namespace kiv::compute
