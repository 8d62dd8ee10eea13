#define _GNU_SOURCE
/* Mesh nodes through the C interface alone: the configuration table of kiv_mesh_new, handshakes
 * between nodes on 127.0.0.1 (accept on one thread, connect on another), streams with their
 * options, sends, back-pressure and stale handles, received events and statistics as JSON, the
 * handle protocol (freed handles, a release while a call is blocked, references that outlive the
 * handle), the NAT entries, and IPv6 on ::1 where the machine has it. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kiv.h"
#include "support.h"

#define PSK "abababababababababababababababababababababababababababababababab"
#define SEED "0101010101010101010101010101010101010101010101010101010101010101"

typedef TestNode Node;

static double now_s(void) { return test_now_s(); }

static int32_t new_mesh(const char* json, KivMeshHandle** out) { return kiv_mesh_new(json, out); }

static int make_node(Node* n, int v6) { return test_node_make(n, v6); }

static void join_nodes(Node* a, Node* b) { test_node_join(a, b); }

/* Polls shard `shard` of n until `want` events arrived (10 s at most); the objects of all the
 * arrays go into buf as one array. Returns the number of events seen. */
static int recv_events(Node* n, uint16_t shard, int want, char* buf, size_t cap) {
    int got = 0;
    strcpy(buf, "[");
    const double deadline = now_s() + 10.0;
    while (got < want && now_s() < deadline) {
        char* text = NULL;
        size_t len = 0;
        CHECK_EQ(kiv_mesh_recv_shard(n->h, shard, 1000, &text, &len), KIV_OK);
        if (text == NULL) break;
        for (const char* p = text; (p = strstr(p, "{\"id\":")) != NULL; ++p) ++got;
        if (len > 2 && strlen(buf) + len < cap) {
            if (buf[1] != '\0') strcat(buf, ",");
            strncat(buf, text + 1, len - 2);
        }
        kiv_free_string(text);
        if (got < want) sleep_ms(10);
    }
    strcat(buf, "]");
    return got;
}

static char* stats_of(Node* n, uint64_t peer, uint64_t stream) {
    char* text = NULL;
    size_t len = 0;
    CHECK_EQ(kiv_mesh_stream_stats(n->h, peer, stream, &text, &len), KIV_OK);
    return text;
}

/* The value of an integer key in a statistics text; -1 when it has none (the text null). */
static long long stat_value(const char* json, const char* key) {
    const size_t key_len = strlen(key);
    for (const char* p = json; p != NULL && (p = strchr(p, '"')) != NULL; ++p)
        if (strncmp(p + 1, key, key_len) == 0 && p[1 + key_len] == '"' && p[2 + key_len] == ':')
            return atoll(p + 3 + key_len);
    return -1;
}

static long long stream_stat(Node* n, uint64_t peer, uint64_t stream, const char* key) {
    char* text = stats_of(n, peer, stream);
    const long long v = stat_value(text, key);
    kiv_free_string(text);
    return v;
}

static void config_table(void) {
    static const struct {
        const char* json;
        int32_t code;
    } cases[] = {
        {"{}", KIV_ERR_INVALID},
        {"", KIV_ERR_INVALID},
        {"null", KIV_ERR_INVALID},
        {"{\"bind_addr\":\"127.0.0.1:0\"}", KIV_ERR_INVALID},
        {"{\"bind_addr\":null,\"psk_hex\":\"" PSK "\"}", KIV_ERR_INVALID},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\"} x", KIV_ERR_INVALID},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\"}", KIV_ERR_INVALID},
        {"{\"bind_addr\":\"localhost:4000\",\"psk_hex\":\"" PSK "\"}", KIV_ERR_MESH_CREATE},
        {"{\"bind_addr\":\"127.0.0.1\",\"psk_hex\":\"" PSK "\"}", KIV_ERR_MESH_CREATE},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"abab\"}", KIV_ERR_MESH_CREATE},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "ab\"}", KIV_ERR_MESH_CREATE},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"heartbeat_ms\":0}", KIV_ERR_INVALID},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"session_timeout_ms\":0}", KIV_ERR_INVALID},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"heartbeat_ms\":1.5}", KIV_ERR_INVALID},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"heartbeat_ms\":-1}", KIV_ERR_INVALID},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"num_shards\":65536}", KIV_ERR_INVALID},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"subnet\":[300]}", KIV_ERR_MESH_CREATE},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"subnet\":[]}", KIV_ERR_MESH_CREATE},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"subnet\":[1,2,3,4,5]}", KIV_ERR_MESH_CREATE},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":4}]}}",
         KIV_ERR_MESH_CREATE},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\"}]}}",
         KIV_ERR_INVALID},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":1,\"values\":null}]}}",
         KIV_ERR_INVALID},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":1,\"values\":{\"eu\":256}}]}}",
         KIV_ERR_MESH_CREATE},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"identity_seed_hex\":\"zz\"}", KIV_ERR_MESH_CREATE},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"try_port_mapping\":null}", KIV_ERR_INVALID},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"reflex_override\":5}", KIV_ERR_INVALID},
        /* a type fault anywhere wins over a bad address */
        {"{\"bind_addr\":\"nowhere\",\"psk_hex\":\"" PSK "\",\"num_shards\":\"4\"}", KIV_ERR_INVALID},
        /* accepted */
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\"}", KIV_OK},
        {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB\","
         "\"num_shards\":0,\"capability_gc_interval_ms\":0,\"heartbeat_ms\":18446744073709551615,"
         "\"subnet\":[10,0,3],\"subnet_policy\":{},\"reflex_override\":\"1.2.3.4:5\",\"try_port_mapping\":true,"
         "\"unknown\":[{\"a\":1}],\"require_signed_capabilities\":null}",
         KIV_OK},
        {"[\"127.0.0.1:0\",\"" PSK "\",null,null,2]", KIV_OK},
        {"[\"127.0.0.1:0\"]", KIV_ERR_INVALID},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        KivMeshHandle* h = (KivMeshHandle*)&cases[i]; /* a sentinel that must stay untouched */
        KivMeshHandle* const before = h;
        const int32_t rc = new_mesh(cases[i].json, &h);
        if (rc != cases[i].code) fprintf(stderr, "case %zu: %s\n", i, cases[i].json);
        CHECK_EQ(rc, cases[i].code);
        if (rc == KIV_OK) kiv_mesh_free(h);
        else CHECK(h == before);
    }
    KivMeshHandle* h = NULL;
    CHECK_EQ(kiv_mesh_new(NULL, &h), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_new("{}", NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_new("{\"bind_addr\":\"\xff\"}", &h), KIV_ERR_UTF8);

    /* the same seed gives the same node id; without one every node differs */
    KivMeshHandle *s1 = NULL, *s2 = NULL, *r = NULL;
    const char* seeded = "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\",\"identity_seed_hex\":\"" SEED "\"}";
    CHECK_EQ(kiv_mesh_new(seeded, &s1), KIV_OK);
    CHECK_EQ(kiv_mesh_new(seeded, &s2), KIV_OK);
    CHECK_EQ(kiv_mesh_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\"}", &r), KIV_OK);
    CHECK(kiv_mesh_node_id(s1) == kiv_mesh_node_id(s2));
    CHECK(kiv_mesh_node_id(s1) != kiv_mesh_node_id(r));
    uint8_t e1[32], e2[32];
    CHECK_EQ(kiv_mesh_entity_id(s1, e1), KIV_OK);
    CHECK_EQ(kiv_mesh_entity_id(s2, e2), KIV_OK);
    CHECK(memcmp(e1, e2, 32) == 0);
    char *k1 = NULL, *k2 = NULL;
    size_t l1 = 0, l2 = 0;
    CHECK_EQ(kiv_mesh_public_key_hex(s1, &k1, &l1), KIV_OK);
    CHECK_EQ(kiv_mesh_public_key_hex(s2, &k2, &l2), KIV_OK);
    CHECK(k1 != NULL && k2 != NULL && strcmp(k1, k2) != 0); /* handshake keys are per node */
    CHECK(k1 != NULL && strspn(k1, "0123456789abcdef") == 64);
    kiv_free_string(k1);
    kiv_free_string(k2);
    kiv_mesh_free(s1);
    kiv_mesh_free(s2);
    kiv_mesh_free(r);
}

static void freed_handle_codes(void) {
    Node n;
    CHECK_EQ(make_node(&n, 0), 0);
    kiv_mesh_free(n.h);
    kiv_mesh_free(n.h); /* a second free does nothing */
    kiv_mesh_free(NULL);
    char* text = NULL;
    size_t len = 0;
    uint8_t id[32];
    KivStreamHandle* s = NULL;
    CHECK_EQ(kiv_mesh_node_id(n.h), 0);
    CHECK(kiv_mesh_arc_clone(n.h) == NULL);
    CHECK(kiv_mesh_channel_configs_arc_clone(n.h) == NULL);
    CHECK_EQ(kiv_mesh_public_key_hex(n.h, &text, &len), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_entity_id(n.h, id), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_start(n.h), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_shutdown(n.h), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_connect(n.h, "\xff", "zz", 1), KIV_ERR_CLOSED); /* the flag before decoding */
    CHECK_EQ(kiv_mesh_connect(n.h, NULL, "zz", 1), KIV_ERR_NULL);     /* NULL before the flag */
    CHECK_EQ(kiv_mesh_accept(n.h, 1, &text, &len), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_open_stream(n.h, 1, 1, "\xff", &s), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_stream_stats(n.h, 1, 1, &text, &len), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_recv_shard(n.h, 0, 10, &text, &len), KIV_ERR_CLOSED);
    CHECK(text == NULL && s == NULL);

    CHECK_EQ(kiv_mesh_start(NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_shutdown(NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_public_key_hex(NULL, &text, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_entity_id(NULL, id), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_accept(NULL, 1, &text, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_stream_stats(NULL, 1, 1, &text, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_recv_shard(NULL, 0, 1, &text, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_open_stream(NULL, 1, 1, NULL, &s), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_node_id(NULL), 0);
    kiv_mesh_arc_free(NULL);
    kiv_mesh_channel_configs_arc_free(NULL);
    kiv_mesh_stream_free(NULL);
}

static void nat_entries(void) {
    char* text = NULL;
    size_t len = 0;
    CHECK_EQ(kiv_mesh_connect_direct(NULL, 1), KIV_ERR_UNSUPPORTED);
    CHECK_EQ(kiv_mesh_reflex_addr(NULL, &text, &len), KIV_ERR_UNSUPPORTED);
    CHECK_EQ(kiv_mesh_nat_type(NULL, NULL, NULL), KIV_ERR_UNSUPPORTED);
    CHECK_EQ(kiv_mesh_probe_reflex(NULL, 1, &text, &len), KIV_ERR_UNSUPPORTED);
    CHECK_EQ(kiv_mesh_peer_nat_type(NULL, 1, NULL, NULL), KIV_ERR_UNSUPPORTED);
    CHECK_EQ(kiv_mesh_set_reflex_override(NULL, NULL), KIV_ERR_UNSUPPORTED);
    CHECK_EQ(kiv_mesh_clear_reflex_override(NULL), KIV_ERR_UNSUPPORTED);
    CHECK_EQ(kiv_mesh_reclassify_nat(NULL), KIV_ERR_UNSUPPORTED);
    CHECK_EQ(kiv_mesh_traversal_stats(NULL, &text, &len), KIV_ERR_UNSUPPORTED);
    CHECK(text == NULL);
    static const char* const aliases[][2] = {{"kiv_mesh_reflex_addr", "kiv_mesh_nat_type"},
                                             {"kiv_mesh_probe_reflex", "kiv_mesh_peer_nat_type"},
                                             {"kiv_mesh_clear_reflex_override", "kiv_mesh_reclassify_nat"}};
    for (size_t i = 0; i < 3; ++i) {
        void* a = dlsym(RTLD_DEFAULT, aliases[i][0]);
        void* b = dlsym(RTLD_DEFAULT, aliases[i][1]);
        CHECK(a != NULL && a == b);
    }
    CHECK(dlsym(RTLD_DEFAULT, "kiv_mesh_connect_direct") != dlsym(RTLD_DEFAULT, "kiv_mesh_traversal_stats"));
}

typedef struct SendCall {
    KivStreamHandle* s;
    KivMeshHandle* m;
    uint32_t retries;
    int32_t rc;
} SendCall;

static void* send_retrying(void* arg) {
    SendCall* c = arg;
    const uint8_t payload[64] = {0};
    const uint8_t* p = payload;
    const size_t len = sizeof payload;
    c->rc = kiv_mesh_send_with_retry(c->s, &p, &len, 1, c->retries, c->m);
    return NULL;
}

/* Two started nodes exchanging stream data, and everything a stream handle can run into. */
static void streams(void) {
    Node a, b, c;
    CHECK_EQ(make_node(&a, 0), 0);
    CHECK_EQ(make_node(&b, 0), 0);
    CHECK_EQ(make_node(&c, 0), 0);

    /* connect refusals that never reach the network */
    CHECK_EQ(kiv_mesh_connect(a.h, "localhost:9", b.key, b.id), KIV_ERR_CONNECTION);
    char short_key[64];
    memcpy(short_key, b.key, 63);
    short_key[63] = '\0';
    CHECK_EQ(kiv_mesh_connect(a.h, b.addr, short_key, b.id), KIV_ERR_CONNECTION);
    CHECK_EQ(kiv_mesh_connect(a.h, b.addr, "\xff", b.id), KIV_ERR_UTF8);
    CHECK_EQ(kiv_mesh_connect(a.h, "\xff", b.key, b.id), KIV_ERR_UTF8);

    /* no session yet: no stream, and *out stays as it was */
    KivStreamHandle* s = (KivStreamHandle*)&a;
    CHECK_EQ(kiv_mesh_open_stream(a.h, b.id, 9, NULL, &s), KIV_ERR_CONNECTION);
    CHECK(s == (KivStreamHandle*)&a);

    /* the handshake key in upper case is the same key */
    for (char* p = b.key; *p; ++p)
        if (*p >= 'a' && *p <= 'f') *p = (char)(*p - 'a' + 'A');
    join_nodes(&a, &b);
    CHECK_EQ(kiv_mesh_start(a.h), KIV_OK);
    CHECK_EQ(kiv_mesh_start(b.h), KIV_OK);
    CHECK_EQ(kiv_mesh_start(b.h), KIV_OK); /* a second start does nothing */
    char* text = NULL;
    size_t len = 0;
    CHECK_EQ(kiv_mesh_accept(b.h, a.id, &text, &len), KIV_ERR_TRANSPORT); /* accepts come before start */
    CHECK(text == NULL);

    /* stream options */
    static const struct {
        const char* json;
        int32_t code;
    } options[] = {
        {"", KIV_ERR_INVALID},
        {"null", KIV_ERR_INVALID},
        {"[null,null]", KIV_ERR_INVALID},
        {"{\"fairness_weight\":256}", KIV_ERR_INVALID},
        {"{\"window_bytes\":-1}", KIV_ERR_INVALID},
        {"{\"window_bytes\":1.0}", KIV_ERR_INVALID},
        {"{\"reliability\":\"Reliable\"}", KIV_ERR_TRANSPORT},
        {"{\"reliability\":\"sometimes\",\"window_bytes\":\"1\"}", KIV_ERR_INVALID},
        {"{\"reliability\":\"reliable\",\"reliability\":\"reliable\"}", KIV_ERR_INVALID},
        {"\"\xff\"", KIV_ERR_UTF8},
        {"{} ", KIV_OK},
        {"[null,null,null]", KIV_OK},
        {"{\"reliability\":\"reliable\",\"fairness_weight\":0,\"other\":[1]}", KIV_OK},
    };
    for (size_t i = 0; i < sizeof options / sizeof options[0]; ++i) {
        KivStreamHandle* h = NULL;
        const int32_t rc = kiv_mesh_open_stream(a.h, b.id, 100 + i, options[i].json, &h);
        if (rc != options[i].code) fprintf(stderr, "stream option %zu: %s\n", i, options[i].json);
        CHECK_EQ(rc, options[i].code);
        if (rc == KIV_OK) {
            char* st = stats_of(&a, b.id, 100 + i);
            CHECK(st != NULL && strstr(st, "\"tx_window\":65536,") != NULL);
            kiv_free_string(st);
            kiv_mesh_stream_free(h);
        } else {
            CHECK(h == NULL);
        }
    }

    /* a fresh stream's statistics, and none for unknown streams or peers */
    KivStreamHandle* s9 = NULL;
    CHECK_EQ(kiv_mesh_open_stream(a.h, b.id, 9, NULL, &s9), KIV_OK);
    char* st = stats_of(&a, b.id, 9);
    static const char kFresh[] = "{\"tx_seq\":0,\"rx_seq\":0,\"inbound_pending\":0,\"last_activity_ns\":";
    CHECK(st != NULL && strncmp(st, kFresh, sizeof kFresh - 1) == 0);
    CHECK(st != NULL && strstr(st, ",\"active\":true,\"backpressure_events\":0,\"tx_credit_remaining\":65536,"
                                   "\"tx_window\":65536,\"credit_grants_received\":0,\"credit_grants_sent\":0,"
                                   "\"inbound_dropped\":0}") != NULL);
    kiv_free_string(st);
    CHECK_EQ(kiv_mesh_stream_stats(a.h, b.id, 424242, &text, &len), KIV_OK);
    CHECK_STR(text, "null");
    CHECK_EQ(len, 4);
    kiv_free_string(text);
    CHECK_EQ(kiv_mesh_stream_stats(a.h, 12345, 9, &text, &len), KIV_OK);
    CHECK_STR(text, "null");
    kiv_free_string(text);

    /* two packets: the first with "abc" and an empty payload, the second with "xy" */
    const uint8_t* first[2] = {(const uint8_t*)"abc", NULL};
    const size_t first_lens[2] = {3, 0};
    CHECK_EQ(kiv_mesh_send(s9, first, first_lens, 2, a.h), KIV_OK);
    const uint8_t* second[1] = {(const uint8_t*)"xy"};
    const size_t second_len[1] = {2};
    CHECK_EQ(kiv_mesh_send_blocking(s9, second, second_len, 1, a.h), KIV_OK);
    CHECK_EQ(kiv_mesh_send(s9, NULL, NULL, 0, a.h), KIV_OK); /* nothing to send */
    const uint8_t* bad[2] = {(const uint8_t*)"ok", NULL};
    const size_t bad_lens[2] = {2, 5};
    CHECK_EQ(kiv_mesh_send(s9, bad, bad_lens, 2, a.h), KIV_ERR_NULL); /* nothing of it sent */
    CHECK_EQ(kiv_mesh_send(s9, NULL, first_lens, 1, a.h), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_send(NULL, first, first_lens, 1, a.h), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_send(s9, first, first_lens, 1, NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_send(s9, first, first_lens, 1, b.h), KIV_ERR_WRONG_NODE);

    /* stream 9 lands in shard 9 % 4 = 1; the poll takes the oldest first, limit by limit */
    CHECK_EQ(kiv_mesh_recv_shard(b.h, 4, 10, &text, &len), KIV_OK); /* no such shard */
    CHECK_STR(text, "[]");
    CHECK_EQ(len, 2);
    kiv_free_string(text);
    CHECK_EQ(kiv_mesh_recv_shard(b.h, 1, 0, &text, &len), KIV_OK); /* limit 0 takes nothing */
    CHECK_STR(text, "[]");
    kiv_free_string(text);
    char buf[4096];
    CHECK_EQ(recv_events(&b, 1, 3, buf, sizeof buf), 3);
    CHECK_STR(buf, "[{\"id\":\"0:0\",\"payload_b64\":\"YWJj\",\"insertion_ts\":0,\"shard_id\":1},"
                   "{\"id\":\"0:1\",\"payload_b64\":\"\",\"insertion_ts\":0,\"shard_id\":1},"
                   "{\"id\":\"1:0\",\"payload_b64\":\"eHk=\",\"insertion_ts\":1,\"shard_id\":1}]");

    /* five events waiting, limit 3 then the remaining 2 */
    const uint8_t* five[5] = {(const uint8_t*)"1", (const uint8_t*)"2", (const uint8_t*)"3", (const uint8_t*)"4",
                              (const uint8_t*)"5"};
    const size_t five_lens[5] = {1, 1, 1, 1, 1};
    CHECK_EQ(kiv_mesh_send(s9, five, five_lens, 5, a.h), KIV_OK);
    /* the packet's events are queued in one step: the first poll that sees any sees all five */
    const double five_deadline = now_s() + 10.0;
    int n3 = 0, n2 = 0;
    text = NULL;
    while (now_s() < five_deadline) {
        CHECK_EQ(kiv_mesh_recv_shard(b.h, 1, 3, &text, &len), KIV_OK);
        if (text == NULL || len > 2) break;
        kiv_free_string(text);
        text = NULL;
        sleep_ms(10);
    }
    for (const char* p = text; p && (p = strstr(p, "{\"id\":")) != NULL; ++p) ++n3;
    CHECK(text != NULL && strstr(text, "\"id\":\"2:0\"") != NULL && strstr(text, "\"id\":\"2:2\"") != NULL);
    kiv_free_string(text);
    CHECK_EQ(stream_stat(&b, a.id, 9, "inbound_pending"), 2); /* the stream's events waiting for a poll */
    CHECK_EQ(kiv_mesh_recv_shard(b.h, 1, 1000, &text, &len), KIV_OK);
    for (const char* p = text; p && (p = strstr(p, "{\"id\":")) != NULL; ++p) ++n2;
    CHECK(text != NULL && strstr(text, "\"id\":\"2:4\"") != NULL);
    kiv_free_string(text);
    CHECK_EQ(n3, 3);
    CHECK_EQ(n2, 2);
    CHECK_EQ(stream_stat(&b, a.id, 9, "inbound_pending"), 0);

    /* a second open of the same stream: another handle on the one stream */
    KivStreamHandle* s9b = NULL;
    CHECK_EQ(kiv_mesh_open_stream(a.h, b.id, 9, "{\"window_bytes\":0}", &s9b), KIV_OK);
    CHECK(s9b != s9);
    kiv_mesh_stream_free(s9b);
    kiv_mesh_stream_free(s9b); /* a second free does nothing */
    CHECK_EQ(kiv_mesh_send(s9, second, second_len, 1, a.h), KIV_OK);
    CHECK_EQ(kiv_mesh_send(s9b, second, second_len, 1, a.h), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_send(s9b, second, second_len, 1, NULL), KIV_ERR_NULL);

    /* a window of 0 never fills */
    KivStreamHandle* open_window = NULL;
    CHECK_EQ(kiv_mesh_open_stream(a.h, b.id, 21, "[null,0,null]", &open_window), KIV_OK);
    st = stats_of(&a, b.id, 21);
    CHECK(st != NULL && strstr(st, "\"tx_window\":0,") != NULL);
    kiv_free_string(st);
    uint8_t big[4000] = {0};
    const uint8_t* bigp[1] = {big};
    const size_t big_len[1] = {sizeof big};
    for (int i = 0; i < 40; ++i) CHECK_EQ(kiv_mesh_send(open_window, bigp, big_len, 1, a.h), KIV_OK);
    kiv_mesh_stream_free(open_window);

    /* a window too small for one packet: every attempt meets back-pressure; the retry count is the
     * number of extra attempts */
    KivStreamHandle* tight = NULL;
    CHECK_EQ(kiv_mesh_open_stream(a.h, b.id, 22, "{\"window_bytes\":100}", &tight), KIV_OK);
    const uint8_t* p64[1] = {big};
    const size_t len64[1] = {64};
    CHECK_EQ(kiv_mesh_send(tight, p64, len64, 1, a.h), KIV_ERR_WOULD_BLOCK);
    CHECK_EQ(stream_stat(&a, b.id, 22, "backpressure_events"), 1);
    CHECK_EQ(kiv_mesh_send_with_retry(tight, p64, len64, 1, 0, a.h), KIV_ERR_WOULD_BLOCK);
    CHECK_EQ(stream_stat(&a, b.id, 22, "backpressure_events"), 2);
    CHECK_EQ(kiv_mesh_send_with_retry(tight, p64, len64, 1, 3, a.h), KIV_ERR_WOULD_BLOCK);
    CHECK_EQ(stream_stat(&a, b.id, 22, "backpressure_events"), 6);

    /* a reference that outlives its handle keeps the node and its loops running: b still answers
     * a's packets (a membership request) after b's handle is gone */
    CHECK_EQ(kiv_mesh_register_channel(b.h, "{\"name\":\"alive\"}"), KIV_OK);
    KivArcRef* keep_b = kiv_mesh_arc_clone(b.h);
    KivArcRef* registry_b = kiv_mesh_channel_configs_arc_clone(b.h);
    CHECK(keep_b != NULL && registry_b != NULL);
    kiv_mesh_free(b.h);
    CHECK_EQ(kiv_mesh_start(b.h), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_subscribe_channel(a.h, b.id, "alive"), KIV_OK);
    kiv_mesh_channel_configs_arc_free(registry_b);
    kiv_mesh_arc_free(keep_b); /* the last reference: b is torn down here */

    /* a send blocked in its retries holds the mesh handle: the free gives up after about 5 s, the
     * handle answers -8 from then on, and the send still ends on its own. Its pauses (about 11 s)
     * outlast the free by more than this thread may be held up between the send's first attempt
     * and the free, and by more than the bound below, so the free cannot end by seeing the send
     * end, whether it gives up or not */
    KivArcRef* keep_a = kiv_mesh_arc_clone(a.h);
    CHECK(keep_a != NULL);
    SendCall call = {tight, a.h, 60, -999};
    pthread_t t;
    pthread_create(&t, NULL, send_retrying, &call);
    const double bp_deadline = now_s() + 30.0;
    while (stream_stat(&a, b.id, 22, "backpressure_events") < 7 && now_s() < bp_deadline) sleep_ms(5);
    const double t0 = now_s();
    kiv_mesh_free(a.h);
    const double waited = now_s() - t0;
    CHECK(waited >= 4.5 && waited < 8.0);
    CHECK_EQ(kiv_mesh_node_id(a.h), 0);
    pthread_join(t, NULL);
    CHECK_EQ(call.rc, KIV_ERR_WOULD_BLOCK);
    CHECK_EQ(kiv_mesh_send(tight, p64, len64, 1, a.h), KIV_ERR_CLOSED); /* needs a live mesh handle */
    kiv_mesh_stream_free(tight);

    kiv_mesh_stream_free(s9);
    kiv_mesh_arc_free(keep_a);
    CHECK_EQ(kiv_mesh_shutdown(c.h), KIV_OK); /* never started: at once */
    CHECK_EQ(kiv_mesh_shutdown(c.h), KIV_OK);
    CHECK_EQ(kiv_mesh_start(c.h), KIV_OK); /* after shutdown: nothing starts */
    CHECK(kiv_mesh_node_id(c.h) == c.id);
    kiv_mesh_free(c.h);
}

/* A new session with the peer replaces the old one and its streams: old handles get -113 at once and
 * keep getting it after the id is opened again in the new session, whose stream only the new open
 * reaches. (Responders answer before start, so neither node is started.) */
static void reopened_stream(void) {
    Node a, b;
    CHECK_EQ(make_node(&a, 0), 0);
    CHECK_EQ(make_node(&b, 0), 0);
    join_nodes(&a, &b);
    KivStreamHandle* old = NULL;
    CHECK_EQ(kiv_mesh_open_stream(a.h, b.id, 5, NULL, &old), KIV_OK);
    const uint8_t* p[1] = {(const uint8_t*)"x"};
    const size_t l[1] = {1};
    CHECK_EQ(kiv_mesh_send(old, p, l, 1, a.h), KIV_OK);
    join_nodes(&a, &b);
    CHECK_EQ(kiv_mesh_send(old, p, l, 1, a.h), KIV_ERR_NOT_CONNECTED);
    CHECK_EQ(kiv_mesh_send_blocking(old, p, l, 1, a.h), KIV_ERR_NOT_CONNECTED); /* never retried */
    CHECK_EQ(kiv_mesh_send(old, NULL, NULL, 0, a.h), KIV_ERR_NOT_CONNECTED);
    KivStreamHandle* fresh = NULL;
    CHECK_EQ(kiv_mesh_open_stream(a.h, b.id, 5, NULL, &fresh), KIV_OK);
    CHECK_EQ(kiv_mesh_send(old, p, l, 1, a.h), KIV_ERR_NOT_CONNECTED);
    CHECK_EQ(stream_stat(&a, b.id, 5, "tx_seq"), 0); /* nothing of the old handle's went out on it */
    CHECK_EQ(kiv_mesh_send(fresh, p, l, 1, a.h), KIV_OK);
    CHECK_EQ(kiv_mesh_send(old, p, l, 1, a.h), KIV_ERR_NOT_CONNECTED);
    CHECK_EQ(stream_stat(&a, b.id, 5, "tx_seq"), 1);
    kiv_mesh_stream_free(old);
    kiv_mesh_stream_free(fresh);

    /* shutdown stops the loops of a started node; the handle stays live until freed */
    CHECK_EQ(kiv_mesh_start(a.h), KIV_OK);
    CHECK_EQ(kiv_mesh_shutdown(a.h), KIV_OK);
    CHECK_EQ(kiv_mesh_shutdown(a.h), KIV_OK);
    CHECK_EQ(kiv_mesh_start(a.h), KIV_OK);
    char* key = NULL;
    size_t len = 0;
    CHECK_EQ(kiv_mesh_public_key_hex(a.h, &key, &len), KIV_OK);
    CHECK_STR(key, a.key);
    kiv_free_string(key);
    CHECK(kiv_mesh_node_id(a.h) == a.id);
    kiv_mesh_free(a.h);
    kiv_mesh_free(b.h);
}

static void ipv6(void) {
    Node a, b;
    if (make_node(&a, 1) != 0) {
        printf("test_mesh: no IPv6 loopback here, skipping the IPv6 case\n");
        return;
    }
    CHECK_EQ(make_node(&b, 1), 0);
    join_nodes(&a, &b); /* b's accept reports "[::1]:<port>" */
    kiv_mesh_free(a.h);
    kiv_mesh_free(b.h);
}

int main(void) {
    config_table();
    freed_handle_codes();
    nat_entries();
    streams();
    reopened_stream();
    ipv6();
    return kt_finish("test_mesh");
}
