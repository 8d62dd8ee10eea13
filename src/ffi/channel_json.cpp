/*
 * Turns the hosts' JSON texts for channels into configuration values, and turns publish results
 * and errors back into JSON or a C code. Both readers take the same path: parse the text strictly,
 * walk the record once into locals, and only then judge the words. That order makes a shape, type
 * or range fault give KIV_ERR_INVALID even when a word is also unknown. The readers turn
 * exceptions into that same code, while the report writer lets them reach its caller. Nothing is
 * kept between calls.
 */
#include "ffi/channel_json.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "ffi/capability_json.hpp"
#include "ffi/json_record.hpp"
#include "kiv.h"
#include "mesh/visibility.hpp"
#include "util/utf8.hpp"

namespace kiv::ffi {
namespace {

// The position of a key is its meaning: it is the idx that read_channel_config switches on and the
// place of the value in the array form. Reordering or inserting a key changes both.
constexpr std::array<std::string_view, 8> kChannelKeys = {"name",     "visibility",   "reliable",    "require_token",
                                                          "priority", "max_rate_pps", "publish_caps", "subscribe_caps"};
// Tied by position to the switch in read_publish_config, as above.
constexpr std::array<std::string_view, 3> kPublishKeys = {"reliability", "on_failure", "max_inflight"};

// Compared byte for byte, the trailing space included, so it must stay in step with the text of
// the error message.
constexpr std::string_view kRejected = "membership request rejected: ";

bool read_text(JsonValue v, std::optional<std::string>& out) {
    if (v.kind() != JsonKind::String) return false;
    out = std::string(v.text());
    return true;
}

bool read_flag(JsonValue v, bool& out) {
    if (v.kind() != JsonKind::Bool) return false;
    out = v.as_bool();
    return true;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Walks whole scalars rather than bytes, because white space such as U+00A0 takes several bytes in
// UTF-8. Inner white space stays: for " a b " begin becomes 1 and end 4, which gives "a b". A text
// of white space alone gives an empty view. The result points into s and owns nothing.
std::string_view trim_white_space(std::string_view s) noexcept {
    std::size_t begin = 0, end = 0;  // [begin, end) spans the first to the last other character
    bool seen = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        const char32_t c = utf8::scalar_at(s, i, &len);
        // A step of zero would leave i in place and the loop would never end.
        if (len == 0) len = 1;
        if (!is_white_space(c)) {
            if (!seen) begin = i;
            seen = true;
            end = i + len;
        }
        i += len;
    }
    return seen ? s.substr(begin, end - begin) : std::string_view{};
}

}  // namespace

std::expected<mesh::ChannelConfig, std::int32_t> read_channel_config(std::string_view text) noexcept {
    try {
        auto doc = capability::StrictDocument::parse(text, kCapabilityJsonDepth);
        if (!doc) return std::unexpected(KIV_ERR_INVALID);
        const JsonValue root = doc->root();
        // An object may leave keys out, but an array has no keys to tell which value is missing,
        // so it must bring all eight, with null for the absent ones.
        if (root.kind() == JsonKind::Array && root.size() != kChannelKeys.size()) return std::unexpected(KIV_ERR_INVALID);

        // These initial values are what an absent or null key ends up with, since the callback
        // accepts a null without touching them.
        std::optional<std::string> name, visibility;
        bool reliable = false, require_token = false;
        std::uint8_t priority = 0;
        std::optional<std::uint32_t> max_rate;
        std::optional<capability::CapabilityFilter> publish_caps, subscribe_caps;
        const bool ok = read_record(root, kChannelKeys, kChannelKeys.size(), [&](std::size_t idx, JsonValue v) {
            if (v.kind() == JsonKind::Null) return idx != 0;  // a null name is no name
            switch (idx) {
                case 0: return read_text(v, name);
                case 1: return read_text(v, visibility);
                case 2: return read_flag(v, reliable);
                case 3: return read_flag(v, require_token);
                case 4: {
                    // The bound is the largest value the field can hold, so the cast loses
                    // nothing: 255 is taken, 256 is refused.
                    const auto p = json_uint(v, 0xFF);
                    if (p) priority = static_cast<std::uint8_t>(*p);
                    return p.has_value();
                }
                case 5: {
                    const auto r = json_uint(v, 0xFFFF'FFFFu);
                    if (r) max_rate = static_cast<std::uint32_t>(*r);
                    return r.has_value();
                }
                default: {
                    // Only indexes 6 and 7 get here. The filter is created in place before it is
                    // read; if reading fails it may be half filled, but the whole result is then
                    // refused.
                    auto& slot = idx == 6 ? publish_caps : subscribe_caps;
                    return read_capability_filter_value(v, slot.emplace());
                }
            }
        });
        // The record may be well formed and still lack a name, which the callback cannot notice
        // because it runs per value.
        if (!ok || !name) return std::unexpected(KIV_ERR_INVALID);

        // From here on the shape is known to be good and the faults concern content, hence the
        // other code. The name is judged before the visibility word.
        auto channel = mesh::ChannelName::create(*name);
        if (!channel) return std::unexpected(KIV_ERR_CHANNEL);
        mesh::ChannelConfig config(mesh::ChannelId(std::move(*channel)));
        // Without a visibility word the config keeps the value it was constructed with.
        if (visibility) {
            const auto v = mesh::parse_visibility(*visibility);
            if (!v) return std::unexpected(KIV_ERR_CHANNEL);
            config.visibility = *v;
        }
        config.reliable = reliable;
        config.require_token = require_token;
        config.priority = priority;
        config.max_rate_pps = max_rate;
        config.publish_caps = std::move(publish_caps);
        config.subscribe_caps = std::move(subscribe_caps);
        return config;
    } catch (...) {
        // The function is noexcept, so an exception leaving it would end the process; a failed
        // allocation is therefore reported as an invalid text too.
        return std::unexpected(KIV_ERR_INVALID);
    }
}

std::expected<mesh::PublishConfig, std::int32_t> read_publish_config(std::string_view text) noexcept {
    try {
        auto doc = capability::StrictDocument::parse(text, kCapabilityJsonDepth);
        if (!doc) return std::unexpected(KIV_ERR_INVALID);
        const JsonValue root = doc->root();
        if (root.kind() == JsonKind::Array && root.size() != kPublishKeys.size()) return std::unexpected(KIV_ERR_INVALID);

        std::optional<std::string> reliability, on_failure;
        mesh::PublishConfig config;
        const bool ok = read_record(root, kPublishKeys, kPublishKeys.size(), [&](std::size_t idx, JsonValue v) {
            if (v.kind() == JsonKind::Null) return true;
            switch (idx) {
                case 0: return read_text(v, reliability);
                case 1: return read_text(v, on_failure);
                default: {
                    const auto n = json_uint(v, 0xFFFF'FFFFu);
                    // Stored directly because a number needs no later judgement, whereas the two
                    // words wait until the whole record has been read.
                    if (n) config.max_inflight = static_cast<std::size_t>(*n);
                    return n.has_value();
                }
            }
        });
        if (!ok) return std::unexpected(KIV_ERR_INVALID);
        if (reliability) {
            // "fire_and_forget" is accepted but assigns nothing, so it gives the same result as
            // leaving the key out. "best_effort" below works the same way.
            if (*reliability == "reliable") {
                config.reliability = mesh::PublishReliability::Reliable;
            } else if (*reliability != "fire_and_forget") {
                return std::unexpected(KIV_ERR_CHANNEL);
            }
        }
        if (on_failure) {
            if (*on_failure == "fail_fast") {
                config.on_failure = mesh::OnFailure::FailFast;
            } else if (*on_failure == "collect") {
                config.on_failure = mesh::OnFailure::Collect;
            } else if (*on_failure != "best_effort") {
                return std::unexpected(KIV_ERR_CHANNEL);
            }
        }
        return config;
    } catch (...) {
        return std::unexpected(KIV_ERR_INVALID);
    }
}

std::int32_t adapter_err_to_channel_code(const AdapterError& error) noexcept {
    if (error.kind() != AdapterError::Kind::Connection) return KIV_ERR_CHANNEL;
    const std::string_view text = error.message();
    // The prefix is 29 bytes long, so a message of 28 bytes or fewer cannot carry it. Past this
    // line the substr below starts within the text or at its end.
    if (text.size() <= kRejected.size() - 1 || !text.starts_with(kRejected)) return KIV_ERR_CHANNEL;
    // The whole remainder must match, case included: "Some(Unauthorized)" followed by a newline
    // still counts, but any further word makes it KIV_ERR_CHANNEL.
    return trim_white_space(text.substr(kRejected.size())) == "Some(Unauthorized)" ? KIV_ERR_UNAUTHORIZED
                                                                                  : KIV_ERR_CHANNEL;
}

std::string to_publish_report_json(const mesh::PublishReport& report) {
    // Created as an array explicitly, so that a report without errors prints [] and not null. The
    // ordered type prints keys in the order they are assigned, which makes the order of the
    // statements below part of the output format.
    nlohmann::ordered_json errors = nlohmann::ordered_json::array();
    for (const auto& [node, error] : report.errors) {
        nlohmann::ordered_json e;
        e["node_id"] = node;
        e["message"] = error.display();
        errors.push_back(std::move(e));
    }
    nlohmann::ordered_json out;
    out["attempted"] = static_cast<std::uint32_t>(report.attempted);
    out["delivered"] = static_cast<std::uint32_t>(report.delivered);
    out["errors"] = std::move(errors);
    return out.dump();
}

}  // namespace kiv::ffi
