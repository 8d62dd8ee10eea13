/*
 * Builds the JSON text for a poll in two steps of decreasing ambition: a response assembled from
 * the stored events, and a fallback that carries no events. The response passes a failed dump on
 * as nullopt and lets exceptions out, while the fallback turns either into a constant text.
 */
#include "ffi/poll_text.hpp"

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace kiv::ffi {

using json::Json;

std::optional<std::string> render_poll_response(const std::vector<StoredEvent>& events, bool has_more,
                                                const std::optional<std::string>& next_id) {
    Json rendered = Json::array();
    std::size_t parse_errors = 0;
    for (const auto& e : events) {
        const std::string_view raw = e.raw.view();
        if (auto v = json::parse(raw)) {
            rendered.push_back(std::move(*v));
            continue;
        }
        // Not JSON, or nested too deep to render: the text itself, when it is text at all.
        ++parse_errors;
        // A payload that fails here still counts as a parse error but adds no entry: one JSON, one
        // plain text and one binary event give count 2 and parse_errors 2.
        if (utf8::valid(raw)) rendered.push_back(std::string(raw));
    }
    Json out = Json::object();
    // The size has to be read before the next line moves the array away.
    out["count"] = rendered.size();
    out["events"] = std::move(rendered);
    out["has_more"] = has_more;
    out["next_id"] = next_id ? Json(*next_id) : Json(nullptr);
    out["parse_errors"] = parse_errors;
    auto text = json::dump_compact(out);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string render_poll_fallback(std::size_t events_dropped, const std::optional<std::string>& request_cursor) {
    try {
        Json out = Json::object();
        out["buffer_too_small"] = true;
        out["count"] = 0;
        out["events"] = Json::array();
        out["events_dropped"] = events_dropped;
        out["has_more"] = true;
        out["next_id"] = request_cursor ? Json(*request_cursor) : Json(nullptr);
        out["parse_errors"] = 0;
        if (auto text = json::dump_compact(out)) return std::move(*text);
    } catch (...) {
    }
    return std::string(kFixedFallback);
}

}  // namespace kiv::ffi
