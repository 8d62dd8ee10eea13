/* A bus over a real redis-server: ingest every way, flush, read everything back with both poll
 * entries and the cursor, the too-small-buffer fallback, statistics and shutdown. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kiv.h"
#include "support.h"

#define U8(s) ((const uint8_t*)(s))
#define MAX_EVENTS 64

/* expected and seen are parallel arrays: seen[i] counts how often the text in expected[i] came
   back. Only expect() adds entries, and the ingest steps add 31 (three loops of 8, then 4 and 3),
   within MAX_EVENTS. */
static char expected[MAX_EVENTS][64];
static int expected_count = 0;
static int seen[MAX_EVENTS];

/* Appends the exact text an event should come back as. Texts must differ from one another, because
   mark_seen credits the first match, and must stay under 64 bytes or they are cut and never match. */
static const char* expect(const char* stored) {
    snprintf(expected[expected_count], sizeof expected[0], "%s", stored);
    return expected[expected_count++];
}

static void ingest_every_way(KivBusHandle* b) {
    char text[64];
    for (int i = 0; i < 8; i++) {
        /* JSON ingest stores the re-serialised value, keys ascending. */
        int n = snprintf(text, sizeof text, "{ \"via\": \"json\", \"k\": %d }", i);
        char stored[64];
        snprintf(stored, sizeof stored, "{\"k\":%d,\"via\":\"json\"}", i);
        expect(stored);
        CHECK_EQ(kiv_ingest(b, U8(text), (size_t)n), KIV_OK);
    }
    for (int i = 0; i < 8; i++) {
        int n = snprintf(text, sizeof text, "{\"via\":\"raw\", \"k\":%d}", i);
        /* Raw ingest keeps the bytes as given, including the space after the comma, so the input
           itself is the expected text. */
        expect(text);
        CHECK_EQ(kiv_ingest_raw(b, U8(text), (size_t)n), KIV_OK);
    }
    for (int i = 0; i < 8; i++) {
        int n = snprintf(text, sizeof text, "[\"raw_ex\",%d]", i);
        expect(text);
        /* The shard id starts at 0xFFFF, outside the range of four shards, so the check passes
           only if the call filled it in. */
        KivIngestResult r = {0xFFFF, 0};
        CHECK_EQ(kiv_ingest_raw_ex(b, U8(text), (size_t)n, &r), KIV_OK);
        CHECK(r.shard_id < 4);
    }
    /* Each array element becomes an event of its own, whatever its JSON type, and the return value
       is the number taken. */
    CHECK_EQ(kiv_ingest_batch(b, "[{\"z\":1,\"a\":0}, 7, \"batch\", null]"), 4);
    expect("{\"a\":0,\"z\":1}");
    expect("7");
    expect("\"batch\"");
    expect("null");
    static const char* const raws[] = {"{\"raw_batch\":0}", "{\"raw_batch\":1}", "{\"raw_batch\":2}"};
    /* The NULL entry with length 3 is passed over without ending the batch: the two events behind
       it are still taken, hence 3 out of 4. */
    const uint8_t* evs[4] = {U8(raws[0]), NULL, U8(raws[1]), U8(raws[2])};
    size_t lens[4] = {strlen(raws[0]), 3, strlen(raws[1]), strlen(raws[2])};
    CHECK_EQ(kiv_ingest_raw_batch(b, evs, lens, 4), 3);
    for (int i = 0; i < 3; i++) expect(raws[i]);
}

static void mark_seen(const char* raw, size_t len) {
    for (int i = 0; i < expected_count; i++) {
        /* The length is compared first, so memcmp stays within both texts and a mere prefix does
           not count as a match. */
        if (strlen(expected[i]) == len && memcmp(expected[i], raw, len) == 0) {
            seen[i]++;
            return;
        }
    }
    fprintf(stderr, "unexpected event %.*s\n", (int)len, raw);
    kt_failures++;
}

static void check_each_seen_once(void) {
    for (int i = 0; i < expected_count; i++) {
        if (seen[i] != 1) fprintf(stderr, "event %s seen %d times\n", expected[i], seen[i]);
        CHECK_EQ(seen[i], 1);
        /* Clearing the counter lets another pass start from zero. */
        seen[i] = 0;
    }
}

/* Reads in pages of at most 7, so 31 events need five or more rounds. The cap of 100 rounds turns
   a cursor that never advances into a failed check instead of an endless loop. */
static void read_back_with_poll_ex(KivBusHandle* b) {
    char* cursor = NULL;
    int rounds = 0;
    for (; rounds < 100; rounds++) {
        KivPollResult r;
        CHECK_EQ(kiv_poll_ex(b, 7, cursor, &r), KIV_OK);
        CHECK(r.count <= 7);
        for (size_t i = 0; i < r.count; i++) {
            CHECK(r.events[i].id_len > 0);
            CHECK(r.events[i].shard_id < 4);
            mark_seen((const char*)r.events[i].raw, r.events[i].raw_len);
        }
        /* The cursor is copied because the result that holds it is freed below. When a page brings
           none, the old one stays, so the next poll does not start again from the beginning. */
        if (r.next_cursor != NULL) {
            free(cursor);
            cursor = strdup(r.next_cursor);
        }
        /* Taken before the result is freed. An empty page alone does not end the loop while
           has_more is set. */
        const int done = r.count == 0 && !r.has_more;
        kiv_free_poll_result(&r);
        if (done) break;
    }
    CHECK(rounds < 100);
    free(cursor);
    check_each_seen_once();
}

/* The value of "next_id" in a response, or NULL for null. */
static char* next_id_of(const char* response) {
    /* The pattern includes the opening quote, so a null value does not match. The returned copy
       belongs to the caller. */
    const char* p = strstr(response, "\"next_id\":\"");
    if (p == NULL) return NULL;
    p += strlen("\"next_id\":\"");
    const char* end = strchr(p, '"');
    return end ? strndup(p, (size_t)(end - p)) : NULL;
}

/* Starts without a cursor and must find all events again: the earlier pass with kiv_poll_ex did
   not use them up. */
static void read_back_with_poll(KivBusHandle* b) {
    static char buf[1 << 16];
    char request[512];
    char* cursor = NULL;
    int total = 0, rounds = 0;
    for (; rounds < 100; rounds++) {
        if (cursor) snprintf(request, sizeof request, "{\"limit\": 10, \"cursor\": \"%s\"}", cursor);
        else snprintf(request, sizeof request, "{\"limit\": 10}");
        int32_t n = kiv_poll(b, request, buf, sizeof buf);
        CHECK(n > 0);
        if (n <= 0) break;
        /* The return value is the length of the text without its terminating zero. */
        CHECK_EQ(strlen(buf), n);
        int count = atoi(strstr(buf, "\"count\":") + 8);
        total += count;
        /* The closing brace in the pattern also requires parse_errors to be the last key. */
        CHECK(strstr(buf, "\"parse_errors\":0}") != NULL);
        char* next = next_id_of(buf);
        if (next) {
            free(cursor);
            cursor = next;
        }
        if (count == 0 && strstr(buf, "\"has_more\":false")) break;
    }
    CHECK_EQ(total, expected_count);
    free(cursor);

    /* Payloads are written back from their parsed form. */
    CHECK_EQ(kiv_poll(b, "{\"limit\": 1000}", buf, sizeof buf) > 0, 1);
    CHECK(strstr(buf, "{\"k\":3,\"via\":\"raw\"}") != NULL);
    CHECK(strstr(buf, "[\"raw_ex\",3]") != NULL);
    CHECK(strstr(buf, "{\"a\":0,\"z\":1}") != NULL);
}

/* A response that does not fit gives the fallback with the request's own cursor; asking again
 * with that cursor and room enough returns the same events. */
static void check_fallback(KivBusHandle* b) {
    static char buf[1 << 16];
    /* Takes the first 5 events to get a cursor behind them; 31 - 5 = 26 remain for the requests
       below. */
    CHECK(kiv_poll(b, "{\"limit\": 5}", buf, sizeof buf) > 0);
    char* cursor = next_id_of(buf);
    CHECK(cursor != NULL);
    if (cursor == NULL) return;

    char request[512];
    snprintf(request, sizeof request, "{\"limit\": 1000, \"cursor\": \"%s\"}", cursor);
    char small[256];
    CHECK_EQ(kiv_poll(b, request, small, sizeof small), KIV_ERR_BUFFER_TOO_SMALL);
    char want[512];
    /* events_dropped reports the 26 events that were held back, while count is 0 and next_id
       repeats the cursor that was sent. */
    snprintf(want, sizeof want,
             "{\"buffer_too_small\":true,\"count\":0,\"events\":[],\"events_dropped\":%d,\"has_more\":true,"
             "\"next_id\":\"%s\",\"parse_errors\":0}",
             expected_count - 5, cursor);
    CHECK_STR(small, want);
    int32_t n = kiv_poll(b, request, buf, sizeof buf);
    CHECK(n > 0);
    CHECK_EQ(atoi(strstr(buf, "\"count\":") + 8), expected_count - 5);

    /* The fallback itself too long for the buffer: nothing is written. */
    memset(small, 'x', sizeof small);
    char long_request[1024];
    /* %0200d with the value 0 appends 200 zeros to the cursor. Echoed in a fallback whose fixed
       text alone is over 100 characters, that cannot fit into 256 bytes. */
    snprintf(long_request, sizeof long_request, "{\"limit\": 1000, \"cursor\": \"%s%0200d\"}", cursor, 0);
    int32_t rc = kiv_poll(b, long_request, small, sizeof small);
    CHECK(rc == KIV_ERR_POLL || rc == KIV_ERR_BUFFER_TOO_SMALL);
    free(cursor);
}

static void check_unreachable_server(void) {
    /* Nothing listens on the port of a server that was stopped: init fails, NULL. */
    TestRedis gone;
    if (test_redis_start(&gone) != 0) return;
    char config[256];
    /* A short-lived server supplies the port; the URL is built while it runs, and the stop comes
       before kiv_init. */
    snprintf(config, sizeof config, "{\"redis\": {\"url\": \"redis://127.0.0.1:%d\"}}", gone.port);
    test_redis_stop(&gone);
    CHECK(kiv_init(config) == NULL);
}

int main(void) {
    TestRedis server;
    if (test_redis_start(&server) != 0) {
        fprintf(stderr, "test_redis: cannot start redis-server\n");
        return 1;
    }
    char url[64], config[256];
    test_redis_url(&server, url, sizeof url);
    snprintf(config, sizeof config,
             "{\"num_shards\": 4, \"ring_buffer_capacity\": 1024, \"redis\": {\"url\": \"%s\", \"prefix\": \"ctest\"}}",
             url);
    KivBusHandle* b = kiv_init(config);
    CHECK(b != NULL);
    if (b != NULL) {
        CHECK_EQ(kiv_num_shards(b), 4);
        ingest_every_way(b);
        /* Flushing first makes the statistics and the reads below cover everything that was
           ingested. */
        CHECK_EQ(kiv_flush(b), KIV_OK);
        KivStats s;
        CHECK_EQ(kiv_stats_ex(b, &s), KIV_OK);
        /* The NULL batch entry appears in neither counter: 31 ingested, 0 dropped. */
        CHECK_EQ(s.events_ingested, expected_count);
        CHECK_EQ(s.events_dropped, 0);
        CHECK(s.batches_dispatched >= 1);
        read_back_with_poll_ex(b);
        read_back_with_poll(b);
        check_fallback(b);
        CHECK_EQ(kiv_shutdown(b), KIV_OK);
        /* The handle still answers after shutdown, with KIV_ERR_CLOSED; the compound literal is a
           throwaway result. */
        CHECK_EQ(kiv_poll_ex(b, 1, NULL, &(KivPollResult){0}), KIV_ERR_CLOSED);
    }
    check_unreachable_server();
    test_redis_stop(&server);
    return kt_finish("test_redis");
}
