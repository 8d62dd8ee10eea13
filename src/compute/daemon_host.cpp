/*
 * Holds the ledger's locked map operations, the starting state of a host, and the two hashes that
 * go into each new causal link. The ledger has its own mutex, separate from the host's.
 */
#include "compute/daemon_host.hpp"

#include "util/hash.hpp"
#include "util/little_endian.hpp"

namespace kiv::compute {

void Ledger::put(DaemonBinding binding) {
    std::lock_guard lk(mu_);
    // Built before the binding is moved into the map, since the name is copied out of it.
    std::pair<std::uint64_t, std::string> key{binding.binding_key, binding.channel.str()};
    map_.insert_or_assign(std::move(key), std::move(binding));
}

bool Ledger::remove(std::uint64_t binding_key, const std::string& channel) {
    std::lock_guard lk(mu_);
    return map_.erase({binding_key, channel}) > 0;
}

std::vector<DaemonBinding> Ledger::entries() const {
    std::lock_guard lk(mu_);
    std::vector<DaemonBinding> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(v);
    return out;
}

std::size_t Ledger::size() const {
    std::lock_guard lk(mu_);
    return map_.size();
}

DaemonHost::DaemonHost(identity::EntityKeypair kp, std::unique_ptr<Daemon> d, HostSettings s)
    : keypair(std::move(kp)), daemon(std::move(d)), settings(s) {
    // Reads the member, because the parameter kp has already been moved from.
    head.origin_hash = keypair.origin_hash();
}

std::uint64_t horizon_filter(const std::map<std::uint64_t, std::uint64_t>& horizon) noexcept {
    std::uint64_t bits = 0;
    for (const auto& [origin, seq] : horizon) {
        std::uint8_t bytes[8];
        le::put_u64(bytes, origin);
        const std::uint64_t h = hash::xxh3_64(bytes, sizeof bytes);
        // An odd step makes the three positions distinct modulo 64. With h % 64 = 10 and d % 64 =
        // 5, bits 10, 15 and 20 are set.
        const std::uint64_t d = (h >> 32) | 1;
        bits |= 1ull << (h % 64);
        bits |= 1ull << ((h + d) % 64);
        bits |= 1ull << ((h + 2 * d) % 64);
    }
    return bits;
}

std::uint64_t parent_hash(const CausalLink& head, const Bytes& last_payload) {
    const auto link = head.to_bytes();
    std::vector<std::uint8_t> buf;
    buf.reserve(link.size() + last_payload.size());
    buf.insert(buf.end(), link.begin(), link.end());
    buf.insert(buf.end(), last_payload.data(), last_payload.data() + last_payload.size());
    return hash::xxh3_64(buf.data(), buf.size());
}

}  // namespace kiv::compute
