// Polling, statistics, shard count and shutdown of an event bus.
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "consumer/poll.hpp"
#include "ffi/bus_handle.hpp"
#include "ffi/poll_text.hpp"
#include "kiv.h"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace {

using kiv::ffi::BusCall;

// Serves the host's polls, either as JSON text in the caller's buffer or as allocated C arrays,
// along with counters, the shard count and shutdown. Polls and counter reads check their pointers,
// then hold a BusCall that must report open before the bus is touched; shutdown goes to the
// handle's host directly. Both polls block on the bus's runtime, so they first refuse a thread
// that belongs to a runtime. Polls and shutdown run inside wrappers that turn exceptions into
// KIV_ERR_INTERNAL.
constexpr std::size_t kPollMinCap = 256;
// Used by the JSON poll when the request is NULL, is not an object, or has no limit or a null one.
constexpr std::size_t kDefaultPollLimit = 100;
// Five seconds: the time limit handed to the host's shutdown.
constexpr std::uint64_t kWaitNs = 5'000'000'000ull;
// Stands in for the address of an empty id or payload: non-NULL, owning nothing.
std::uint8_t empty_bytes[1];

// One poll over every shard, no filter, ordering "none", run to completion on the bus's runtime.
kiv::consumer::PollResult poll_bus(const BusCall& call, std::size_t limit, std::optional<std::string> cursor) {
    kiv::consumer::ConsumeRequest request;
    request.limit = limit;
    request.cursor = std::move(cursor);
    return call.runtime().block_on(call.bus().poll(std::move(request)));
}

// Reads the poll request; false for a value of the wrong type.
bool read_poll_request(const kiv::json::Json& req, std::size_t& limit, std::optional<std::string>& cursor) {
    // Valid JSON of another shape, such as 5 or [], is accepted and leaves both defaults in place.
    if (!req.is_object()) return true;
    if (auto it = req.find("limit"); it != req.end() && !it->is_null()) {
        // Zero and positive integers pass; -1 or 2.5 makes the whole request invalid.
        if (!it->is_number_unsigned()) return false;
        const auto n = it->get<std::uint64_t>();
        // Saturates where size_t is narrower than 64 bits: with 32 bits, 5000000000 becomes
        // 4294967295 instead of wrapping to a small limit.
        limit = n > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                            : static_cast<std::size_t>(n);
    }
    if (auto it = req.find("cursor"); it != req.end() && !it->is_null()) {
        if (!it->is_string()) return false;
        cursor = it->get<std::string>();
    }
    return true;
}

int32_t poll(KivBusHandle* h, const char* request, char* buf, size_t cap) {
    if (buf == nullptr || kiv::ffi::bad_bus_ptr(h)) return KIV_ERR_NULL;
    BusCall call(h);
    if (!call.open()) return KIV_ERR_CLOSED;
    std::size_t limit = kDefaultPollLimit;
    std::optional<std::string> cursor;
    if (request != nullptr) {
        const std::string_view text(request);
        if (!kiv::utf8::valid(text)) return KIV_ERR_UTF8;
        auto req = kiv::json::parse(text);
        if (!req || !read_poll_request(*req, limit, cursor)) return KIV_ERR_INVALID;
    }
    // Tested after the request, so a malformed request is reported even with a small buffer, and
    // before the poll, so no work is done for a buffer that is refused anyway.
    if (cap < kPollMinCap) return KIV_ERR_BUFFER_TOO_SMALL;
    if (kiv::rt::in_runtime_thread()) return KIV_ERR_POLL;

    // The cursor is copied, not moved, because the fallback below still needs it.
    auto polled = poll_bus(call, limit, cursor);
    if (!polled) return KIV_ERR_POLL;
    auto text = kiv::ffi::render_poll_response(polled->events, polled->has_more, polled->next_id);
    if (!text) return KIV_ERR_INTERNAL;
    // Strictly smaller, to leave room for the terminator: a cap of 256 takes at most 255 bytes of
    // text. The returned length leaves the terminator out.
    if (text->size() < cap) {
        std::memcpy(buf, text->data(), text->size());
        buf[text->size()] = '\0';
        // Written, but a length this large cannot be the result.
        if (text->size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return KIV_ERR_OVERFLOW;
        return static_cast<int32_t>(text->size());
    }
    // Too big: hand back the request's own cursor so nothing is skipped.
    const std::string fallback = kiv::ffi::render_poll_fallback(polled->events.size(), cursor);
    // Copies the terminator along with the text. A fallback that does not fit either, for example
    // with a very long cursor, leaves the buffer untouched; the return code is the same in both
    // cases.
    if (fallback.size() < cap) std::memcpy(buf, fallback.c_str(), fallback.size() + 1);
    return KIV_ERR_BUFFER_TOO_SMALL;
}

// The lengths decide ownership: an entry of length 0 may point at empty_bytes, which must never
// reach free. Zeroed entries are skipped too, so a partly filled array can be passed with its full
// count.
void free_events_array(KivPolledEvent* events, std::size_t count) noexcept {
    if (events == nullptr || count == 0) return;
    for (std::size_t i = 0; i < count; ++i) {
        if (events[i].id != nullptr && events[i].id_len != 0) std::free(events[i].id);
        if (events[i].raw != nullptr && events[i].raw_len != 0) std::free(events[i].raw);
    }
    std::free(events);
}

// A copy for the host; an empty input gets the non-owning stand-in.
bool copy_out(std::string_view bytes, uint8_t*& ptr, size_t& len) noexcept {
    len = bytes.size();
    if (bytes.empty()) {
        ptr = empty_bytes;
        return true;
    }
    ptr = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (ptr == nullptr) {
        // A failed copy leaves a NULL pointer with length 0, which free_events_array skips.
        len = 0;
        return false;
    }
    std::memcpy(ptr, bytes.data(), bytes.size());
    return true;
}

// True when limit * 48 (the size of a KivPolledEvent on 64-bit targets) is above INT64_MAX,
// computed without overflowing, so the array's byte size always fits a signed 64-bit value.
bool limit_overflows(std::size_t limit) noexcept {
    constexpr std::uint64_t kEventBytes = 48;
    std::uint64_t bytes = 0;
    // The second test sees only a product that did not wrap. The largest limit let through is
    // 192153584101141162, whose 9223372036854775776 bytes lie just under the signed maximum; one
    // more is refused although it still fits in 64 unsigned bits.
    return __builtin_mul_overflow(static_cast<std::uint64_t>(limit), kEventBytes, &bytes) ||
           bytes > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max());
}

int32_t poll_ex(KivBusHandle* h, size_t limit, const char* cursor, KivPollResult* out) {
    if (kiv::ffi::bad_bus_ptr(h) || out == nullptr) return KIV_ERR_NULL;
    // Needs only the argument, so it comes before the handle is entered.
    if (limit_overflows(limit)) return KIV_ERR_OVERFLOW;
    BusCall call(h);
    if (!call.open()) return KIV_ERR_CLOSED;
    std::optional<std::string> from;
    // An empty cursor, or one that is not valid UTF-8, counts as no cursor here, whereas the JSON
    // poll answers KIV_ERR_UTF8 to a request with bad encoding.
    if (cursor != nullptr && cursor[0] != '\0' && kiv::utf8::valid(std::string_view(cursor))) from = cursor;
    if (kiv::rt::in_runtime_thread()) return KIV_ERR_POLL;

    auto polled = poll_bus(call, limit, std::move(from));
    if (!polled) return KIV_ERR_POLL;
    const auto& evs = polled->events;
    KivPolledEvent* events = nullptr;
    if (!evs.empty()) {
        // Zeroed memory is required: if a copy fails at entry i, the entries after it must read as
        // NULL for the cleanup to skip them. With no events this is not reached and the host gets
        // a NULL array with count 0.
        events = static_cast<KivPolledEvent*>(std::calloc(evs.size(), sizeof(KivPolledEvent)));
        if (events == nullptr) return KIV_ERR_INTERNAL;
        for (std::size_t i = 0; i < evs.size(); ++i) {
            KivPolledEvent& e = events[i];
            e.insertion_ts = evs[i].insertion_ts;
            e.shard_id = evs[i].shard_id;
            if (!copy_out(evs[i].id, e.id, e.id_len) || !copy_out(evs[i].raw.view(), e.raw, e.raw_len)) {
                free_events_array(events, evs.size());
                return KIV_ERR_INTERNAL;
            }
        }
    }
    char* next = nullptr;
    if (polled->next_id) {
        // The cursor goes out as a NUL-terminated string, so an embedded NUL would cut it short
        // and resume the host at another place.
        if (polled->next_id->find('\0') != std::string::npos) {
            free_events_array(events, evs.size());
            return KIV_ERR_CURSOR;
        }
        next = kiv::ffi::dup_text(*polled->next_id);
        if (next == nullptr) {
            free_events_array(events, evs.size());
            return KIV_ERR_INTERNAL;
        }
    }
    // The result is filled in only after every allocation has succeeded. On any error the host's
    // struct is untouched and it has nothing to free. A NULL next_cursor means the poll gave none.
    out->events = events;
    out->count = evs.size();
    out->next_cursor = next;
    out->has_more = polled->has_more ? 1 : 0;
    return KIV_OK;
}

int32_t shutdown(KivBusHandle* h) {
    if (kiv::ffi::bad_bus_ptr(h)) return KIV_ERR_NULL;
    // The shutdown blocks on the bus's runtime, which a library thread must never do.
    if (kiv::rt::in_runtime_thread()) return KIV_ERR_INTERNAL;
    using Stop = kiv::host::BusHost::Stop;
    // The outcome decides whether the runtime is stopped as well: it is after a shutdown that ran
    // to its end, well or badly, and is left alone in the other cases.
    switch (h->host->shutdown(std::chrono::nanoseconds(kWaitNs)).outcome) {
        case Stop::done:
            h->host->stop_runtime();
            return KIV_OK;
        case Stop::failed:
        case Stop::panic:
            h->host->stop_runtime();
            return KIV_ERR_INTERNAL;
        // Neither outcome stops the runtime here, and the host sees success, so repeating a
        // finished shutdown is harmless to it.
        case Stop::already_done:
        case Stop::poisoned: return KIV_OK;
        case Stop::busy:
        case Stop::timed_out:
        case Stop::interrupted: return KIV_ERR_INTERNAL;  // no interrupt check here: never
    }
    // Reached only by a value outside the listed outcomes. The switch has no default, which lets
    // the compiler warn when an outcome is added.
    return KIV_ERR_INTERNAL;
}

}  // namespace

extern "C" {

KIV_API int32_t kiv_poll(KivBusHandle* h, const char* request, char* buf, size_t cap) {
    try {
        return poll(h, request, buf, cap);
    } catch (...) {
        return KIV_ERR_INTERNAL;
    }
}

KIV_API int32_t kiv_poll_ex(KivBusHandle* h, size_t limit, const char* cursor, KivPollResult* out) {
    try {
        return poll_ex(h, limit, cursor, out);
    } catch (...) {
        return KIV_ERR_INTERNAL;
    }
}

KIV_API int32_t kiv_stats(KivBusHandle* h, char* buf, size_t cap) {
    if (buf == nullptr || kiv::ffi::bad_bus_ptr(h)) return KIV_ERR_NULL;
    BusCall call(h);
    if (!call.open()) return KIV_ERR_CLOSED;
    const kiv::EventBus& bus = call.bus();
    const auto shards = bus.shard_totals();
    const auto& c = bus.counters();
    // Keys in ascending order, as a JSON writer with sorted keys would put them.
    char text[320];
    // Writes at most the size of the array but reports the full length, which is how truncation is
    // noticed. The fixed text takes 137 characters, so six values of 20 digits make 257, within
    // the 320 available.
    const auto r = fmt::format_to_n(
        text, sizeof text,
        "{{\"batches_dispatched\":{},\"events_dropped\":{},\"events_ingested\":{},\"shard_batches_dispatched\":{},"
        "\"shard_events_dropped\":{},\"shard_events_ingested\":{}}}",
        c.batches_dispatched.load(std::memory_order_relaxed), c.events_dropped.load(std::memory_order_relaxed),
        c.events_ingested.load(std::memory_order_relaxed), shards.batches_dispatched, shards.events_dropped,
        shards.events_ingested);
    if (r.size >= sizeof text) return KIV_ERR_INTERNAL;
    // Refuses an equal size too, since the terminator needs one more byte: 200 characters need a
    // cap of 201.
    if (r.size >= cap) return KIV_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buf, text, r.size);
    buf[r.size] = '\0';
    return static_cast<int32_t>(r.size);
}

KIV_API int32_t kiv_stats_ex(KivBusHandle* h, KivStats* out) {
    if (out == nullptr || kiv::ffi::bad_bus_ptr(h)) return KIV_ERR_NULL;
    BusCall call(h);
    if (!call.open()) return KIV_ERR_CLOSED;
    const auto& c = call.bus().counters();
    // Each load is atomic by itself, but the three are not one snapshot: events counted between
    // the loads can show in one field and not in another.
    out->events_ingested = c.events_ingested.load(std::memory_order_relaxed);
    out->events_dropped = c.events_dropped.load(std::memory_order_relaxed);
    out->batches_dispatched = c.batches_dispatched.load(std::memory_order_relaxed);
    return KIV_OK;
}

KIV_API uint16_t kiv_num_shards(KivBusHandle* h) {
    // The return type has no room for an error code, so 0 stands for a bad pointer as well as for
    // a closed handle.
    if (kiv::ffi::bad_bus_ptr(h)) return 0;
    BusCall call(h);
    if (!call.open()) return 0;
    return call.bus().num_shards();
}

KIV_API int32_t kiv_shutdown(KivBusHandle* h) {
    try {
        return shutdown(h);
    } catch (...) {
        return KIV_ERR_INTERNAL;
    }
}

}  // extern "C"
