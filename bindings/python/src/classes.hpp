#pragma once
// The module's classes as the other files see them: each type object is process-wide, made
// on first use (borrowed reference; nullptr with an exception set when it cannot be made).
#include "binding.hpp"

#include <vector>

namespace kiv {
struct ConsumeResponse;
struct StoredEvent;
}

namespace kiv::py {

PyObject* kiv_type();
PyObject* ingest_result_type();
PyObject* stored_event_type();
PyObject* poll_response_type();
PyObject* stats_type();
PyObject* redis_stream_dedup_type();
PyObject* event_iterator_type();
PyObject* kiv_keypair_type();
PyObject* identity_type();
PyObject* kiv_mesh_type();
PyObject* kiv_stream_type();
PyObject* kiv_stream_stats_type();

// Module functions, added by the exec step in this order: generate_kiv_keypair on its own;
// parse_token, verify_token, token_is_expired, delegate_token, channel_hash (ends with a
// null entry).
extern PyMethodDef g_generate_kiv_keypair;
extern PyMethodDef g_token_functions[];
// normalize_gpu_vendor, added right after the token functions.
extern PyMethodDef g_normalize_gpu_vendor;

// A new PollResponse owning copies of the response's events (their payloads decoded to str;
// a payload that is not UTF-8 becomes the empty str). Needs the interpreter.
PyObject* new_poll_response(ConsumeResponse&& response);
// A new list of new StoredEvent objects, one per event, in order (decoded as above).
PyObject* new_stored_event_list(const std::vector<StoredEvent>& events);

}  // namespace kiv::py
