/*
 * Turns the host's JSON text into the settings a mesh node is created from, in two stages. The
 * first copies the text into plain records and checks only shape, JSON types and number ranges; a
 * failure there is KIV_ERR_INVALID. The second parses the address, keys and subnet data and
 * answers KIV_ERR_MESH_CREATE for a value it cannot use, except that a zero heartbeat or session
 * timeout is KIV_ERR_INVALID. Fields stay optional between the stages, so a setting that is absent
 * or null keeps the node configuration's default.
 */
#include "ffi/mesh_config.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ffi/json_record.hpp"
#include "identity/subnet.hpp"
#include "kiv.h"
#include "transport/address.hpp"
#include "util/hex.hpp"

namespace kiv::ffi {
namespace {

using capability::StrictDocument;

// Upper limits handed to json_uint. A larger number refuses the whole text and is never cut down:
// 65536 for num_shards fails against 65535.
constexpr std::uint64_t kU16 = 0xFFFF;
constexpr std::uint64_t kU32 = 0xFFFF'FFFF;
constexpr std::uint64_t kU64 = ~std::uint64_t{0};

// Prefix and level are optional so that read_rule can notice a missing one. An absent values
// object just leaves the list empty.
struct RawRule {
    std::optional<std::string> tag_prefix;
    std::optional<std::uint64_t> level;
    std::vector<std::pair<std::string, std::uint64_t>> values;
};

// Everything the text holds, before any value is checked beyond its JSON type and range.
struct RawConfig {
    std::optional<std::string> bind_addr;
    std::optional<std::string> psk_hex;
    std::optional<std::uint64_t> heartbeat_ms;
    std::optional<std::uint64_t> session_timeout_ms;
    std::optional<std::uint64_t> num_shards;
    std::optional<std::uint64_t> capability_gc_interval_ms;
    std::optional<bool> require_signed_capabilities;
    // Absent and empty differ: null or a missing key leaves the default subnet, while an empty
    // array is present and is refused later by subnet_id_from_json.
    std::optional<std::vector<std::uint64_t>> subnet;
    std::optional<std::vector<RawRule>> subnet_policy;
    std::optional<std::string> identity_seed_hex;
};

// The order is part of the format: a key's index is both its case in read_raw and its position
// when the host sends an array. A new key belongs at the end, together with a new case.
constexpr std::array<std::string_view, 12> kConfigKeys = {
    "bind_addr",        "psk_hex",     "heartbeat_ms",  "session_timeout_ms",
    "num_shards",       "capability_gc_interval_ms",   "require_signed_capabilities",
    "subnet",           "subnet_policy", "identity_seed_hex", "reflex_override", "try_port_mapping"};
constexpr std::array<std::string_view, 1> kPolicyKeys = {"rules"};
constexpr std::array<std::string_view, 3> kRuleKeys = {"tag_prefix", "level", "values"};

// null leaves `out` absent; otherwise the value must read.
bool read_text_or_null(JsonValue v, std::optional<std::string>& out) {
    if (v.kind() == JsonKind::Null) return true;
    if (v.kind() != JsonKind::String) return false;
    out = std::string(v.text());
    return true;
}

bool read_uint(JsonValue v, std::uint64_t max, std::optional<std::uint64_t>& out) {
    if (v.kind() == JsonKind::Null) return true;
    out = json_uint(v, max);
    return out.has_value();
}

bool read_rule(JsonValue v, RawRule& rule) {
    // An array needs its first two values, so ["zone", 1] is a rule without mappings and ["zone"]
    // is refused. Null is not accepted for any of the three fields.
    const bool ok = read_record(v, kRuleKeys, 2, [&](std::size_t idx, JsonValue f) {
        switch (idx) {
            case 0:
                if (f.kind() != JsonKind::String) return false;
                rule.tag_prefix = std::string(f.text());
                return true;
            case 1:
                rule.level = json_uint(f, kU32);
                return rule.level.has_value();
            default:
                if (f.kind() != JsonKind::Object) return false;
                for (JsonValue m = f.first(); m.valid(); m = m.next()) {
                    // Only the 32-bit range is checked here. A mapping to 300 passes and later
                    // gives KIV_ERR_MESH_CREATE, whereas -1 is not an unsigned number and already
                    // gives KIV_ERR_INVALID.
                    const auto value = json_uint(m, kU32);
                    if (!value) return false;
                    rule.values.emplace_back(std::string(m.key()), *value);
                }
                return true;
        }
    });
    // The minimum of two values covers only the array form; an object can leave out any key.
    // subnet_policy_from_json dereferences both fields without a test and depends on this line.
    return ok && rule.tag_prefix && rule.level;
}

bool read_policy(JsonValue v, std::optional<std::vector<RawRule>>& out) {
    if (v.kind() == JsonKind::Null) return true;
    std::vector<RawRule> rules;
    // With a minimum of 0, both an empty object and an empty array read as a policy without rules,
    // which is present and not the same as null.
    const bool ok = read_record(v, kPolicyKeys, 0, [&](std::size_t, JsonValue f) {
        if (f.kind() != JsonKind::Array) return false;
        rules.reserve(f.size());
        for (JsonValue e = f.first(); e.valid(); e = e.next())
            if (!read_rule(e, rules.emplace_back())) return false;
        return true;
    });
    if (!ok) return false;
    out = std::move(rules);
    return true;
}

bool read_subnet(JsonValue v, std::optional<std::vector<std::uint64_t>>& out) {
    if (v.kind() == JsonKind::Null) return true;
    if (v.kind() != JsonKind::Array) return false;
    std::vector<std::uint64_t> levels;
    levels.reserve(v.size());
    for (JsonValue e = v.first(); e.valid(); e = e.next()) {
        const auto level = json_uint(e, kU32);
        if (!level) return false;
        levels.push_back(*level);
    }
    out = std::move(levels);
    return true;
}

std::optional<RawConfig> read_raw(std::string_view text) {
    auto doc = StrictDocument::parse(text);
    if (!doc) return std::nullopt;
    RawConfig raw;
    const bool ok = read_record(doc->root(), kConfigKeys, 2, [&](std::size_t idx, JsonValue v) {
        switch (idx) {
            case 0: return read_text_or_null(v, raw.bind_addr);
            case 1: return read_text_or_null(v, raw.psk_hex);
            case 2: return read_uint(v, kU64, raw.heartbeat_ms);
            case 3: return read_uint(v, kU64, raw.session_timeout_ms);
            case 4: return read_uint(v, kU16, raw.num_shards);
            case 5: return read_uint(v, kU64, raw.capability_gc_interval_ms);
            case 6:
                if (v.kind() == JsonKind::Null) return true;
                if (v.kind() != JsonKind::Bool) return false;
                raw.require_signed_capabilities = v.as_bool();
                return true;
            case 7: return read_subnet(v, raw.subnet);
            case 8: return read_policy(v, raw.subnet_policy);
            case 9: return read_text_or_null(v, raw.identity_seed_hex);
            case 10: return v.kind() == JsonKind::Null || v.kind() == JsonKind::String;  // read, not used
            // Unlike the key before it, this one does not accept null.
            default: return v.kind() == JsonKind::Bool;                                  // read, not used
        }
    });
    // Null reads without error for these two keys but leaves them absent, so it is refused here
    // like a missing key. convert dereferences both.
    if (!ok || !raw.bind_addr || !raw.psk_hex) return std::nullopt;
    return raw;
}

std::optional<identity::SubnetId> subnet_id_from_json(const std::vector<std::uint64_t>& list) {
    // The size limit also keeps the loop inside the fixed array below.
    if (list.empty() || list.size() > identity::SubnetId::kMaxLevels) return std::nullopt;
    std::array<std::uint8_t, identity::SubnetId::kMaxLevels> levels{};
    for (std::size_t i = 0; i < list.size(); ++i) {
        // This must precede the narrowing cast, which would turn 256 into 0.
        if (list[i] > 255) return std::nullopt;
        levels[i] = static_cast<std::uint8_t>(list[i]);
    }
    auto id = identity::SubnetId::from_levels(std::span<const std::uint8_t>(levels.data(), list.size()));
    if (!id) return std::nullopt;
    return *id;
}

std::shared_ptr<const identity::SubnetPolicy> subnet_policy_from_json(const std::vector<RawRule>& rules) {
    identity::SubnetPolicy policy;
    for (const RawRule& raw : rules) {
        // Levels run from 0 to 3. Null is returned only for a refusal: an empty rule list still
        // yields a real policy object, so convert can test the pointer alone.
        if (*raw.level > 3) return nullptr;
        identity::SubnetRule rule(*raw.tag_prefix, static_cast<std::uint8_t>(*raw.level));
        for (const auto& [remainder, value] : raw.values) {
            if (value == 0 || value > 255) return nullptr;
            rule = std::move(rule).try_map(remainder, static_cast<std::uint8_t>(value));
        }
        // Level and values were checked above: the policy's own checks cannot refuse the rule.
        policy = std::move(policy).add_rule(std::move(rule));
    }
    return std::make_shared<const identity::SubnetPolicy>(std::move(policy));
}

std::optional<Secret<32>> decode_key(std::string_view hex_text) {
    Secret<32> key;
    if (hex_text.size() != 64 || !hex::decode_into(hex_text, key.span())) return std::nullopt;
    return key;
}

std::expected<MeshNewSettings, std::int32_t> convert(const RawConfig& raw) {
    const auto bind = transport::SocketAddr::parse(*raw.bind_addr);
    if (!bind) return std::unexpected(KIV_ERR_MESH_CREATE);
    const auto psk = decode_key(*raw.psk_hex);
    if (!psk) return std::unexpected(KIV_ERR_MESH_CREATE);
    // Comparing an absent optional with 0 is false, so only an explicit zero is refused. The order
    // of checks matters too: with a bad address and a zero heartbeat, the address decides the
    // code.
    if (raw.heartbeat_ms == 0u || raw.session_timeout_ms == 0u) return std::unexpected(KIV_ERR_INVALID);

    MeshNewSettings out{mesh::MeshNodeConfig(*bind, *psk), std::nullopt};
    mesh::MeshNodeConfig& c = out.config;
    // Millisecond values up to 2^64 - 1 saturate: a wrapped duration would fire its timer at once.
    if (raw.heartbeat_ms) c.heartbeat_interval = mesh::from_millis(*raw.heartbeat_ms);
    if (raw.session_timeout_ms) c.session_timeout = mesh::from_millis(*raw.session_timeout_ms);
    if (raw.capability_gc_interval_ms) c.capability_gc_interval = mesh::from_millis(*raw.capability_gc_interval_ms);
    if (raw.require_signed_capabilities) c.require_signed_capabilities = *raw.require_signed_capabilities;
    // The cast cannot lose bits, because read_raw has limited the number to 65535.
    if (raw.num_shards) c.num_shards = static_cast<std::uint16_t>(*raw.num_shards);
    if (raw.subnet) {
        const auto id = subnet_id_from_json(*raw.subnet);
        if (!id) return std::unexpected(KIV_ERR_MESH_CREATE);
        c.subnet = *id;
    }
    if (raw.subnet_policy) {
        c.subnet_policy = subnet_policy_from_json(*raw.subnet_policy);
        if (!c.subnet_policy) return std::unexpected(KIV_ERR_MESH_CREATE);
    }
    if (raw.identity_seed_hex) {
        out.identity_seed = decode_key(*raw.identity_seed_hex);
        // Without this test a mistyped seed would look like an absent one, and create_handle would
        // silently give the node a random identity.
        if (!out.identity_seed) return std::unexpected(KIV_ERR_MESH_CREATE);
    }
    return out;
}

}  // namespace

std::expected<MeshNewSettings, std::int32_t> read_mesh_new_config(std::string_view text) noexcept {
    try {
        const auto raw = read_raw(text);
        if (!raw) return std::unexpected(KIV_ERR_INVALID);
        return convert(*raw);
    } catch (...) {
        // Memory ran out while reading: the text could not be taken.
        return std::unexpected(KIV_ERR_INVALID);
    }
}

}  // namespace kiv::ffi
