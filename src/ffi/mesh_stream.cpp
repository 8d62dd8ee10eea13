// Streams through the C interface: opening a stream handle, the three sends, releasing the
// handle, a stream's counters as JSON, and taking received events out of an inbound shard.
#include <fmt/format.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi/mesh_handle.hpp"
#include "ffi/mesh_runtime.hpp"
#include "ffi/stream_config.hpp"
#include "kiv.h"
#include "mesh/node.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace {

using kiv::ffi::with_mesh;
using kiv::mesh::MeshNode;
using kiv::mesh::StreamError;

// Turns the host's C calls into operations on the node behind a mesh handle and maps each outcome
// to a KIV code. The entries check their pointers first, count themselves on the handle through
// with_mesh, and only then reach the node. The three sends share one path and differ only in the
// retry count; payloads are copied into library buffers before the send starts. A stream handle
// takes its own host reference to the node when it is opened and gives it back when it is
// released, so the node outlives a mesh handle that goes first.
constexpr std::uint64_t kBlockingRetries = 4096;

// Only backpressure and a missing connection have codes of their own; a kind added to StreamError
// later lands in the transport code until it gets a case here.
int32_t stream_code(const StreamError& e) noexcept {
    switch (e.kind()) {
        case StreamError::Kind::Backpressure: return KIV_ERR_WOULD_BLOCK;
        case StreamError::Kind::NotConnected: return KIV_ERR_NOT_CONNECTED;
        default: return KIV_ERR_TRANSPORT;
    }
}

// The host's payloads copied into library buffers; none when an entry has a NULL pointer with a
// nonzero length or a length above the signed 64-bit maximum (then nothing is copied at all).
std::optional<std::vector<kiv::Bytes>> collect_payloads(const uint8_t* const* payloads, const size_t* lens,
                                                         size_t count) {
    // A separate first pass, so a bad last entry is found before any earlier one is allocated.
    // Lengths {4, 0} with pointers {p, NULL} pass and give a 4-byte buffer and an empty one;
    // lengths {4, 3} with the same pointers give none. With a count of 0 neither array is read, so
    // both may be NULL.
    for (size_t i = 0; i < count; ++i)
        if ((payloads[i] == nullptr && lens[i] != 0) ||
            lens[i] > static_cast<size_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
    std::vector<kiv::Bytes> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i)
        out.push_back(lens[i] == 0 ? kiv::Bytes() : kiv::Bytes::copy_from(payloads[i], lens[i]));
    return out;
}

// One send (no retry count) or a retrying one, holding its own node reference.
kiv::rt::Task<kiv::mesh::StreamResult<>> send_events(std::shared_ptr<MeshNode> node,
                                                    kiv::mesh::StreamHandle descriptor, std::vector<kiv::Bytes> list,
                                                    std::optional<std::uint64_t> retries) {
    // The parameters are taken by value so that the coroutine frame owns them across every
    // suspension. An absent count selects the single send; a count of 0 is present and still goes
    // through send_with_retry.
    if (!retries) co_return co_await node->send_on_stream(descriptor, std::move(list));
    co_return co_await node->send_with_retry(descriptor, std::move(list), *retries);
}

// The common path of the three sends; `retries` none: a single attempt.
int32_t send(KivStreamHandle* stream, const uint8_t* const* payloads, const size_t* lens, size_t count,
             KivMeshHandle* mesh, std::optional<std::uint64_t> retries) noexcept {
    // The two arrays may be NULL only when there is nothing to send.
    if (stream == nullptr || mesh == nullptr || (count > 0 && (payloads == nullptr || lens == nullptr)))
        return KIV_ERR_NULL;
    // Counted on the stream before the mesh and held until this function returns, because the work
    // below reads the stream's node and descriptor.
    kiv::ffi::FlagCall stream_call(stream->in_flight, stream->freed);
    if (!stream_call.live()) return KIV_ERR_CLOSED;
    // A failure to copy the payloads (memory) is reported as a transport failure.
    return with_mesh<int32_t>(mesh, KIV_ERR_CLOSED, KIV_ERR_TRANSPORT, [&] {
        // Compares the node objects, not the handles, and does so before any payload is copied.
        if (stream->node->object() != mesh->mesh()) return KIV_ERR_WRONG_NODE;
        auto events = collect_payloads(payloads, lens, count);
        if (!events) return KIV_ERR_NULL;
        // Blocks the host thread until the send is finished. An exception from the operation is
        // caught by with_mesh and becomes KIV_ERR_TRANSPORT.
        const auto result = kiv::ffi::run_on_caller(
            send_events(stream->node->object(), stream->descriptor, std::move(*events), retries));
        return result ? KIV_OK : stream_code(result.error());
    });
}

// Writes `text` as a JSON string (ids are digits and a colon, but nothing is assumed).
void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// Builds an array with one object per event, in the order given; no events give []. An event with
// id 1:2, an empty payload, timestamp 5 and shard 0 becomes
// [{"id":"1:2","payload_b64":"","insertion_ts":5,"shard_id":0}].
std::string events_json(const std::vector<kiv::StoredEvent>& events) {
    std::string out;
    out.reserve(128);
    out.push_back('[');
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        if (i > 0) out.push_back(',');
        out.append("{\"id\":");
        append_json_string(out, e.id);
        out.append(",\"payload_b64\":\"");
        // Base64 output holds no quote or backslash, so it needs no escaping. The quote opened
        // before it is closed by the format string that follows.
        out.append(kiv::base64::encode(e.raw.span()));
        fmt::format_to(std::back_inserter(out), "\",\"insertion_ts\":{},\"shard_id\":{}}}", e.insertion_ts,
                       e.shard_id);
    }
    out.push_back(']');
    return out;
}

}  // namespace

extern "C" {

KIV_API int32_t kiv_mesh_open_stream(KivMeshHandle* mesh, uint64_t peer_node_id, uint64_t stream_id,
                                     const char* config_json, KivStreamHandle** out) {
    if (mesh == nullptr || out == nullptr) return KIV_ERR_NULL;
    return with_mesh<int32_t>(mesh, KIV_ERR_CLOSED, KIV_ERR_TRANSPORT, [&] {
        // A NULL configuration text leaves the default-constructed settings in force.
        kiv::mesh::StreamConfig config;
        if (config_json != nullptr) {
            const std::string_view text(config_json);
            // Checked before parsing, so bad encoding gets its own code instead of a configuration
            // error.
            if (!kiv::utf8::valid(text)) return KIV_ERR_UTF8;
            auto read = kiv::ffi::read_stream_open_config(text);
            if (!read) return read.error();
            config = *read;
        }
        auto descriptor = mesh->mesh()->open_stream(peer_node_id, stream_id, config);
        if (!descriptor)
            return descriptor.error().kind() == kiv::AdapterError::Kind::Connection ? KIV_ERR_CONNECTION
                                                                                      : KIV_ERR_TRANSPORT;
        // Allocated before the node reference is taken: if memory runs out here, the exception
        // leaves no reference behind. The unique_ptr owns the record until the pointer is handed
        // to the host, and the host's out pointer is written only on success.
        auto handle = std::make_unique<KivStreamHandle>();
        handle->descriptor = *descriptor;
        handle->node = mesh->node->acquire();
        kiv::ffi::keep_for_process(handle.get());
        *out = handle.release();
        return KIV_OK;
    });
}

KIV_API int32_t kiv_mesh_send(KivStreamHandle* stream, const uint8_t* const* payloads, const size_t* lens,
                              size_t count, KivMeshHandle* mesh) {
    return send(stream, payloads, lens, count, mesh, std::nullopt);
}

KIV_API int32_t kiv_mesh_send_with_retry(KivStreamHandle* stream, const uint8_t* const* payloads, const size_t* lens,
                                         size_t count, uint32_t max_retries, KivMeshHandle* mesh) {
    // A max_retries of 0 stays a present value, so this never turns into the single attempt of
    // kiv_mesh_send.
    return send(stream, payloads, lens, count, mesh, std::uint64_t{max_retries});
}

KIV_API int32_t kiv_mesh_send_blocking(KivStreamHandle* stream, const uint8_t* const* payloads, const size_t* lens,
                                       size_t count, KivMeshHandle* mesh) {
    // Blocking means a large but finite retry count, not an endless wait.
    return send(stream, payloads, lens, count, mesh, kBlockingRetries);
}

KIV_API void kiv_mesh_stream_free(KivStreamHandle* stream) {
    // Sends still running after 5 s keep the node reference: leaked rather than pulled away.
    if (stream == nullptr || !kiv::ffi::release_once(stream->freed, stream->in_flight)) return;
    // Gives back the reference taken at open; if it is the last one, the node is released on this
    // thread. The record itself is not deleted, so a later send on the same pointer can still read
    // its flag and get KIV_ERR_CLOSED.
    stream->node->release();
}

KIV_API int32_t kiv_mesh_stream_stats(KivMeshHandle* mesh, uint64_t peer_node_id, uint64_t stream_id, char** out,
                                      size_t* out_len) {
    if (mesh == nullptr || out == nullptr || out_len == nullptr) return KIV_ERR_NULL;
    return with_mesh<int32_t>(mesh, KIV_ERR_CLOSED, KIV_ERR_INTERNAL, [&] {
        const auto stats = mesh->mesh()->stream_stats(peer_node_id, stream_id);
        // No statistics for this peer and stream is not an error: the host receives the JSON text
        // null.
        if (!stats) return kiv::ffi::write_string_out("null", out, out_len);
        std::string text;
        text.reserve(128);
        // The placeholders are filled by position, so the arguments must stay in the order of the
        // keys; swapping two would still compile and mislabel the values.
        fmt::format_to(std::back_inserter(text),
                       "{{\"tx_seq\":{},\"rx_seq\":{},\"inbound_pending\":{},\"last_activity_ns\":{},\"active\":{},"
                       "\"backpressure_events\":{},\"tx_credit_remaining\":{},\"tx_window\":{},"
                       "\"credit_grants_received\":{},\"credit_grants_sent\":{},\"inbound_dropped\":{}}}",
                       stats->tx_seq, stats->rx_seq, stats->inbound_pending, stats->last_activity_ns, stats->active,
                       stats->backpressure_events, stats->tx_credit_remaining, stats->tx_window,
                       stats->credit_grants_received, stats->credit_grants_sent, stats->inbound_dropped);
        return kiv::ffi::write_string_out(text, out, out_len);
    });
}

KIV_API int32_t kiv_mesh_recv_shard(KivMeshHandle* mesh, uint16_t shard, uint32_t limit, char** out,
                                    size_t* out_len) {
    if (mesh == nullptr || out == nullptr || out_len == nullptr) return KIV_ERR_NULL;
    return with_mesh<int32_t>(mesh, KIV_ERR_CLOSED, KIV_ERR_INTERNAL, [&] {
        // Called directly because this path uses neither block_on nor run_on_caller, which make
        // the same check for the other operations.
        kiv::ffi::refuse_mesh_call_inside_runtime();
        // A poll never waits: it runs on the host's thread.
        const auto polled = mesh->mesh()->poll_shard_now(shard, limit);
        return kiv::ffi::write_string_out(events_json(polled.events), out, out_len);
    });
}

}  // extern "C"
