/*
 * Turns the host's configuration JSON into plain settings, handing each section to its own reader,
 * built on shared helpers for lookup, unsigned numbers, addresses and hex keys. An empty result
 * means two different things: for the transport section or the backpressure mode it ends the whole
 * read, as a shard count too large does, while for Redis it only leaves that section out. Apart
 * from the sampling rate, a number of the wrong type counts as not given. The transport reader
 * must run before its key strings are wiped in the JSON tree, because it decodes them from there.
 */
#include "ffi/bus_config.hpp"

#include <sodium.h>

#include "transport/address.hpp"
#include "util/hex.hpp"

namespace kiv::ffi {
namespace {

using json::Json;

// A non-negative integer written without sign, fraction or exponent that fits in 64 bits: the
// reader types exactly those as unsigned.
std::optional<std::uint64_t> as_unsigned(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    return std::nullopt;
}

// The pointer borrows from `obj` and is good only while that value stays unchanged. A key holding
// JSON null still gives a non-null pointer, so callers test the type too.
const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

void wipe_string(Json& v) {
    if (!v.is_string()) return;
    // The reference reaches the string held in the JSON tree, so its own bytes are overwritten and
    // not those of a copy. A plain memset could be optimised away; sodium_memzero is not.
    auto& s = v.get_ref<std::string&>();
    if (!s.empty()) sodium_memzero(s.data(), s.size());
}

bool hex32(const Json* v, std::span<std::uint8_t> out) {
    return v != nullptr && v->is_string() && hex::decode_into(v->get_ref<const std::string&>(), out);
}

std::optional<BackpressureMode> read_backpressure(const Json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "DropNewest" || s == "drop_newest") return BackpressureMode::drop_newest();
        if (s == "DropOldest" || s == "drop_oldest") return BackpressureMode::drop_oldest();
        if (s == "FailProducer" || s == "fail_producer") return BackpressureMode::fail_producer();
        return std::nullopt;
    }
    if (!v.is_object()) return std::nullopt;
    const Json* sample = member(v, "Sample");
    if (sample == nullptr) sample = member(v, "sample");
    if (sample == nullptr || !sample->is_object()) return std::nullopt;
    const Json* r = member(*sample, "rate");
    if (r == nullptr) return std::nullopt;
    auto n = as_unsigned(*r);
    // The bound comes before the cast: 4294967296 would otherwise narrow to 0, a rate refused
    // here.
    if (!n || *n < 1 || *n > 0xFFFF'FFFFu) return std::nullopt;
    return BackpressureMode::sample(static_cast<std::uint32_t>(*n));
}

std::optional<RedisSection> read_redis(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    const Json* url = member(v, "url");
    if (url == nullptr || !url->is_string()) return std::nullopt;
    RedisSection r;
    r.url = url->get<std::string>();
    if (const Json* p = member(v, "prefix"); p != nullptr && p->is_string()) r.prefix = p->get<std::string>();
    if (const Json* m = member(v, "max_stream_len"); m != nullptr) r.max_stream_len = as_unsigned(*m);
    if (const Json* p = member(v, "pipeline_size"); p != nullptr) {
        if (auto n = as_unsigned(*p)) r.pipeline_size = *n;
    }
    return r;
}

// A missing or mistyped value gives `dflt`, but an explicit 0 gives nullopt, which makes the
// caller refuse: -5 yields the default, 250 yields 250.
std::optional<std::uint64_t> read_positive_ms(const Json& obj, const char* key, std::uint64_t dflt) {
    const Json* v = member(obj, key);
    if (v == nullptr) return dflt;
    auto n = as_unsigned(*v);
    if (!n) return dflt;
    if (*n == 0) return std::nullopt;
    return *n;
}

std::optional<transport::SocketAddr> socket_address(const Json* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    try {
        auto parsed = transport::SocketAddr::parse(v->get_ref<const std::string&>());
        if (parsed) return *parsed;
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<KivSection> read_kiv(Json& v) {
    if (!v.is_object() || v.empty()) return std::nullopt;
    KivSection k;
    auto bind = socket_address(member(v, "bind_addr"));
    auto peer = socket_address(member(v, "peer_addr"));
    if (!bind || !peer) return std::nullopt;
    k.bind_addr = *bind;
    k.peer_addr = *peer;
    if (!hex32(member(v, "psk"), k.psk.span())) return std::nullopt;
    // Only "responder" sets the flag, and a string other than the two roles is refused; a missing
    // or non-string role keeps the default. The flag then decides which keys are required: a
    // responder's own pair, or the peer's public key for an initiator.
    if (const Json* role = member(v, "role"); role != nullptr && role->is_string()) {
        const auto& s = role->get_ref<const std::string&>();
        if (s == "responder") k.responder = true;
        else if (s != "initiator") return std::nullopt;
    }
    if (k.responder) {
        if (!hex32(member(v, "secret_key"), k.secret_key.span())) return std::nullopt;
        if (!hex32(member(v, "public_key"), k.public_key)) return std::nullopt;
    } else if (!hex32(member(v, "peer_public_key"), k.peer_public_key)) {
        return std::nullopt;
    }
    if (const Json* r = member(v, "reliability"); r != nullptr && r->is_string()) {
        const auto& s = r->get_ref<const std::string&>();
        k.reliability = s == "full"    ? KivSection::Reliability::Full
                        : s == "light" ? KivSection::Reliability::Light
                                       : KivSection::Reliability::None;
    }
    if (const Json* p = member(v, "packet_pool_size"); p != nullptr) {
        if (auto n = as_unsigned(*p)) k.packet_pool_size = *n;
    }
    auto hb = read_positive_ms(v, "heartbeat_interval_ms", 5000);
    auto st = read_positive_ms(v, "session_timeout_ms", 30000);
    if (!hb || !st) return std::nullopt;
    k.heartbeat_interval_ms = *hb;
    k.session_timeout_ms = *st;
    if (const Json* b = member(v, "batched_io"); b != nullptr && b->is_boolean()) k.batched_io = b->get<bool>();
    return k;
}

}  // namespace

bool is_socket_address(std::string_view text) noexcept {
    // The one parser both front ends use.
    try {
        // The function is noexcept, so a throw from the parser has to become false here; escaping,
        // it would end the process.
        return transport::SocketAddr::parse(text).has_value();
    } catch (...) {
        return false;
    }
}

std::optional<BusSettings> read_bus_settings(Json& config) {
    BusSettings s;
    if (!config.is_object()) return s;
    if (const Json* n = member(config, "num_shards"); n != nullptr) {
        if (auto v = as_unsigned(*n)) {
            // 65536 would narrow to 0 in 16 bits, so a count too large is refused, while one that
            // is not an unsigned number is ignored.
            if (*v > 65535) return std::nullopt;
            s.num_shards = static_cast<std::uint16_t>(*v);
        }
    }
    if (const Json* c = member(config, "ring_buffer_capacity"); c != nullptr) s.ring_buffer_capacity = as_unsigned(*c);
    if (const Json* b = member(config, "backpressure_mode"); b != nullptr) {
        s.backpressure = read_backpressure(*b);
        if (!s.backpressure) return std::nullopt;
    }
    if (const Json* r = member(config, "redis"); r != nullptr) s.redis = read_redis(*r);
    if (auto it = config.find("kiv"); it != config.end()) {
        // Decode first, then wipe, then test: the wipe comes before the early return so that the
        // keys of a refused section are cleared as well.
        s.kiv = read_kiv(*it);
        for (const char* key : {"psk", "secret_key"}) {
            if (it->is_object()) {
                if (auto jt = it->find(key); jt != it->end()) wipe_string(*jt);
            }
        }
        if (!s.kiv) return std::nullopt;
    }
    return s;
}

}  // namespace kiv::ffi
