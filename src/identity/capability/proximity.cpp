#include "identity/capability/proximity.hpp"

#include <cstring>

#include "util/clock.hpp"
#include "util/hash.hpp"
#include "util/random.hpp"

namespace kiv::capability {

namespace {

constexpr std::uint64_t kNsPerSec = 1'000'000'000ull;

std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void store_le64(std::uint8_t* p, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store_le32(std::uint8_t* p, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint8_t saturating_inc(std::uint8_t v) noexcept { return v == 255 ? 255 : static_cast<std::uint8_t>(v + 1); }

std::uint64_t latency_since(std::uint64_t sent_at_us) noexcept {
    const std::uint64_t now = clock::unix_us();
    return now > sent_at_us ? now - sent_at_us : 0;
}

// Ids come from the network: their hash is keyed per process so peers cannot aim at one shard.
struct HashKey {
    std::uint64_t k0, k1;
};
const HashKey& hash_key() {
    static const HashKey key{random::u64_or_fatal("keying the proximity graph"),
                             random::u64_or_fatal("keying the proximity graph")};
    return key;
}
std::size_t keyed(const void* data, std::size_t len) noexcept {
    const HashKey& k = hash_key();
    return static_cast<std::size_t>(hash::siphash13(k.k0, k.k1, data, len));
}

}  // namespace

ProximityId proximity_id(std::uint64_t node_id) noexcept {
    ProximityId id{};
    store_le64(id.data(), node_id);
    return id;
}
std::uint64_t node_id_of(const ProximityId& id) noexcept { return load_le64(id.data()); }

std::uint8_t memory_class(std::uint32_t memory_mb) noexcept {
    static constexpr std::uint32_t kBounds[] = {1024, 4096, 8192, 16384, 32768, 65536, 131072};
    for (std::uint8_t c = 0; c < 7; ++c)
        if (memory_mb <= kBounds[c]) return c;
    return 7;
}

CapabilitySummary summarize(const CapabilitySet& set) noexcept {
    CapabilitySummary s;
    s.has_gpu = set.hardware.gpu.has_value();
    s.model_count = static_cast<std::uint8_t>(set.models.size() & 0xff);
    s.memory_class = memory_class(set.hardware.memory_mb);
    return s;
}

// ---- Pingwave ----

std::array<std::uint8_t, Pingwave::kSize> Pingwave::to_bytes() const noexcept {
    std::array<std::uint8_t, kSize> b{};
    std::memcpy(b.data(), origin.data(), 32);
    store_le64(&b[32], sequence);
    b[40] = ttl;
    b[41] = hop_count;
    store_le64(&b[42], sent_at_us);
    store_le64(&b[50], capability_stamp);
    store_le32(&b[58], capability_version);
    b[62] = status;
    b[63] = kind;
    b[64] = summary.has_gpu ? 1 : 0;
    b[65] = summary.model_count;
    b[66] = summary.memory_class;
    b[67] = summary.reserved8;
    store_le32(&b[68], summary.reserved32);
    return b;
}

std::optional<Pingwave> Pingwave::from_bytes(std::span<const std::uint8_t> d) noexcept {
    if (d.size() != kSize || d[63] > kMaxKind) return std::nullopt;
    Pingwave p;
    std::memcpy(p.origin.data(), d.data(), 32);
    p.sequence = load_le64(&d[32]);
    p.ttl = d[40];
    p.hop_count = d[41];
    p.sent_at_us = load_le64(&d[42]);
    p.capability_stamp = load_le64(&d[50]);
    p.capability_version = load_le32(&d[58]);
    p.status = d[62];
    p.kind = d[63];
    p.summary.has_gpu = d[64] != 0;
    p.summary.model_count = d[65];
    p.summary.memory_class = d[66];
    p.summary.reserved8 = d[67];
    p.summary.reserved32 = load_le32(&d[68]);
    return p;
}

Pingwave Pingwave::forward_copy() const noexcept {
    Pingwave f = *this;
    f.ttl = ttl > 0 ? static_cast<std::uint8_t>(ttl - 1) : 0;
    f.hop_count = saturating_inc(hop_count);
    return f;
}

// ---- ProximityNode ----

void ProximityNode::update_from_pingwave(const Pingwave& p, const SocketAddress& from_addr) {
    last_sequence = std::max(last_sequence, p.sequence);
    const std::uint8_t h = saturating_inc(p.hop_count);
    if (hop_count >= h) {  // ties take the newer path
        hop_count = h;
        via = from_addr;
        latency_us = latency_since(p.sent_at_us);
    }
    status = p.status;
    kind = p.kind;
    last_seen_ns = clock::mono_ns();
    if (p.capability_version > capability_version) {
        capability_version = p.capability_version;
        capability_stamp = p.capability_stamp;
        summary = p.summary;
        cached_capabilities.reset();
    }
}

// ---- ProximityGraph ----

std::size_t ProximityGraph::IdHash::operator()(const ProximityId& id) const noexcept { return keyed(id.data(), 32); }
std::size_t ProximityGraph::EdgeHash::operator()(const EdgeKey& k) const noexcept {
    std::uint8_t buf[64];
    std::memcpy(buf, k.first.data(), 32);
    std::memcpy(buf + 32, k.second.data(), 32);
    return keyed(buf, sizeof buf);
}
std::size_t ProximityGraph::SeenHash::operator()(const SeenKey& k) const noexcept {
    std::uint8_t buf[40];
    std::memcpy(buf, k.first.data(), 32);
    store_le64(buf + 32, k.second);
    return keyed(buf, sizeof buf);
}

ProximityGraph::ProximityGraph(const ProximityId& local_id, ProximityConfig config, LocalAdvertisement local)
    : config_(config), local_id_(local_id), local_(std::move(local)) {
    (void)hash_key();  // draw the hash key now rather than on the first pingwave
}

Pingwave ProximityGraph::next_pingwave() {
    Pingwave p;
    p.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
    if (local_.capabilities) p.summary = summarize(*local_.capabilities);
    pingwaves_built_.fetch_add(1, std::memory_order_relaxed);
    p.origin = local_id_;
    p.ttl = config_.pingwave_ttl;
    p.hop_count = 0;
    p.sent_at_us = clock::unix_us();
    p.capability_stamp = local_.capability_stamp;
    p.capability_version = local_.capability_version;
    p.status = static_cast<std::uint8_t>(local_.status & 0xff);
    p.kind = 0;
    return p;
}

std::optional<Pingwave> ProximityGraph::on_pingwave_from(const Pingwave& p, const ProximityId& from,
                                                         const SocketAddress& via) {
    received_.fetch_add(1, std::memory_order_relaxed);
    if (p.origin == local_id_) return std::nullopt;
    const SeenKey seen_key{p.origin, p.sequence};
    const bool repeat = seen_.read(seen_key, [&](const auto& m) { return m.contains(seen_key); });
    if (repeat) {
        duplicates_.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    const std::uint64_t now = clock::mono_ns();
    seen_.write(seen_key, [&](auto& m) { m.insert_or_assign(seen_key, now); });

    nodes_.write(p.origin, [&](auto& m) {
        if (auto it = m.find(p.origin); it != m.end()) {
            it->second.update_from_pingwave(p, via);
            return;
        }
        ProximityNode n;
        n.id = p.origin;
        n.last_seen_ns = now;
        n.via = via;
        n.hop_count = saturating_inc(p.hop_count);
        n.latency_us = latency_since(p.sent_at_us);
        n.last_sequence = p.sequence;
        n.capability_version = p.capability_version;
        n.capability_stamp = p.capability_stamp;
        n.summary = p.summary;
        n.status = p.status;
        n.kind = p.kind;
        m.emplace(p.origin, std::move(n));
        nodes_discovered_.fetch_add(1, std::memory_order_relaxed);
    });

    // The direct edge to the neighbour is refreshed at most once a second.
    const EdgeKey direct{local_id_, from};
    const bool refresh = edges_.read(direct, [&](const auto& m) {
        auto it = m.find(direct);
        if (it == m.end()) return true;
        const std::uint64_t t = clock::mono_ns();
        return t >= it->second.last_updated_ns && t - it->second.last_updated_ns >= kNsPerSec;
    });
    if (refresh) insert_or_update_edge(local_id_, from, 0);
    // The whole travel time from the origin is attached to the last hop's edge.
    if (from != p.origin) insert_or_update_edge(from, p.origin, latency_since(p.sent_at_us));

    if (p.ttl == 0) return std::nullopt;
    forwarded_.fetch_add(1, std::memory_order_relaxed);
    return p.forward_copy();
}

void ProximityGraph::insert_or_update_edge(const ProximityId& from, const ProximityId& to, std::uint64_t latency_us) {
    const EdgeKey key{from, to};
    const std::uint64_t now = clock::mono_ns();
    edges_.write(key, [&](auto& m) {
        if (auto it = m.find(key); it != m.end()) {
            ProximityEdge& e = it->second;
            // Moving average with weight 1/8 for the new sample; a zero sample only refreshes.
            if (latency_us != 0) e.latency_us = e.latency_us - e.latency_us / 8 + latency_us / 8;
            e.last_updated_ns = now;
            return;
        }
        m.emplace(key, ProximityEdge{from, to, latency_us, now, 1.0f});
    });
}

void ProximityGraph::prune_edges(std::chrono::nanoseconds max_age) {
    const std::uint64_t now = clock::mono_ns();
    const auto age = static_cast<std::uint64_t>(std::max<std::int64_t>(max_age.count(), 0));
    if (age > now) return;
    const std::uint64_t cutoff = now - age;
    edges_.for_each_shard_mut([&](auto& m) {
        std::erase_if(m, [&](const auto& kv) { return kv.second.last_updated_ns < cutoff; });
    });
}

std::size_t ProximityGraph::prune_seen(std::chrono::nanoseconds max_age) {
    const std::uint64_t now = clock::mono_ns();
    const auto age = static_cast<std::uint64_t>(std::max<std::int64_t>(max_age.count(), 0));
    if (age > now) return 0;
    const std::uint64_t cutoff = now - age;
    std::size_t n = 0;
    seen_.for_each_shard_mut([&](auto& m) { n += std::erase_if(m, [&](const auto& kv) { return kv.second < cutoff; }); });
    return n;
}

bool ProximityGraph::remove_node(const ProximityId& id) {
    const bool known = nodes_.write(id, [&](auto& m) { return m.erase(id) > 0; });
    edges_.for_each_shard_mut([&](auto& m) {
        std::erase_if(m, [&](const auto& kv) { return kv.first.first == id || kv.first.second == id; });
    });
    return known;
}

bool ProximityGraph::set_cached_capabilities(const ProximityId& id, CapabilitySet set) {
    return nodes_.write(id, [&](auto& m) {
        auto it = m.find(id);
        if (it == m.end()) return false;
        it->second.cached_capabilities = std::move(set);
        return true;
    });
}

std::optional<ProximityNode> ProximityGraph::node(const ProximityId& id) const {
    return nodes_.read(id, [&](const auto& m) -> std::optional<ProximityNode> {
        auto it = m.find(id);
        if (it == m.end()) return std::nullopt;
        return it->second;
    });
}

std::vector<ProximityNode> ProximityGraph::nodes() const {
    std::vector<ProximityNode> out;
    nodes_.for_each_shard([&](const auto& m) {
        for (const auto& [id, n] : m) out.push_back(n);
    });
    return out;
}

std::optional<ProximityEdge> ProximityGraph::edge(const ProximityId& from, const ProximityId& to) const {
    const EdgeKey key{from, to};
    return edges_.read(key, [&](const auto& m) -> std::optional<ProximityEdge> {
        auto it = m.find(key);
        if (it == m.end()) return std::nullopt;
        return it->second;
    });
}

std::vector<ProximityEdge> ProximityGraph::edges() const {
    std::vector<ProximityEdge> out;
    edges_.for_each_shard([&](const auto& m) {
        for (const auto& [k, e] : m) out.push_back(e);
    });
    return out;
}

ProximityCounters ProximityGraph::counters() const noexcept {
    return {pingwaves_built_.load(std::memory_order_relaxed), received_.load(std::memory_order_relaxed),
            forwarded_.load(std::memory_order_relaxed), duplicates_.load(std::memory_order_relaxed),
            nodes_discovered_.load(std::memory_order_relaxed)};
}

}  // namespace kiv::capability
