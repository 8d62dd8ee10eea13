// Creating an event bus, ingesting into it and flushing it.

// GCC 12 misreads Asio's coroutine-frame allocator once frames are inlined into each other and
// reports a new/delete mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <cstring>
#include <limits>
#include <vector>

#include "ffi/bus_config.hpp"
#include "ffi/bus_handle.hpp"
#include "kiv.h"
#include "util/bytes.hpp"
#include "util/pooled_bytes.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace {

using kiv::ffi::BusCall;

constexpr std::size_t kMaxSigned = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());

// A null or empty text leaves the builder untouched, so the bus gets the defaults of build(),
// including the no-op adapter. A failed step returns null without saying which one it was.
KivBusHandle* init(const char* config_json) {
    kiv::EventBusConfigBuilder builder;
    if (config_json != nullptr && config_json[0] != '\0') {
        const std::string_view text(config_json);
        if (!kiv::utf8::valid(text)) return nullptr;
        auto parsed = kiv::json::parse(text);
        if (!parsed) return nullptr;
        auto settings = kiv::ffi::read_bus_settings(*parsed);
        if (!settings) return nullptr;
        auto b = kiv::ffi::to_builder(*settings);
        if (!b) return nullptr;
        builder = std::move(*b);
    }
    auto config = builder.build();
    if (!config) return nullptr;
    // nothrow turns an allocation failure into null; the unique_ptr frees the handle if a later
    // step returns early or throws.
    std::unique_ptr<KivBusHandle> h(new (std::nothrow) KivBusHandle);
    if (!h) return nullptr;
    // A bus that fails to come up is torn down on a thread of its own, so kiv_init returns at once.
    auto host = kiv::host::BusHost::create("kiv-bus", std::move(*config), kiv::host::BusHost::Teardown::detach);
    if (!host) return nullptr;
    h->host = std::move(*host);
    kiv::ffi::keep_for_process(h.get());
    return h.release();
}

// Pointers are tested before BusCall gets the handle, and a closed bus is reported before the
// contents are judged, so bad text sent to a closed bus yields KIV_ERR_CLOSED. The text is checked
// for UTF-8 but not parsed as JSON here.
int32_t ingest_raw(KivBusHandle* h, const uint8_t* data, size_t len, KivIngestResult* out) {
    if (data == nullptr || kiv::ffi::bad_bus_ptr(h)) return KIV_ERR_NULL;
    BusCall call(h);
    if (!call.open()) return KIV_ERR_CLOSED;
    if (len > kMaxSigned) return KIV_ERR_INVALID;
    if (!kiv::utf8::valid(reinterpret_cast<const char*>(data), len)) return KIV_ERR_UTF8;
    try {
        // The event gets a copy of the bytes, so the caller may reuse its buffer once the call
        // returns.
        auto r = call.bus().ingest_raw(kiv::RawEvent::from(kiv::copy_pooled(data, len)));
        if (!r) return KIV_ERR_REJECTED;
        // Written only after acceptance; on an error out keeps what it held.
        if (out != nullptr) {
            out->shard_id = r->shard_id;
            out->timestamp = r->insertion_ts;
        }
        return KIV_OK;
    } catch (...) {
        return KIV_ERR_INTERNAL;
    }
}

}  // namespace

extern "C" {

KIV_API KivBusHandle* kiv_init(const char* config_json) {
    try {
        return init(config_json);
    } catch (...) {
        // An exception must not cross into a C caller, so it becomes null here and
        // KIV_ERR_INTERNAL in the ingest and flush calls.
        return nullptr;
    }
}

// Unlike the raw calls this one parses the text, so malformed JSON gives KIV_ERR_INVALID here,
// whereas the raw path hands it to the bus.
KIV_API int32_t kiv_ingest(KivBusHandle* h, const uint8_t* data, size_t len) {
    if (data == nullptr || kiv::ffi::bad_bus_ptr(h)) return KIV_ERR_NULL;
    BusCall call(h);
    if (!call.open()) return KIV_ERR_CLOSED;
    if (len > kMaxSigned) return KIV_ERR_INVALID;
    const std::string_view text(reinterpret_cast<const char*>(data), len);
    if (!kiv::utf8::valid(text)) return KIV_ERR_UTF8;
    try {
        auto value = kiv::json::parse(text);
        if (!value) return KIV_ERR_INVALID;
        return call.bus().ingest(*value) ? KIV_OK : KIV_ERR_REJECTED;
    } catch (...) {
        return KIV_ERR_INTERNAL;
    }
}

KIV_API int32_t kiv_ingest_raw(KivBusHandle* h, const uint8_t* data, size_t len) {
    return ingest_raw(h, data, len, nullptr);
}

KIV_API int32_t kiv_ingest_raw_ex(KivBusHandle* h, const uint8_t* data, size_t len, KivIngestResult* out) {
    return ingest_raw(h, data, len, out);
}

// Returns how many elements the bus accepted. The text must be a JSON array; an object gives
// KIV_ERR_INVALID before a single event is ingested.
KIV_API int32_t kiv_ingest_batch(KivBusHandle* h, const char* json_array) {
    if (json_array == nullptr || kiv::ffi::bad_bus_ptr(h)) return KIV_ERR_NULL;
    BusCall call(h);
    if (!call.open()) return KIV_ERR_CLOSED;
    const std::string_view text(json_array);
    if (!kiv::utf8::valid(text)) return KIV_ERR_UTF8;
    try {
        auto value = kiv::json::parse(text);
        if (!value || !value->is_array()) return KIV_ERR_INVALID;
        std::vector<kiv::json::Json> values;
        values.reserve(value->size());
        for (auto& v : *value) values.push_back(std::move(v));
        const std::size_t accepted = call.bus().ingest_batch(values);
        // The count shares an int32_t with the error codes, so above 2147483647 it cannot be
        // returned; the events are already ingested by then.
        if (accepted > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return KIV_ERR_OVERFLOW;
        return static_cast<int32_t>(accepted);
    } catch (...) {
        return KIV_ERR_INTERNAL;
    }
}

KIV_API int32_t kiv_ingest_raw_batch(KivBusHandle* h, const uint8_t* const* events, const size_t* lens,
                                     size_t count) {
    if (lens == nullptr || events == nullptr || kiv::ffi::bad_bus_ptr(h)) return KIV_ERR_NULL;
    // An empty batch returns 0 even on a closed bus, but the array pointers must still be
    // non-null.
    if (count == 0) return 0;
    BusCall call(h);
    if (!call.open()) return KIV_ERR_CLOSED;
    try {
        std::vector<kiv::RawEvent> batch;
        batch.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = events[i];
            const size_t n = lens[i];
            // Unusable entries are skipped and counted nowhere.
            if (p == nullptr || n > kMaxSigned || !kiv::utf8::valid(reinterpret_cast<const char*>(p), n)) continue;
            // Skipped entries leave no gap: with the second of three unusable, batch holds the
            // first and third, and the result does not tell which one was left out.
            batch.push_back(kiv::RawEvent::from(kiv::copy_pooled(p, n)));
        }
        const std::size_t accepted = call.bus().ingest_raw_batch(std::move(batch));
        if (accepted > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return KIV_ERR_OVERFLOW;
        return static_cast<int32_t>(accepted);
    } catch (...) {
        return KIV_ERR_INTERNAL;
    }
}

KIV_API int32_t kiv_flush(KivBusHandle* h) {
    if (kiv::ffi::bad_bus_ptr(h)) return KIV_ERR_NULL;
    BusCall call(h);
    if (!call.open()) return KIV_ERR_CLOSED;
    // Waiting on a runtime thread would block a thread the flush may need to finish, so the call
    // is refused.
    if (kiv::rt::in_runtime_thread()) return KIV_ERR_INTERNAL;
    try {
        auto r = call.runtime().block_on(call.bus().flush());
        return r ? KIV_OK : KIV_ERR_INTERNAL;
    } catch (...) {
        return KIV_ERR_INTERNAL;
    }
}

// Frees the contents, not the struct itself, which stays with the caller. count and the length
// fields decide what is freed, so they must reach this call unchanged; a pointer with length 0 is
// left alone.
KIV_API void kiv_free_poll_result(KivPollResult* result) {
    if (result == nullptr) return;
    if (result->events != nullptr && result->count != 0) {
        for (size_t i = 0; i < result->count; ++i) {
            KivPolledEvent& e = result->events[i];
            if (e.id != nullptr && e.id_len != 0) std::free(e.id);
            if (e.raw != nullptr && e.raw_len != 0) std::free(e.raw);
        }
        std::free(result->events);
    }
    std::free(result->next_cursor);
    // Cleared so that a second call on the same struct finds nothing to free.
    result->events = nullptr;
    result->count = 0;
    result->next_cursor = nullptr;
    result->has_more = 0;
}

}  // extern "C"
