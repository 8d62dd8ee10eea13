/*
 * Kiv: the C interface of the event bus, the dedup filter, identities and permission tokens, and
 * the mesh node.
 *
 * Conventions shared by every entry:
 *  - A status result is an int32_t: KIV_OK (0) or one of the negative KIV_ERR_* codes below.
 *    No entry reports an error text or sets errno; the code is all the host learns.
 *  - Getters that return a value (a count, a flag) return 0 for a NULL or closed handle.
 *  - A bus handle pointer that is not a multiple of 8 is treated exactly like NULL.
 *  - Handle records are never freed: after shutdown or release they stay as tombstones, so a late
 *    call finds the closed state and returns KIV_ERR_CLOSED instead of touching released memory.
 *  - Text handed out by the library is NUL-terminated and released with kiv_free_string; byte
 *    buffers are released with kiv_free_bytes; poll records with kiv_free_poll_result.
 *  - Every entry may be called from any host thread, also concurrently on one handle. The blocking
 *    entries (kiv_init, kiv_flush, kiv_poll, kiv_poll_ex, kiv_shutdown) must not be called from a
 *    thread of one of the library's own runtimes; such a call is refused with the entry's failure
 *    value instead of blocking.
 */
#ifndef KIV_H
#define KIV_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Return codes of the whole interface ---- */
#define KIV_OK 0
#define KIV_ERR_NULL (-1)                   /* NULL handle or required pointer; misaligned bus handle */
#define KIV_ERR_UTF8 (-2)                   /* a text argument is not valid UTF-8 */
#define KIV_ERR_INVALID (-3)                /* malformed JSON, wrong JSON type, value out of range, length above INT64_MAX */
#define KIV_ERR_REJECTED (-5)               /* the bus refused an event (backpressure, sampling, no shard, shutting down) */
#define KIV_ERR_POLL (-6)                   /* a poll failed (adapter error or invalid cursor) */
#define KIV_ERR_BUFFER_TOO_SMALL (-7)       /* the caller's buffer cannot hold the result and its NUL */
#define KIV_ERR_CLOSED (-8)                 /* handle released, or shutdown of the bus has begun */
#define KIV_ERR_OVERFLOW (-9)               /* a count or length does not fit the result */
#define KIV_ERR_WRONG_NODE (-10)
#define KIV_ERR_CURSOR (-11)                /* a cursor text cannot be handed out */
#define KIV_ERR_INTERNAL (-99)              /* flush or shutdown failed; an output could not be produced */
#define KIV_ERR_MESH_CREATE (-110)
#define KIV_ERR_CONNECTION (-111)
#define KIV_ERR_WOULD_BLOCK (-112)
#define KIV_ERR_NOT_CONNECTED (-113)
#define KIV_ERR_TRANSPORT (-114)
#define KIV_ERR_CHANNEL (-115)
#define KIV_ERR_UNAUTHORIZED (-116)
#define KIV_ERR_IDENTITY (-120)
#define KIV_ERR_TOKEN_FORMAT (-121)
#define KIV_ERR_TOKEN_SIGNATURE (-122)
#define KIV_ERR_TOKEN_EXPIRED (-123)
#define KIV_ERR_TOKEN_NOT_YET_VALID (-124)
#define KIV_ERR_DELEGATION_EXHAUSTED (-125)
#define KIV_ERR_DELEGATION_NOT_ALLOWED (-126)
#define KIV_ERR_NOT_AUTHORIZED (-127)
#define KIV_ERR_ANNOUNCE (-128)
#define KIV_ERR_UNSUPPORTED (-137)

/* ---- Opaque handles ---- */
typedef struct KivBusHandle KivBusHandle;     /* made by kiv_init, closed by kiv_shutdown */
typedef struct KivDedupHandle KivDedupHandle; /* made by kiv_redis_dedup_new, released by kiv_redis_dedup_free */
/* An Ed25519 entity identity with its own token cache: made by kiv_identity_generate or
 * kiv_identity_from_seed, released by kiv_identity_free. */
typedef struct KivIdentityHandle KivIdentityHandle;
/* A mesh node: made by kiv_mesh_new, released by kiv_mesh_free. */
typedef struct KivMeshHandle KivMeshHandle;
/* One stream to a peer: made by kiv_mesh_open_stream, released by kiv_mesh_stream_free. */
typedef struct KivStreamHandle KivStreamHandle;
/* One counted reference to a node (kiv_mesh_arc_clone / kiv_mesh_arc_free) or to a node's channel
 * registry (kiv_mesh_channel_configs_arc_clone / kiv_mesh_channel_configs_arc_free). */
typedef struct KivArcRef KivArcRef;

/* ---- Records ---- */

/* Written by kiv_ingest_raw_ex on success only. */
typedef struct KivIngestResult {
    uint16_t shard_id;  /* the shard that took the event */
    uint64_t timestamp; /* its insertion timestamp (ns, strictly increasing within the shard) */
} KivIngestResult;

/* One polled event. id and raw are library allocations without a terminating NUL; a length of 0
 * means the pointer owns nothing. */
typedef struct KivPolledEvent {
    uint8_t* id; /* the adapter's position of the event (text) */
    size_t id_len;
    uint8_t* raw; /* the event's payload bytes as stored */
    size_t raw_len;
    uint64_t insertion_ts;
    uint16_t shard_id;
} KivPolledEvent;

/* Filled by kiv_poll_ex; give it back once with kiv_free_poll_result. */
typedef struct KivPollResult {
    KivPolledEvent* events; /* array of count records; NULL when count is 0 */
    size_t count;
    char* next_cursor; /* NUL-terminated cursor for the next call, NULL when there is none */
    uint8_t has_more;  /* 1 when more events may be waiting */
} KivPollResult;

/* Filled by kiv_stats_ex: the bus's own counters. */
typedef struct KivStats {
    uint64_t events_ingested;
    uint64_t events_dropped;
    uint64_t batches_dispatched;
} KivStats;

/* ---- Library ---- */

/* The static text "0.8.0"; never release it. */
KIV_API const char* kiv_version(void);

/* Releases a text that the library handed out; NULL is ignored. */
KIV_API void kiv_free_string(char* s);

/* Releases a byte buffer that the library handed out, given with its length. NULL or a length of 0
 * does nothing. */
KIV_API void kiv_free_bytes(uint8_t* ptr, size_t len);

/* ---- Event bus ---- */

/* Creates an event bus with its own runtime from an optional JSON configuration:
 *   {"num_shards": n, "ring_buffer_capacity": n,
 *    "backpressure_mode": "DropNewest"|"DropOldest"|"FailProducer" (or snake_case) | {"Sample": {"rate": n}},
 *    "redis": {"url": "...", "prefix": "kiv", "max_stream_len": n, "pipeline_size": n},
 *    "kiv": {...point-to-point transport...}}
 * NULL or "" gives the defaults (no-op adapter). Blocks until the adapter's init has finished.
 * Returns NULL on any failure; otherwise a handle that stays valid memory for the life of the
 * process (close it with kiv_shutdown). */
KIV_API KivBusHandle* kiv_init(const char* config_json);

/* Parses one JSON value of len bytes, stores it re-serialised (compact, object keys sorted) and
 * routes it by its hash. 0; -1 NULL handle/data or misaligned; -2 not UTF-8; -3 not one JSON value
 * or len > INT64_MAX; -5 refused by the bus; -8 closed. */
KIV_API int32_t kiv_ingest(KivBusHandle* bus, const uint8_t* data, size_t len);

/* Stores len bytes as they are (they must be UTF-8, need not be JSON). Codes as kiv_ingest, without
 * the JSON check. */
KIV_API int32_t kiv_ingest_raw(KivBusHandle* bus, const uint8_t* data, size_t len);

/* kiv_ingest_raw that also reports the shard and insertion timestamp into *out (when out is not
 * NULL) on success. */
KIV_API int32_t kiv_ingest_raw_ex(KivBusHandle* bus, const uint8_t* data, size_t len, KivIngestResult* out);

/* Ingests every element of a NUL-terminated JSON array as one batch. Returns the number of events
 * accepted; -1 NULL/misaligned; -2 not UTF-8; -3 not one JSON array; -8 closed; -9 count >= 2^31. */
KIV_API int32_t kiv_ingest_batch(KivBusHandle* bus, const char* json_array);

/* Ingests count raw events in one batch. Entries with a NULL pointer, a length above INT64_MAX or
 * bytes that are not UTF-8 are skipped and counted nowhere. Returns the number accepted; 0 for a
 * count of 0 (even on a closed handle); -1 NULL arrays or handle; -8 closed; -9 count >= 2^31. */
KIV_API int32_t kiv_ingest_raw_batch(KivBusHandle* bus, const uint8_t* const* events, const size_t* lens,
                                     size_t count);

/* Blocks until what was ingested so far has been handed to the adapter and the adapter flushed.
 * 0 (also when a waiting phase ran out of time); -1; -8; -99 the adapter's flush failed. */
KIV_API int32_t kiv_flush(KivBusHandle* bus);

/* Polls every shard. request: NULL or one JSON value; an object may hold "limit" (a non-negative
 * integer, default 100) and "cursor" (a string), null standing for absent, other keys ignored; any
 * other value (a number, an array, null) polls with the defaults, as NULL does.
 * Writes a compact JSON response {"count","events","has_more","next_id","parse_errors"} with its
 * NUL into buf and returns its length. -1 NULL buf/handle or misaligned; -2 request not UTF-8;
 * -3 request not one JSON value, or "limit"/"cursor" of another type; -6 poll failed; -7 cap below
 * 256 or the response does not fit (a fallback response with "buffer_too_small": true and the
 * request's cursor is written when it fits); -8 closed; -9 response of 2^31 bytes or more; -99 the
 * response could not be written. */
KIV_API int32_t kiv_poll(KivBusHandle* bus, const char* request, char* buf, size_t cap);

/* Polls up to limit events after cursor (NULL, empty or non-UTF-8: from the start) into *out, which
 * is written only on success and must be released with kiv_free_poll_result. 0; -1 NULL handle/out
 * or misaligned; -6 poll failed; -8 closed; -9 limit * 48 above INT64_MAX (a limit above
 * 192153584101141162; checked before the handle's state); -11 cursor holds a NUL; -99 allocation
 * failed. */
KIV_API int32_t kiv_poll_ex(KivBusHandle* bus, size_t limit, const char* cursor, KivPollResult* out);

/* Releases what kiv_poll_ex allocated and zeroes the record, so a second call does nothing.
 * NULL does nothing. */
KIV_API void kiv_free_poll_result(KivPollResult* result);

/* Writes the counters as compact JSON with its NUL into buf and returns its length:
 * {"batches_dispatched","events_dropped","events_ingested","shard_batches_dispatched",
 *  "shard_events_dropped","shard_events_ingested"}. -1 NULL buf/handle or misaligned; -7 the text
 * and its NUL do not fit (buf untouched); -8 closed; -99 internal failure. */
KIV_API int32_t kiv_stats(KivBusHandle* bus, char* buf, size_t cap);

/* Copies the bus's three counters into *out. 0; -1 NULL out/handle or misaligned; -8 closed. */
KIV_API int32_t kiv_stats_ex(KivBusHandle* bus, KivStats* out);

/* The current shard count; 0 for a NULL, misaligned or closed handle. */
KIV_API uint16_t kiv_num_shards(KivBusHandle* bus);

/* Closes the handle (every later call gets -8), waits up to 5 s for calls in flight, then shuts the
 * bus down (drain, flush, adapter shutdown) and releases it and its runtime. The handle record
 * stays. 0; -1 NULL or misaligned; -99 calls still in flight after 5 s (try again later) or the
 * bus shutdown failed (the bus is released all the same). Concurrent and later calls return 0 once
 * the shutdown has completed. */
KIV_API int32_t kiv_shutdown(KivBusHandle* bus);

/* ---- Consumer-side dedup filter for Redis stream entries ---- */

/* A filter remembering up to capacity ids (0: 4096; above 16777216: 16777216). Never NULL. */
KIV_API KivDedupHandle* kiv_redis_dedup_new(size_t capacity);

/* 1 when id was seen before; 0 when new (now remembered, evicting the oldest at capacity);
 * -1 NULL handle or id, or released; -2 id not UTF-8 (checked before the handle). */
KIV_API int32_t kiv_redis_dedup_is_duplicate(KivDedupHandle* h, const char* dedup_id);

/* Number of remembered ids; 0 for NULL or released. */
KIV_API size_t kiv_redis_dedup_len(KivDedupHandle* h);

/* The capacity; 0 for NULL or released. */
KIV_API size_t kiv_redis_dedup_capacity(KivDedupHandle* h);

/* 1 when no id is remembered, 0 otherwise; -1 for NULL or released. */
KIV_API int32_t kiv_redis_dedup_is_empty(KivDedupHandle* h);

/* Forgets every id, keeps the capacity. NULL or released: nothing. */
KIV_API void kiv_redis_dedup_clear(KivDedupHandle* h);

/* Releases the filter (waiting up to 5 s for calls in flight); the handle record stays and every
 * later call is a no-op. NULL or a second free: nothing. */
KIV_API void kiv_redis_dedup_free(KivDedupHandle* h);

/* ---- Identities and permission tokens ----
 *
 * These entries never block. Scope lists are JSON arrays of the names "publish" (0x1),
 * "subscribe" (0x2), "admin" (0x4) and "delegate" (0x8), e.g. ["publish", "subscribe"]; [] is no
 * scope. Tokens are the 159-byte wire form. Token byte outputs (token_out, token_len_out) are
 * library allocations released with kiv_free_bytes(token, len); they are written on success only.
 * Token failures: -121 wrong length, invalid format or zero time-to-live; -122 bad signature;
 * -123 expired; -124 not yet valid; -125 delegation depth exhausted; -126 delegation not allowed;
 * -127 not authorized; -120 read-only issuer. */

/* A fresh X25519 static keypair for the transport handshake as the text
 * {"public_key":"<64 hex>","secret_key":"<64 hex>"}. The caller owns the text (it holds the
 * secret key) and releases it with kiv_free_string; NULL only if the text cannot be allocated. */
KIV_API char* kiv_generate_keypair(void);

/* A new identity from 32 random bytes, stored in *out. 0; -1 out NULL; -99 out of memory. */
KIV_API int32_t kiv_identity_generate(KivIdentityHandle** out);

/* The identity of a 32-byte seed (the same seed always gives the same ids), stored in *out.
 * 0; -1 seed or out NULL; -120 seed_len not 32; -99 out of memory. */
KIV_API int32_t kiv_identity_from_seed(const uint8_t* seed, size_t seed_len, KivIdentityHandle** out);

/* Copies the identity's 32-byte seed into out (a secret: the caller wipes it). 0; -1 NULL; -8 released. */
KIV_API int32_t kiv_identity_to_seed(KivIdentityHandle* id, uint8_t* out);

/* Copies the 32-byte entity id (the Ed25519 public key) into out. 0; -1 NULL; -8 released. */
KIV_API int32_t kiv_identity_entity_id(KivIdentityHandle* id, uint8_t* out);

/* The derived node id; 0 for NULL or released. */
KIV_API uint64_t kiv_identity_node_id(KivIdentityHandle* id);

/* The derived origin hash; 0 for NULL or released. */
KIV_API uint64_t kiv_identity_origin_hash(KivIdentityHandle* id);

/* The number of tokens in the identity's cache; 0 for NULL or released. */
KIV_API uint32_t kiv_identity_token_cache_len(KivIdentityHandle* id);

/* Writes the 64-byte Ed25519 signature of msg[0..len) into sig_out. msg may be NULL only with
 * len 0. 0; -1 NULL; -8 released. */
KIV_API int32_t kiv_identity_sign(KivIdentityHandle* id, const uint8_t* msg, size_t len, uint8_t* sig_out);

/* Releases the identity: marks it released, waits up to 5 s for calls in flight, then drops the
 * keypair and the token cache (if calls are still running after 5 s they are left alive). The
 * handle record stays: later calls get -8 (getters 0). NULL or a second release: nothing. */
KIV_API void kiv_identity_free(KivIdentityHandle* id);

/* The 16-bit hash of a channel name into *out. 0; -1 NULL; -2 not UTF-8; -120 not a valid
 * channel name (1 to 255 bytes of [A-Za-z0-9._/-], no '/' at either end, no "//", no "." or
 * ".." segment). */
KIV_API int32_t kiv_channel_hash(const char* channel, uint16_t* out);

/* Issues a token from this identity to subject (32 bytes) for scope_json on channel, valid from
 * now for ttl_secs, delegable delegation_depth times. The token goes into no cache.
 * 0; -1 id or an out-parameter NULL; -120 subject NULL or not 32 bytes, bad scope list, bad
 * channel name; -2 scope or channel NULL or not UTF-8; -8 released; -121 ttl_secs 0. */
KIV_API int32_t kiv_identity_issue_token(KivIdentityHandle* id, const uint8_t* subject, size_t subject_len,
                                         const char* scope_json, const char* channel, uint32_t ttl_secs,
                                         uint8_t delegation_depth, uint8_t** token_out, size_t* token_len_out);

/* Stores a token whose issuer signature verifies in the identity's cache (its validity window is
 * not looked at; 0 also when the cache's limits keep it out). 0; -1 NULL; -121 len not 159;
 * -8 released; -122 bad signature. */
KIV_API int32_t kiv_identity_install_token(KivIdentityHandle* id, const uint8_t* token, size_t len);

/* The cached token for exactly (subject, channel): the first currently valid one, else the first
 * one. Nothing cached: 0 with NULL and 0 stored. 0; -1 id or an out-parameter NULL; -120 subject
 * NULL or not 32 bytes, bad channel name; -2 channel NULL or not UTF-8; -8 released. */
KIV_API int32_t kiv_identity_lookup_token(KivIdentityHandle* id, const uint8_t* subject, size_t subject_len,
                                          const char* channel, uint8_t** token_out, size_t* token_len_out);

/* Delegates parent (159 bytes, whose subject must be this identity) to new_subject with the
 * scope of scope_json narrowed to the parent's; same channel and end of validity, depth one less.
 * 0; -1 any pointer NULL; -121 parent_len not 159; -120 subject not 32 bytes or bad scope list;
 * -2 scope not UTF-8; -8 released; -122/-123/-124 parent signature or window; -125 parent depth 0;
 * -126 parent without the delegate scope; -127 this identity is not the parent's subject. */
KIV_API int32_t kiv_delegate_token(KivIdentityHandle* id, const uint8_t* parent, size_t parent_len,
                                   const uint8_t* new_subject, size_t subject_len, const char* scope_json,
                                   uint8_t** token_out, size_t* token_len_out);

/* The token's fields as compact JSON {"issuer_hex","subject_hex","scope":[names],"channel_hash",
 * "not_before","not_after","delegation_depth","nonce","signature_hex"} (nothing is validated);
 * *out is released with kiv_free_string. 0; -1 NULL; -121 len not 159; -99 out of memory. */
KIV_API int32_t kiv_parse_token(const uint8_t* token, size_t len, char** out, size_t* out_len);

/* *out = 1 when the issuer's signature over the first 95 bytes verifies, else 0 (also for an
 * issuer that is not a valid key). 0; -1 NULL; -121 len not 159. */
KIV_API int32_t kiv_verify_token(const uint8_t* token, size_t len, int32_t* out);

/* *out = 1 when the wall clock (UNIX seconds) has reached the token's not_after, else 0; the
 * signature and not_before are not looked at. 0; -1 NULL; -121 len not 159. */
KIV_API int32_t kiv_token_is_expired(const uint8_t* token, size_t len, int32_t* out);

/* ---- Mesh nodes ----
 *
 * Every mesh node of the process runs on one process-wide runtime, built by the first
 * kiv_mesh_new. The blocking entries (kiv_mesh_new, kiv_mesh_start, kiv_mesh_shutdown,
 * kiv_mesh_connect, kiv_mesh_accept, kiv_mesh_send, kiv_mesh_send_with_retry,
 * kiv_mesh_send_blocking, kiv_mesh_recv_shard) must not be called from a thread of one of the
 * library's own runtimes: once its arguments have passed their checks, such a call writes a line
 * beginning "FATAL: " to standard error and aborts the process. On failure out-parameters are left
 * untouched. After kiv_mesh_free a handle answers -8 (getters 0 or NULL) for the rest of the
 * process. */

/* Creates a node (not started) from a JSON object, or an array of the values in this key order:
 *   {"bind_addr": "127.0.0.1:0" | "[::1]:0" (required, numeric),
 *    "psk_hex": 64 hex digits (required), "heartbeat_ms": n (5000, not 0),
 *    "session_timeout_ms": n (30000, not 0), "num_shards": 0..65535 (4),
 *    "capability_gc_interval_ms": n (60000), "require_signed_capabilities": bool (true),
 *    "subnet": [1 to 4 levels 0..255], "subnet_policy": {"rules": [{"tag_prefix": "...",
 *    "level": 0..3, "values": {"remainder": 1..255}}]}, "identity_seed_hex": 64 hex digits,
 *    "reflex_override": string (ignored), "try_port_mapping": bool (ignored)}
 * null stands for absent (not for "try_port_mapping"). 0; -1 NULL; -2 not UTF-8; -3 JSON, type or
 * range fault, missing key, repeated key, an interval of 0; -110 bad address, key, subnet, policy or
 * seed, or the node could not be built (e.g. the address is in use). */
KIV_API int32_t kiv_mesh_new(const char* config_json, KivMeshHandle** out);

/* Marks the handle released, waits up to 5 s for calls in flight, then drops its references. Does
 * not shut the node down: the node (and, if started, its loops) lives on while a stream handle or
 * a KivArcRef holds it; the last reference tears it down on the calling thread. NULL or a second
 * free: nothing. */
KIV_API void kiv_mesh_free(KivMeshHandle* mesh);

/* The node's 64-bit id; 0 for NULL or freed. */
KIV_API uint64_t kiv_mesh_node_id(KivMeshHandle* mesh);

/* The node's X25519 handshake public key as 64 lower-case hex digits (*out_len 64; release with
 * kiv_free_string). 0; -1; -8. */
KIV_API int32_t kiv_mesh_public_key_hex(KivMeshHandle* mesh, char** out, size_t* out_len);

/* Copies the node's 32-byte entity id into out. 0; -1; -8. */
KIV_API int32_t kiv_mesh_entity_id(KivMeshHandle* mesh, uint8_t* out);

/* A reference that keeps the node (and its running loops) alive until kiv_mesh_arc_free, also
 * after kiv_mesh_free. NULL for a NULL or freed handle. */
KIV_API KivArcRef* kiv_mesh_arc_clone(KivMeshHandle* mesh);
KIV_API void kiv_mesh_arc_free(KivArcRef* ref);
/* The same for the node's channel registry. */
KIV_API KivArcRef* kiv_mesh_channel_configs_arc_clone(KivMeshHandle* mesh);
KIV_API void kiv_mesh_channel_configs_arc_free(KivArcRef* ref);

/* Starts the node's loops on the mesh runtime. Starting again, or after kiv_mesh_shutdown, does
 * nothing. 0; -1; -8. */
KIV_API int32_t kiv_mesh_start(KivMeshHandle* mesh);

/* Stops the node's loops and waits for them; the handle stays live and still needs kiv_mesh_free.
 * 0; -1; -8. */
KIV_API int32_t kiv_mesh_shutdown(KivMeshHandle* mesh);

/* Joins the peer at peer_addr ("1.2.3.4:5" or "[::1]:5") whose handshake key is peer_public_key (its
 * kiv_mesh_public_key_hex) and whose id is peer_node_id; up to three handshake attempts of 5 s.
 * 0; -1; -8; -2 a text not UTF-8; -111 bad address or key, or the handshake failed; -114 any other
 * failure. */
KIV_API int32_t kiv_mesh_connect(KivMeshHandle* mesh, const char* peer_addr, const char* peer_public_key,
                                 uint64_t peer_node_id);

/* Answers one peer's handshake as the responder and hands out its address ("1.2.3.4:5" or
 * "[::1]:5"; release with kiv_free_string). Every accept must come before kiv_mesh_start.
 * 0; -1; -8; -111 the handshake failed; -114 called after start, or another failure. */
KIV_API int32_t kiv_mesh_accept(KivMeshHandle* mesh, uint64_t peer_node_id, char** out, size_t* out_len);

/* NAT traversal is not offered: these return -137 at once and read no argument. Names on one line
 * are the same entry point. */
KIV_API int32_t kiv_mesh_connect_direct(KivMeshHandle* mesh, uint64_t peer_node_id);
KIV_API int32_t kiv_mesh_reflex_addr(KivMeshHandle* mesh, char** out, size_t* out_len);
KIV_API int32_t kiv_mesh_nat_type(KivMeshHandle* mesh, char** out, size_t* out_len);
KIV_API int32_t kiv_mesh_probe_reflex(KivMeshHandle* mesh, uint64_t peer_node_id, char** out, size_t* out_len);
KIV_API int32_t kiv_mesh_peer_nat_type(KivMeshHandle* mesh, uint64_t peer_node_id, char** out, size_t* out_len);
KIV_API int32_t kiv_mesh_set_reflex_override(KivMeshHandle* mesh, const char* addr);
KIV_API int32_t kiv_mesh_clear_reflex_override(KivMeshHandle* mesh);
KIV_API int32_t kiv_mesh_reclassify_nat(KivMeshHandle* mesh);
KIV_API int32_t kiv_mesh_traversal_stats(KivMeshHandle* mesh, char** out, size_t* out_len);

/* ---- Streams ---- */

/* Opens (or looks up) stream stream_id to a connected peer. config_json: NULL, or an object
 * {"reliability": "fire_and_forget"|"reliable", "window_bytes": 0..2^32-1 (65536; 0 unbounded),
 * "fairness_weight": 0..255 (1; 0 counts as 1)} or an array of exactly these three values, null
 * standing for absent. The first open of a stream fixes its window. 0; -1; -8; -2 not UTF-8; -3 not
 * a readable config; -114 another "reliability" word; -111 no session with the peer.
 *
 * Nothing is ever retransmitted, on a "reliable" stream either: a packet lost on the way is lost
 * with its events. Either way a packet is delivered at most once (a repeated datagram is refused)
 * and in the order packets arrive; none is held back to restore order. What "reliable" adds is a
 * sliding receive window over the stream's sequence numbers (64 packets) that keeps the highest
 * number taken in (rx_seq); a packet older than the window is still delivered and still returns
 * its credit. Which counters show loss: see kiv_mesh_stream_stats.
 *
 * A window bounds what waits at the receiver, not only what is on the way: the receiver returns
 * credit as its host takes the events with kiv_mesh_recv_shard, not as they arrive. A host that
 * stops polling, or a receiver that is paused, therefore stops its sender after one window,
 * however often and however long it pauses: the sender meets -112 (the retrying sends wait), and
 * beyond the window costs the receiver only probes (packets without events, about a dozen in the
 * first 5 s, one every 2 s after). Once the host polls again, the stream is back at full speed
 * within a few round trips. A window of 0 bounds nothing: see kiv_mesh_recv_shard for what a node
 * holds at most whatever peers send.
 *
 * Every packet of a windowed stream names its place in the sender's count of bytes charged on the
 * window, and the window's own number; a grant names the furthest place the receiving host took of
 * that window. So the credit of bytes in flight comes back by the receiver's grants only, never on
 * a timer, and a window does not close for good on loss: a packet lost on the way is covered as
 * soon as the host takes one sent after it. When everything in flight is lost (or the host stops
 * taking) and nothing has come back for a loss timeout (3 grant round trips, which include the wait
 * for the receiving host, or 2 x the gap between the receiver's answers, whichever is longer; at
 * least 2 ms and at most 2 s; 1 s before the first round trip is timed), a send that finds no credit
 * sends a probe instead, then again after 1/2, 1, 2 ... loss timeouts and every 2 s, while nothing
 * comes back; the host takes it in order with the data, and its grant covers everything sent
 * before it. Until a sender needs the window, lost bytes shrink it; an idle stream probes a few
 * times to make it whole again. A packet that arrives after one sent later was taken is outside
 * the window's count while it waits (it was covered already), so a path that reorders may let a
 * little more than a window wait. A packet whose send failed gives its credit back at once.
 *
 * The window is the sender's: a node grants every packet that names its place, whatever window its
 * own end of the stream was opened with, 0 included (its own window bounds only what it sends). A
 * grant is a 24-byte event: the stream id, the furthest place taken and the window's number (u64,
 * u64, u32, little-endian), then 4 zero bytes; one whose last 4 bytes are not zero is ignored.
 *
 * A stream that this node closes or evicts (idle for 5 minutes, or the least recently used one
 * once the peer has more than 4096) and that is opened again is a new window, with a number of its
 * own: it follows only what the peer took of its own packets, however long the peer's end of the
 * stream lives on, and numbers its packets from 0 again, which a "reliable" peer takes as well.
 * Grants naming its window count whenever they come, so it resumes as soon as the peer's host takes
 * its packets. A peer that evicted its end of the stream grants the places it takes all the same.
 *
 * A peer of an older build names no places. Its packets are granted with a running total (16 bytes:
 * the stream id and the total) on a stream with a window of its own here, and totals for a stream
 * removed less than 2 s ago are ignored; such a sender no longer finds its losses (a probe no longer
 * earns the pair of totals it relied on), so bytes it loses shrink its window for good. Its grants
 * (a running total) are followed while they stay within what was sent: a failed send still gives
 * its credit back, but they prove no loss. */
KIV_API int32_t kiv_mesh_open_stream(KivMeshHandle* mesh, uint64_t peer_node_id, uint64_t stream_id,
                                     const char* config_json, KivStreamHandle** out);

/* Sends count payloads (payloads[i], lens[i] bytes; NULL with length 0 is empty) on the stream, in
 * order; the bytes are copied before the call blocks. mesh must be a live handle of the stream's
 * node. 0; -1 a NULL argument, or a payload NULL with a nonzero length or longer than INT64_MAX
 * (nothing sent); -8 stream or mesh handle freed (stream first); -10 another node's handle;
 * -112 send window full; -113 no session, or the stream is gone or was reopened; -114 transport
 * failure (never retried). */
KIV_API int32_t kiv_mesh_send(KivStreamHandle* stream, const uint8_t* const* payloads, const size_t* lens,
                              size_t count, KivMeshHandle* mesh);

/* kiv_mesh_send, tried again after a full window up to max_retries times, pausing 5 ms doubling
 * to 200 ms after each full window (the last one included; shorter when a probe is due sooner).
 * Every attempt sends the whole list again, so a receiver may
 * see payloads twice. */
KIV_API int32_t kiv_mesh_send_with_retry(KivStreamHandle* stream, const uint8_t* const* payloads, const size_t* lens,
                                         size_t count, uint32_t max_retries, KivMeshHandle* mesh);

/* kiv_mesh_send_with_retry with 4096 retries (up to about 13.6 minutes under a closed window). */
KIV_API int32_t kiv_mesh_send_blocking(KivStreamHandle* stream, const uint8_t* const* payloads, const size_t* lens,
                                       size_t count, KivMeshHandle* mesh);

/* Releases the handle (waiting up to 5 s for its sends); the stream itself stays open for other
 * handles. NULL or a second free: nothing. */
KIV_API void kiv_mesh_stream_free(KivStreamHandle* stream);

/* The stream's counters as compact JSON {"tx_seq","rx_seq","inbound_pending","last_activity_ns",
 * "active","backpressure_events","tx_credit_remaining","tx_window","credit_grants_received",
 * "credit_grants_sent","inbound_dropped"}, or the text null when there is no such stream (release
 * with kiv_free_string). Never blocks. 0; -1; -8; -99. On the receiving side, inbound_pending is
 * the number of the stream's events waiting for kiv_mesh_recv_shard, and inbound_dropped the number
 * dropped on arrival because the node's inbound queues held all they may (see kiv_mesh_recv_shard).
 *
 * Loss shows in them. A receiver's rx_seq is the highest sequence number it took in, and each event
 * it hands out carries its packet's sequence number (the id "<seq>:<index>" and insertion_ts), so
 * a gap in those is a lost packet, or a probe: a packet without events that a sender whose window
 * stayed full sends (see kiv_mesh_open_stream). A grant names the furthest place the receiving host
 * took, so one may cover many packets: credit_grants_sent and credit_grants_received count grants,
 * not packets, and their difference the grants lost on the way back. */
KIV_API int32_t kiv_mesh_stream_stats(KivMeshHandle* mesh, uint64_t peer_node_id, uint64_t stream_id, char** out,
                                      size_t* out_len);

/* Takes up to limit received events, oldest first, out of inbound shard `shard` (the stream id
 * modulo the node's shard count) as a compact JSON array of {"id":"<seq>:<index>","payload_b64",
 * "insertion_ts","shard_id"}; [] when there are none. The events are gone from the node
 * afterwards, and taking a packet's last event returns its credit to the sender: the node sends the
 * grant from its own threads within half a millisecond (at once when the packet ran at least half
 * as far ahead of the grants as any packet of its sender's window did), or this call sends it when
 * a sixteenth of the stream's window has been taken since the last grant (its sender may be
 * waiting). Does not wait for events. 0; -1; -8; -99.
 *
 * Whatever peers send, a node holds at most 64 MiB of received data waiting for this call (the
 * memory it is kept in, and a small record per packet), and each of its inbound shards at most its
 * share: 64 MiB divided by the shard count, at least 1 MiB. An event that arrives past either is
 * dropped and counted in its stream's "inbound_dropped" (kiv_mesh_stream_stats), on any stream,
 * with a window or without: a shard no host reads fills up to its share and then drops. */
KIV_API int32_t kiv_mesh_recv_shard(KivMeshHandle* mesh, uint16_t shard, uint32_t limit, char** out,
                                    size_t* out_len);

/* ---- Channels ----
 *
 * A node publishes on channels it registered; other nodes join them with a membership request
 * and receive every publish as stream data on stream (1 << 48) | channel hash, read with
 * kiv_mesh_recv_shard on shard ((1 << 48) | hash) % num_shards. */

/* Registers (or replaces, whole) the configuration of a channel this node publishes:
 * {"name":"..","visibility":"subnet-local"|"parent-visible"|"exported"|"global","reliable":bool,
 *  "require_token":bool,"priority":0..255,"max_rate_pps":0..4294967295,"publish_caps":{filter},
 *  "subscribe_caps":{filter}} or an array of exactly these eight values; name required, the
 * others null or absent for their defaults (global, false, false, 0, no cap, no filters). Local:
 * sends nothing, works before start and after shutdown, from any thread. 0; -1 NULL; -8 freed;
 * -2 not UTF-8; -3 JSON, type or range fault, no name, a repeated key; -115 an invalid name or an
 * unknown visibility word. A failed call keeps the earlier configuration. */
KIV_API int32_t kiv_mesh_register_channel(KivMeshHandle* mesh, const char* config_json);

/* Sends payload to every subscriber of the channel that its visibility and access rules admit and
 * writes the report {"attempted":n,"delivered":n,"errors":[{"node_id":n,"message":".."}]}
 * (release with kiv_free_string). options_json, NULL for the defaults:
 * {"reliability":"fire_and_forget"|"reliable","on_failure":"best_effort"|"fail_fast"|"collect",
 *  "max_inflight":0..4294967295 (32; 0 acts as 1)} or an array of these three. Blocks until every
 * recipient was sent to (fail_fast: until the first failure). A channel that requires a token can
 * be published only with a publish token for the node's own entity in its token cache, which no
 * entry of this interface fills: such a publish returns -115. A subscriber the node has declared
 * failed (silent past its failure bound) is sent nothing and counted in "attempted" but not in
 * "delivered"; its entry in "errors", after the others, reads "connection error: publish: peer
 * 0x.. is declared failed". A payload above 8108 bytes is refused (-115). 0; -1 NULL (payload
 * NULL with a nonzero length); -8; -2; -3 options or a payload_len above INT64_MAX; -115 invalid
 * name, unknown word, publish refused by the channel's rules, every send failed under best_effort,
 * any other failure; -99 report not written. */
KIV_API int32_t kiv_mesh_publish(KivMeshHandle* mesh, const char* channel, const uint8_t* payload, size_t payload_len,
                                 const char* options_json, char** out, size_t* out_len);

/* Asks the publishing node to add this node to the channel's subscribers and waits for its answer
 * (at most 5 s). 0; -1; -8; -2; -115 invalid name, no session to the publisher, refused, no
 * answer in time; -116 refused as unauthorised. */
KIV_API int32_t kiv_mesh_subscribe_channel(KivMeshHandle* mesh, uint64_t publisher_node_id, const char* channel);

/* The same, presenting a 159-byte permission token (sent as given; the publisher judges it). 0;
 * -1 (also token NULL); -8; -2; -115; -121 token_len not 159; -116. */
KIV_API int32_t kiv_mesh_subscribe_channel_with_token(KivMeshHandle* mesh, uint64_t publisher_node_id,
                                                      const char* channel, const uint8_t* token, size_t token_len);

/* Asks the publishing node to remove this node from the channel's subscribers; accepted also when
 * it was not one. 0; -1; -8; -2; -115. */
KIV_API int32_t kiv_mesh_unsubscribe_channel(KivMeshHandle* mesh, uint64_t publisher_node_id, const char* channel);

/* ---- Capabilities ----
 *
 * Capability texts are JSON objects (or arrays of their values in key order); unknown keys are
 * skipped, a repeated key, a wrong type, an integer with a sign, fraction or exponent, nesting
 * deeper than 127 levels or anything after the value makes the text invalid (-3). Filters:
 * {"require_tags":[..],"require_models":[..],"require_tools":[..],"min_memory_mb":n,
 *  "require_gpu":bool,"gpu_vendor":"..","min_vram_mb":n,"min_context_length":n,
 *  "require_modalities":[..]}. Requirements: {"filter":{..},"prefer_more_memory":w,
 * "prefer_more_vram":w,"prefer_faster_inference":w,"prefer_loaded_models":w} (weights clamped to
 * [0, 1]). These queries never block. Checks run in this order: NULL (-1), freed handle (-8),
 * UTF-8 of each text (-2), then each text's JSON (-3); on failure nothing is written. */

/* Announces what this node offers, given as a capability set: {"hardware":{"cpu_cores","cpu_threads",
 * "memory_mb","gpu":{"vendor","model","vram_mb","compute_units","tensor_cores","fp16_tflops_x10"},
 * "additional_gpus":[gpu..],"storage_mb","network_mbps","accelerators":[{"kind","model","memory_mb",
 * "tops_x10"}]},"software":{"os","os_version","runtimes":[[name,version]..],"frameworks","cuda_version",
 * "drivers"},"models":[{"model_id","family","parameters_b_x10","context_length","quantization",
 * "modalities":[..],"tokens_per_sec","loaded"}],"tools":[{"tool_id","name","version","input_schema",
 * "output_schema","requires":[..],"estimated_time_ms","stateless"}],"tags":[..],"limits":{
 * "max_concurrent_requests","max_tokens_per_request","rate_limit_rpm","max_batch_size",
 * "max_input_bytes","max_output_bytes"}}. The node signs it, indexes it (so it finds itself), keeps
 * it for peers that join later and sends it to its peers at most once per 10 s. Blocks until done;
 * must not be called from a library runtime thread. A refused text changes nothing.
 * 0; -1; -2; -3; -8; -128 the announcement is too large to send. */
KIV_API int32_t kiv_mesh_announce_capabilities(KivMeshHandle* mesh, const char* capabilities_json);

/* The ids of the indexed nodes (this one included once it has announced) that match the filter,
 * as "[id,id,...]" (release with kiv_free_string; order carries no meaning). 0; -1; -2; -3; -8;
 * -99. */
KIV_API int32_t kiv_mesh_find_nodes(KivMeshHandle* mesh, const char* filter_json, char** out, size_t* out_len);

/* The matching node with the highest score (ties go to the candidate met later) into *out_node
 * with *out_found 1; none: *out_found 0 and *out_node untouched. 0; -1; -2; -3; -8. */
KIV_API int32_t kiv_mesh_find_best_node(KivMeshHandle* mesh, const char* requirement_json, uint64_t* out_node,
                                        int32_t* out_found);

/* Scopes: {"kind":"any"|"globalOnly"|"global_only"|"sameSubnet"|"same_subnet"|"tenant"|"tenants"|
 * "region"|"regions","tenant":"..","tenants":[..],"region":"..","regions":[..]} ("kind" required; the
 * other keys are type-checked whatever the kind; another kind word, or an empty tenant or region,
 * means any). A node's own scope comes from its "scope:subnet-local", "scope:tenant:<t>" and
 * "scope:region:<r>" tags. */

/* kiv_mesh_find_nodes restricted to the nodes the scope admits. Both texts are checked for UTF-8
 * before either is read. */
KIV_API int32_t kiv_mesh_find_nodes_scoped(KivMeshHandle* mesh, const char* filter_json, const char* scope_json,
                                           char** out, size_t* out_len);

/* kiv_mesh_find_best_node restricted to the nodes the scope admits. */
KIV_API int32_t kiv_mesh_find_best_node_scoped(KivMeshHandle* mesh, const char* requirement_json,
                                               const char* scope_json, uint64_t* out_node, int32_t* out_found);

/* The canonical name of a GPU vendor: "nvidia", "amd", "intel", "apple", "qualcomm" (ASCII case
 * folded, nothing trimmed) or "unknown" (release with kiv_free_string). 0; -1; -2; -99. */
KIV_API int32_t kiv_normalize_gpu_vendor(const char* vendor, char** out, size_t* out_len);

#ifdef __cplusplus
}
#endif

#endif /* KIV_H */
