#include "mesh/auth_guard.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The probe hash runs on every single admission test: inlined, the 10-byte XXH3 path costs a
// few multiplies instead of a call into the shared library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "mesh/channel_name.hpp"

namespace kiv::mesh {

AuthGuard::AuthGuard() {
    for (auto& b : filter_) b.store(0, std::memory_order_relaxed);
}

std::pair<std::uint32_t, std::uint32_t> AuthGuard::probe_bits(std::uint64_t node, std::uint16_t channel_hash) noexcept {
    // The 10 input bytes: node id LE, then channel hash LE. XXH3 reads them as two overlapping
    // 8-byte words; built with one 16-byte store, both reads are forwarded from it, where
    // separate smaller stores stall each probe for several nanoseconds.
    alignas(16) std::uint8_t buf[16];
#if defined(__SSE2__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    _mm_store_si128(reinterpret_cast<__m128i*>(buf),
                    _mm_set_epi64x(static_cast<long long>(channel_hash), static_cast<long long>(node)));
#else
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(node >> (8 * i));
    buf[8] = static_cast<std::uint8_t>(channel_hash);
    buf[9] = static_cast<std::uint8_t>(channel_hash >> 8);
#endif
    const std::uint64_t h = XXH3_64bits(buf, 10);
    return {static_cast<std::uint32_t>(h & kBitMask), static_cast<std::uint32_t>((h >> 15) & kBitMask)};
}

bool AuthGuard::filter_bit(std::uint32_t bit) const noexcept {
    return (filter_[bit / 8].load(std::memory_order_relaxed) >> (bit % 8)) & 1;
}

void AuthGuard::set_bits(std::uint64_t node, std::uint16_t hash) noexcept {
    const auto [a, b] = probe_bits(node, hash);
    filter_[a / 8].fetch_or(static_cast<std::uint8_t>(1u << (a % 8)), std::memory_order_relaxed);
    filter_[b / 8].fetch_or(static_cast<std::uint8_t>(1u << (b % 8)), std::memory_order_relaxed);
}

bool AuthGuard::bits_set(std::uint64_t node, std::uint16_t hash) const noexcept {
    const auto [a, b] = probe_bits(node, hash);
    return filter_bit(a) && filter_bit(b);
}

const AuthGuard::Name* AuthGuard::find(const Shard& s, std::uint16_t hash, std::string_view channel) {
    auto it = s.hashes.find(hash);
    if (it == s.hashes.end()) return nullptr;
    for (const Name& n : it->second)
        if (n.text == channel) return &n;
    return nullptr;
}

void AuthGuard::set_exact(Names& names, std::uint64_t node, bool exact) {
    for (Name& n : names) {
        if (auto it = n.nodes.find(node); it != n.nodes.end()) it->second = exact;
    }
}

bool AuthGuard::has_exact(std::uint64_t node, std::uint16_t channel_hash) const {
    const Shard& s = shard(channel_hash);
    std::shared_lock lk(s.mu);
    auto it = s.hashes.find(channel_hash);
    if (it == s.hashes.end()) return false;
    for (const Name& n : it->second) {
        if (auto at = n.nodes.find(node); at != n.nodes.end()) return at->second;
    }
    return false;
}

void AuthGuard::allow_channel(std::uint64_t node, std::string_view channel) {
    const std::uint16_t hash = channel_hash(channel);
    Shard& s = shard(hash);
    std::unique_lock lk(s.mu);
    Names& names = s.hashes[hash];
    auto it = std::ranges::find(names, channel, &Name::text);
    if (it == names.end()) {
        names.push_back(Name{std::string(channel), {}});
        it = names.end() - 1;
    }
    // The full entry before the bits and the exact flag: whoever sees those also finds it.
    it->nodes.try_emplace(node, false);
    set_bits(node, hash);
    set_exact(names, node, true);
}

void AuthGuard::revoke_channel(std::uint64_t node, std::string_view channel) {
    const std::uint16_t hash = channel_hash(channel);
    Shard& s = shard(hash);
    std::unique_lock lk(s.mu);
    auto h = s.hashes.find(hash);
    if (h == s.hashes.end()) return;
    Names& names = h->second;
    if (auto it = std::ranges::find(names, channel, &Name::text); it != names.end()) {
        it->nodes.erase(node);
        if (it->nodes.empty()) names.erase(it);
    }
    set_exact(names, node, false);
    if (names.empty()) s.hashes.erase(h);
}

bool AuthGuard::is_authorized_full(std::uint64_t node, std::string_view channel) const {
    const std::uint16_t hash = channel_hash(channel);
    const Shard& s = shard(hash);
    std::shared_lock lk(s.mu);
    const Name* n = find(s, hash, channel);
    return n && n->nodes.contains(node);
}

void AuthGuard::restore_exact(std::uint64_t node, std::string_view channel, std::uint16_t hash) {
    Shard& s = shard(hash);
    std::unique_lock lk(s.mu);
    const Name* n = find(s, hash, channel);
    // Re-checked under the exclusive lock: a revoke since the admission keeps the pair out.
    if (n && n->nodes.contains(node)) set_exact(s.hashes.find(hash)->second, node, true);
}

bool AuthGuard::admit(std::uint64_t node, std::string_view channel, std::uint16_t channel_hash) {
    if (!bits_set(node, channel_hash)) return false;  // never allowed: no lock taken
    const Shard& s = shard(channel_hash);
    bool full = false, exact = false;
    {
        std::shared_lock lk(s.mu);
        if (const Name* n = find(s, channel_hash, channel)) {
            if (auto it = n->nodes.find(node); it != n->nodes.end()) {
                full = true;
                exact = it->second;
            }
        }
    }
    if (full && !exact) restore_exact(node, channel, channel_hash);
    return full;
}

void AuthGuard::retain_admitted(std::string_view channel, std::uint16_t channel_hash,
                                std::vector<std::uint64_t>& nodes) {
    // Under the lock the name's own table answers as cheaply as the filter would, so the
    // filter is not consulted here.
    const Shard& s = shard(channel_hash);
    std::vector<std::uint64_t> restore;
    {
        std::shared_lock lk(s.mu);
        const Name* n = find(s, channel_hash, channel);
        if (!n) {
            nodes.clear();
            return;
        }
        std::erase_if(nodes, [&](std::uint64_t node) {
            auto it = n->nodes.find(node);
            if (it == n->nodes.end()) return true;
            if (!it->second) restore.push_back(node);
            return false;
        });
    }
    for (std::uint64_t node : restore) restore_exact(node, channel, channel_hash);
}

}  // namespace kiv::mesh
