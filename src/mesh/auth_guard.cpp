#include "mesh/auth_guard.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The probe hash runs for every recipient of every publish: inlined, the 10-byte XXH3 path
// costs a few multiplies instead of a call into the shared library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "mesh/channel_name.hpp"

namespace kiv::mesh {

AuthGuard::AuthGuard() {
    for (auto& b : filter_) b.store(0, std::memory_order_relaxed);
}

std::size_t AuthGuard::KeyHash::operator()(const Key& k) const noexcept {
    std::uint64_t h = (k.node ^ (std::uint64_t{k.hash} << 47)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

bool AuthGuard::Entry::has(std::string_view name) const noexcept {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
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

bool AuthGuard::has_exact(std::uint64_t node, std::uint16_t channel_hash) const {
    const Key key{node, channel_hash};
    return pairs_.read(key, [&](const auto& m) {
        auto it = m.find(key);
        return it != m.end() && it->second.exact;
    });
}

void AuthGuard::allow_channel(std::uint64_t node, std::string_view channel) {
    const Key key{node, channel_hash(channel)};
    pairs_.write(key, [&](auto& m) {
        Entry& e = m[key];
        // The full entry before the bits and the exact flag: whoever sees those also finds it.
        if (!e.has(channel)) e.names.emplace_back(channel);
        set_bits(node, key.hash);
        e.exact = true;
    });
}

void AuthGuard::revoke_channel(std::uint64_t node, std::string_view channel) {
    const Key key{node, channel_hash(channel)};
    pairs_.write(key, [&](auto& m) {
        auto it = m.find(key);
        if (it == m.end()) return;
        std::erase(it->second.names, channel);
        it->second.exact = false;
        if (it->second.names.empty()) m.erase(it);
    });
}

bool AuthGuard::is_authorized_full(std::uint64_t node, std::string_view channel) const {
    const Key key{node, channel_hash(channel)};
    return pairs_.read(key, [&](const auto& m) {
        auto it = m.find(key);
        return it != m.end() && it->second.has(channel);
    });
}

bool AuthGuard::admit(std::uint64_t node, std::string_view channel, std::uint16_t channel_hash) {
    if (!bits_set(node, channel_hash)) return false;  // never allowed: no lock taken
    const Key key{node, channel_hash};
    bool exact = false, full = false;
    pairs_.read(key, [&](const auto& m) {
        auto it = m.find(key);
        if (it == m.end()) return;
        exact = it->second.exact;
        full = it->second.has(channel);
    });
    // An allowed pair whose exact entry went with a colliding name's revoke gets it back.
    if (full && !exact) allow_channel(node, channel);
    return full;
}

}  // namespace kiv::mesh
