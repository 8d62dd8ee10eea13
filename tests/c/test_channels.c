#define _GNU_SOURCE
/* Channels through the C interface alone, with three nodes on 127.0.0.1: publisher P (its identity
 * from a known seed, so the test can issue tokens in its name), subscribers A and B, and C, joined
 * to P but never started. Registration table, subscribe and publish with the report, token
 * channels, unsubscribe, the failures a host can cause, freed handles, and a subscriber that
 * falls silent. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kiv.h"
#include "support.h"

#define P_SEED "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"

/* The inbound shard a channel's publishes land in: ((1 << 48) | hash) % 4 shards. */
static uint16_t channel_shard(const char* channel) {
    uint16_t hash = 0;
    CHECK_EQ(kiv_channel_hash(channel, &hash), KIV_OK);
    return (uint16_t)(((UINT64_C(1) << 48) | hash) % 4);
}

/* How many events carrying payload_b64 the node takes out of the channel's shard, waiting until
 * `want` came (10 s at most); with want 0 it looks once after a short pause. */
static int received(TestNode* n, const char* channel, const char* payload_b64, int want) {
    char needle[128];
    snprintf(needle, sizeof needle, "\"payload_b64\":\"%s\"", payload_b64);
    int got = 0;
    if (want == 0) sleep_ms(200);
    const double deadline = test_now_s() + 10.0;
    do {
        char* text = NULL;
        size_t len = 0;
        CHECK_EQ(kiv_mesh_recv_shard(n->h, channel_shard(channel), 1000, &text, &len), KIV_OK);
        if (text == NULL) break;
        for (const char* p = text; (p = strstr(p, needle)) != NULL; ++p) ++got;
        kiv_free_string(text);
        if (got < want) sleep_ms(10);
    } while (got < want && test_now_s() < deadline);
    return got;
}

/* Whether n's capability index lists the node `id`. */
static int indexes(TestNode* n, uint64_t id) {
    char* text = NULL;
    size_t len = 0;
    CHECK_EQ(kiv_mesh_find_nodes(n->h, "{}", &text, &len), KIV_OK);
    int found = 0;
    for (const char* p = text != NULL && text[0] == '[' ? text + 1 : ""; *p != '\0' && *p != ']';) {
        char* end = NULL;
        if (strtoull(p, &end, 10) == id) found = 1;
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
    }
    kiv_free_string(text);
    return found;
}

/* kiv_mesh_publish of a text; its report goes into report (or "" when the call failed). */
static int32_t publish(TestNode* p, const char* channel, const char* payload, const char* options, char* report,
                       size_t cap) {
    char* out = NULL;
    size_t len = 0;
    const int32_t rc = kiv_mesh_publish(p->h, channel, (const uint8_t*)payload, strlen(payload), options, &out, &len);
    report[0] = '\0';
    if (rc == KIV_OK) {
        CHECK(out != NULL && strlen(out) == len);
        if (out != NULL) snprintf(report, cap, "%s", out);
        kiv_free_string(out);
    } else {
        CHECK(out == NULL);
    }
    return rc;
}

static void registration_table(KivMeshHandle* p) {
    static const struct {
        const char* text;
        int32_t code;
    } cases[] = {
        {"{\"name\":\"plain\"}", KIV_OK},
        {"{\"name\":\"a\",\"visibility\":\"Global\"}", KIV_ERR_CHANNEL},
        {"{\"name\":\"\"}", KIV_ERR_CHANNEL},
        {"{\"visibility\":\"global\"}", KIV_ERR_INVALID},
        {"{\"name\":\"a\",\"priority\":256}", KIV_ERR_INVALID},
        {"{\"name\":\"a\",\"priority\":1.0}", KIV_ERR_INVALID},
        {"{\"name\":\"a\",\"max_rate_pps\":0}", KIV_OK},
        {"{\"name\":\"a\",\"name\":\"b\"}", KIV_ERR_INVALID},
        {"{\"name\":\"a\",\"later\":[1,2,{\"x\":null}]}", KIV_OK},
        {"[\"arr\",null,null,true,null,null,null,null]", KIV_OK},
        {"[\"a\"]", KIV_ERR_INVALID},
        {"{\"name\":\"a//b\",", KIV_ERR_INVALID},
        {"{\"name\":\"a\",\"visibility\":\"exported\",\"publish_caps\":{\"require_tags\":[\"x\"]}}", KIV_OK},
        {"{\"name\":\"\xff\"}", KIV_ERR_UTF8},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const int32_t rc = kiv_mesh_register_channel(p, cases[i].text);
        if (rc != cases[i].code) fprintf(stderr, "registration %zu: %s\n", i, cases[i].text);
        CHECK_EQ(rc, cases[i].code);
    }
    CHECK_EQ(kiv_mesh_register_channel(NULL, "{\"name\":\"a\"}"), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_register_channel(p, NULL), KIV_ERR_NULL);
}

static void argument_checks(TestNode* p, TestNode* a) {
    char* out = NULL;
    size_t len = 0;
    const uint8_t byte = 1;
    CHECK_EQ(kiv_mesh_publish(NULL, "news", &byte, 1, NULL, &out, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_publish(p->h, NULL, &byte, 1, NULL, &out, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_publish(p->h, "news", &byte, 1, NULL, NULL, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_publish(p->h, "news", &byte, 1, NULL, &out, NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_publish(p->h, "news", NULL, 5, NULL, &out, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_publish(p->h, "\xff", &byte, 1, NULL, &out, &len), KIV_ERR_UTF8);
    CHECK_EQ(kiv_mesh_publish(p->h, "a//b", &byte, 1, "{", &out, &len), KIV_ERR_CHANNEL); /* the name first */
    CHECK_EQ(kiv_mesh_publish(p->h, "news", &byte, 1, "{\"reliability\":\"RELIABLE\"}", &out, &len), KIV_ERR_CHANNEL);
    CHECK_EQ(kiv_mesh_publish(p->h, "news", &byte, 1, "{\"on_failure\":\"never\"}", &out, &len), KIV_ERR_CHANNEL);
    CHECK_EQ(kiv_mesh_publish(p->h, "news", &byte, 1, "{\"reliability\":1}", &out, &len), KIV_ERR_INVALID);
    CHECK_EQ(kiv_mesh_publish(p->h, "news", &byte, 1, "{\"max_inflight\":-1}", &out, &len), KIV_ERR_INVALID);
    CHECK_EQ(kiv_mesh_publish(p->h, "news", &byte, 1, "[\"reliable\"]", &out, &len), KIV_ERR_INVALID);
    CHECK_EQ(kiv_mesh_publish(p->h, "news", &byte, 1, "\xff", &out, &len), KIV_ERR_UTF8);
    CHECK_EQ(kiv_mesh_publish(p->h, "news", &byte, (size_t)INT64_MAX + 1, NULL, &out, &len), KIV_ERR_INVALID);
    CHECK(out == NULL);

    uint8_t token[159] = {0};
    CHECK_EQ(kiv_mesh_subscribe_channel(NULL, p->id, "news"), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_subscribe_channel(a->h, p->id, NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_subscribe_channel(a->h, p->id, "\xff"), KIV_ERR_UTF8);
    CHECK_EQ(kiv_mesh_subscribe_channel(a->h, p->id, "a//b"), KIV_ERR_CHANNEL);
    CHECK_EQ(kiv_mesh_unsubscribe_channel(a->h, p->id, "/a"), KIV_ERR_CHANNEL);
    CHECK_EQ(kiv_mesh_subscribe_channel_with_token(a->h, p->id, "news", token, 158), KIV_ERR_TOKEN_FORMAT);
    CHECK_EQ(kiv_mesh_subscribe_channel_with_token(a->h, p->id, "a//b", token, 158), KIV_ERR_CHANNEL);
    CHECK_EQ(kiv_mesh_subscribe_channel_with_token(a->h, p->id, "news", NULL, 0), KIV_ERR_NULL);
    /* No session with that node id: refused at once. */
    const double t0 = test_now_s();
    CHECK_EQ(kiv_mesh_subscribe_channel(a->h, 12345, "news"), KIV_ERR_CHANNEL);
    CHECK(test_now_s() - t0 < 4.0);
}

/* A token in P's name for the subscriber's entity, written into token (159 bytes). */
static void token_for(TestNode* subscriber, const char* channel, uint8_t* token) {
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = 0x5a;
    KivIdentityHandle* p_identity = NULL;
    CHECK_EQ(kiv_identity_from_seed(seed, sizeof seed, &p_identity), KIV_OK);
    uint8_t entity[32];
    CHECK_EQ(kiv_mesh_entity_id(subscriber->h, entity), KIV_OK);
    uint8_t* made = NULL;
    size_t made_len = 0;
    CHECK_EQ(kiv_identity_issue_token(p_identity, entity, sizeof entity, "[\"subscribe\"]", channel, 3600, 0, &made,
                                      &made_len),
             KIV_OK);
    CHECK_EQ(made_len, 159);
    if (made != NULL) memcpy(token, made, 159);
    kiv_free_bytes(made, made_len);
    kiv_identity_free(p_identity);
}

/* A subscriber that falls silent (its node shut down) is declared failed by the publisher after
 * three session time-outs; a publish then sends it nothing and names it in the report, while the
 * live subscriber still gets the message. */
static void silent_subscriber(void) {
    const char* quick = "\"heartbeat_ms\":100,\"session_timeout_ms\":1000";
    TestNode q, live, silent;
    if (test_node_make_with(&q, 0, NULL, quick) != 0 || test_node_make_with(&live, 0, NULL, quick) != 0 ||
        test_node_make_with(&silent, 0, NULL, quick) != 0) {
        CHECK(0);
        return;
    }
    test_node_join(&live, &q);
    test_node_join(&silent, &q);
    CHECK_EQ(kiv_mesh_register_channel(q.h, "{\"name\":\"news\"}"), KIV_OK);
    CHECK_EQ(kiv_mesh_start(q.h), KIV_OK);
    CHECK_EQ(kiv_mesh_start(live.h), KIV_OK);
    CHECK_EQ(kiv_mesh_start(silent.h), KIV_OK);
    CHECK_EQ(kiv_mesh_subscribe_channel(live.h, q.id, "news"), KIV_OK);
    CHECK_EQ(kiv_mesh_subscribe_channel(silent.h, q.id, "news"), KIV_OK);
    CHECK_EQ(kiv_mesh_shutdown(silent.h), KIV_OK);

    char expected[512];
    snprintf(expected, sizeof expected,
             "{\"attempted\":2,\"delivered\":1,\"errors\":[{\"node_id\":%llu,\"message\":\"connection error: "
             "publish: peer 0x%llx is declared failed\"}]}",
             (unsigned long long)silent.id, (unsigned long long)silent.id);
    char report[512] = "";
    const double deadline = test_now_s() + 30.0;
    while (test_now_s() < deadline) {
        CHECK_EQ(publish(&q, "news", "x", NULL, report, sizeof report), KIV_OK);
        if (strcmp(report, expected) == 0) break;
        sleep_ms(50);
    }
    CHECK_STR(report, expected);
    kiv_mesh_free(silent.h);
    kiv_mesh_free(live.h);
    kiv_mesh_free(q.h);
}

int main(void) {
    TestNode p, a, b, c;
    if (test_node_make_seeded(&p, 0, P_SEED) != 0 || test_node_make(&a, 0) != 0 || test_node_make(&b, 0) != 0 ||
        test_node_make(&c, 0) != 0) {
        fprintf(stderr, "cannot make nodes\n");
        return 1;
    }
    test_node_join(&a, &p);
    test_node_join(&b, &p);
    test_node_join(&c, &p);
    registration_table(p.h);
    CHECK_EQ(kiv_mesh_register_channel(p.h, "{\"name\":\"news\"}"), KIV_OK);
    CHECK_EQ(kiv_mesh_register_channel(p.h, "{\"name\":\"vault\",\"require_token\":true}"), KIV_OK);
    CHECK_EQ(kiv_mesh_register_channel(p.h, "{\"name\":\"gate\",\"require_token\":true}"), KIV_OK);
    CHECK_EQ(kiv_mesh_start(p.h), KIV_OK);
    CHECK_EQ(kiv_mesh_start(a.h), KIV_OK);
    CHECK_EQ(kiv_mesh_start(b.h), KIV_OK);
    argument_checks(&p, &a);

    /* Both subscribe; one publish reaches both on the channel's shard. */
    CHECK_EQ(kiv_mesh_subscribe_channel(a.h, p.id, "news"), KIV_OK);
    CHECK_EQ(kiv_mesh_subscribe_channel(b.h, p.id, "news"), KIV_OK);
    char report[512];
    CHECK_EQ(publish(&p, "news", "hello", NULL, report, sizeof report), KIV_OK);
    CHECK_STR(report, "{\"attempted\":2,\"delivered\":2,\"errors\":[]}");
    CHECK_EQ(received(&a, "news", "aGVsbG8=", 1), 1);
    CHECK_EQ(received(&b, "news", "aGVsbG8=", 1), 1);
    /* An empty payload may come without a pointer. */
    char* out = NULL;
    size_t len = 0;
    CHECK_EQ(kiv_mesh_publish(p.h, "news", NULL, 0, "[\"reliable\",\"collect\",0]", &out, &len), KIV_OK);
    CHECK_STR(out, "{\"attempted\":2,\"delivered\":2,\"errors\":[]}");
    kiv_free_string(out);

    /* Unsubscribing stops delivery; unsubscribing again, or from a channel never joined, is fine. */
    CHECK_EQ(kiv_mesh_unsubscribe_channel(a.h, p.id, "news"), KIV_OK);
    CHECK_EQ(kiv_mesh_unsubscribe_channel(a.h, p.id, "news"), KIV_OK);
    CHECK_EQ(kiv_mesh_unsubscribe_channel(a.h, p.id, "never/joined"), KIV_OK);
    CHECK_EQ(publish(&p, "news", "again", "{\"on_failure\":\"fail_fast\"}", report, sizeof report), KIV_OK);
    CHECK_STR(report, "{\"attempted\":1,\"delivered\":1,\"errors\":[]}");
    CHECK_EQ(received(&b, "news", "YWdhaW4=", 1), 1);
    CHECK_EQ(received(&a, "news", "YWdhaW4=", 0), 0);

    /* Unregistered channels: nobody may join; a publish there reaches nobody. */
    CHECK_EQ(kiv_mesh_subscribe_channel(a.h, p.id, "nowhere"), KIV_ERR_CHANNEL);
    CHECK_EQ(publish(&p, "nowhere", "x", NULL, report, sizeof report), KIV_OK);
    CHECK_STR(report, "{\"attempted\":0,\"delivered\":0,\"errors\":[]}");

    /* Token channels: P must know A's entity (A announces), then only a token in P's name admits.
     * P learns the entity from A's signed announcement, which it indexes after binding the entity:
     * the wait is for A in P's index. Trying the token until it works would not do: every refusal
     * counts towards P's block on A, which a slow announcement would reach. */
    CHECK_EQ(kiv_mesh_announce_capabilities(a.h, "{}"), KIV_OK);
    const double deadline = test_now_s() + 30.0;
    while (!indexes(&p, a.id) && test_now_s() < deadline) sleep_ms(10);
    CHECK(indexes(&p, a.id));
    CHECK_EQ(kiv_mesh_subscribe_channel(a.h, p.id, "vault"), KIV_ERR_UNAUTHORIZED);
    uint8_t token[159];
    token_for(&a, "vault", token);
    CHECK_EQ(kiv_mesh_subscribe_channel_with_token(a.h, p.id, "vault", token, sizeof token), KIV_OK);
    uint8_t junk[159];
    memset(junk, 0x33, sizeof junk);
    CHECK_EQ(kiv_mesh_subscribe_channel_with_token(b.h, p.id, "vault", junk, sizeof junk), KIV_ERR_UNAUTHORIZED);
    /* P holds no publish token for itself: it may not publish there. */
    CHECK_EQ(publish(&p, "vault", "x", NULL, report, sizeof report), KIV_ERR_CHANNEL);

    /* Registering again replaces the whole configuration: the token requirement goes. */
    CHECK_EQ(kiv_mesh_subscribe_channel(b.h, p.id, "gate"), KIV_ERR_UNAUTHORIZED);
    CHECK_EQ(kiv_mesh_register_channel(p.h, "{\"name\":\"gate\"}"), KIV_OK);
    CHECK_EQ(kiv_mesh_subscribe_channel(b.h, p.id, "gate"), KIV_OK);

    /* C never started: nothing hands it the answer, so it waits out the 5 s. */
    const double t0 = test_now_s();
    CHECK_EQ(kiv_mesh_subscribe_channel(c.h, p.id, "news"), KIV_ERR_CHANNEL);
    CHECK(test_now_s() - t0 >= 4.5);

    /* Registration works on a node that was shut down; every entry refuses a freed handle. */
    CHECK_EQ(kiv_mesh_shutdown(b.h), KIV_OK);
    CHECK_EQ(kiv_mesh_register_channel(b.h, "{\"name\":\"late\"}"), KIV_OK);
    kiv_mesh_free(c.h);
    CHECK_EQ(kiv_mesh_register_channel(c.h, "{\"name\":\"a\"}"), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_publish(c.h, "news", NULL, 0, NULL, &out, &len), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_subscribe_channel(c.h, p.id, "news"), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_subscribe_channel_with_token(c.h, p.id, "news", token, sizeof token), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_unsubscribe_channel(c.h, p.id, "news"), KIV_ERR_CLOSED);

    kiv_mesh_free(a.h);
    kiv_mesh_free(b.h);
    kiv_mesh_free(p.h);

    silent_subscriber();
    return kt_finish("test_channels");
}
