/* The C interface without a storage server: configuration forms, argument checks with their exact
 * codes, ingest every way, statistics, poll of the no-op adapter, shutdown and the closed handle,
 * and the dedup filter. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kiv.h"
#include "support.h"

/* Counts the bytes of a string literal without its closing NUL, so LEN("plain words") is 11. It
   works on arrays; given a pointer it would measure the pointer, which is why check_poll_requests
   declares its expected text as an array. */
#define LEN(s) (sizeof(s) - 1)
#define U8(s) ((const uint8_t*)(s))

/* The record sizes hosts rely on (the poll overflow check counts 48 bytes per event). */
_Static_assert(sizeof(void*) != 8 || sizeof(KivPolledEvent) == 48, "KivPolledEvent is 48 bytes on 64-bit targets");
/* The build stops here if the record changes size, since a host compiled against the old layout
   would read the counters at the wrong offsets. */
_Static_assert(sizeof(KivStats) == 24, "KivStats holds three 64-bit counters");

/* Moves the handle 4 bytes on, so a handle aligned to 8 bytes no longer is. The result must not be
   dereferenced: it is passed to entries that are expected to refuse it with KIV_ERR_NULL, or with
   0 from kiv_num_shards. */
static KivBusHandle* misaligned(KivBusHandle* b) { return (KivBusHandle*)((char*)b + 4); }

/* Checks the entries that need no bus. Comparing the pointers of two kiv_version calls shows that
   the text is not allocated anew per call, so the caller has nothing to free. The release
   functions have no result to compare; they pass by returning, also when a NULL pointer comes with
   the nonzero length 16. */
static void check_library(void) {
    CHECK_STR(kiv_version(), "0.8.0");
    CHECK(kiv_version() == kiv_version());
    kiv_free_string(NULL);
    kiv_free_bytes(NULL, 0);
    kiv_free_bytes(NULL, 16);
    kiv_free_poll_result(NULL);
}

/* Feeds kiv_init one configuration text per row and compares whether a bus came back. Valid JSON
   that is not an object, such as [] or 5, still gives a bus, as does the empty text. For
   num_shards, 0 and 65536 are refused, while -1, 4.0 and "4" are accepted. A backpressure_mode of
   the wrong type is refused, and so is an unknown spelling such as "dropnewest". */
static void check_init_forms(void) {
    static const struct {
        const char* config;
        int works;
    } cases[] = {
        {"", 1},
        {"{}", 1},
        {"[]", 1},
        {"null", 1},
        {"5", 1},
        {" {\"unknown\": [1, 2]} ", 1},
        {"\xff", 0},
        {"{", 0},
        {"{} x", 0},
        {"{\"num_shards\": 65536}", 0},
        {"{\"num_shards\": 0}", 0},
        {"{\"num_shards\": -1}", 1},
        {"{\"num_shards\": 4.0}", 1},
        {"{\"num_shards\": \"4\"}", 1},
        {"{\"ring_buffer_capacity\": 1000}", 0},
        {"{\"ring_buffer_capacity\": 512}", 0},
        {"{\"ring_buffer_capacity\": 1024}", 1},
        {"{\"backpressure_mode\": \"DropNewest\"}", 1},
        {"{\"backpressure_mode\": \"drop_oldest\"}", 1},
        {"{\"backpressure_mode\": \"FailProducer\"}", 1},
        {"{\"backpressure_mode\": \"fail_producer\"}", 1},
        {"{\"backpressure_mode\": \"dropnewest\"}", 0},
        {"{\"backpressure_mode\": null}", 0},
        {"{\"backpressure_mode\": 1}", 0},
        {"{\"backpressure_mode\": {\"sample\": {\"rate\": 10}}}", 1},
        {"{\"backpressure_mode\": {\"Sample\": {\"rate\": 0}}}", 0},
        {"{\"backpressure_mode\": {\"Sample\": {\"rate\": 4294967296}}}", 0},
        {"{\"backpressure_mode\": {\"sample\": 5}}", 0},
        {"{\"backpressure_mode\": {}}", 0},
        {"{\"redis\": {}}", 1},
        {"{\"redis\": {\"prefix\": \"p\"}}", 1},
        {"{\"redis\": null}", 1},
        {"{\"redis\": {\"url\": 7}}", 1},
        {"{\"redis\": {\"url\": \"\"}}", 0},
        {"{\"kiv\": {}}", 0},
        {"{\"kiv\": null}", 0},
        {"{\"kiv\": {\"bind_addr\": \"127.0.0.1:0\"}}", 0},
    };
    /* No configuration at all is valid too. The default shard count is not fixed here, just that
       there is at least one. */
    KivBusHandle* b = kiv_init(NULL);
    CHECK(b != NULL);
    CHECK(kiv_num_shards(b) >= 1);
    CHECK_EQ(kiv_shutdown(b), KIV_OK);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        b = kiv_init(cases[i].config);
        /* CHECK prints the source text of its condition, which is the same for all rows, so the
           configuration that went wrong is printed here first. */
        if ((b != NULL) != cases[i].works)
            fprintf(stderr, "kiv_init(%s) gave %s\n", cases[i].config, b ? "a bus" : "NULL");
        CHECK((b != NULL) == cases[i].works);
        /* A bus is shut down before b is overwritten by the next row, otherwise its handle would
           be lost while it is still running. */
        if (b != NULL) CHECK_EQ(kiv_shutdown(b), KIV_OK);
    }
    /* Nesting beyond the reader's limit is refused, not followed. */
    char deep[1024];
    /* 300 opening and 300 closing brackets balance, so the text is well-formed JSON and depth is
       the one reason left to refuse it. The NUL goes at index 600, well inside the 1024 bytes. */
    memset(deep, '[', 300);
    memset(deep + 300, ']', 300);
    deep[600] = '\0';
    CHECK(kiv_init(deep) == NULL);

    /* The table above shows just acceptance; this reads the value back, so a configuration that
       was accepted but ignored would show up. */
    b = kiv_init("{\"num_shards\": 3, \"ring_buffer_capacity\": 1024}");
    CHECK_EQ(kiv_num_shards(b), 3);
    CHECK_EQ(kiv_shutdown(b), KIV_OK);
}

/* Pins the exact statistics text, the buffer size it needs and the agreement between the text and
   the record form. */
static void check_stats_text(void) {
    KivBusHandle* b = kiv_init("{\"num_shards\": 2, \"ring_buffer_capacity\": 1024}");
    char buf[300];
    memset(buf, 'x', sizeof buf);
    /* The text is 143 characters and needs one more byte for its NUL, so 143 is one byte short and
       144 is the smallest size that works. The 'x' fill shows that a refused call leaves the
       buffer alone, at its first byte and at the last byte it was offered. */
    CHECK_EQ(kiv_stats(b, buf, 143), KIV_ERR_BUFFER_TOO_SMALL);
    CHECK(buf[0] == 'x' && buf[142] == 'x');
    CHECK_EQ(kiv_stats(b, buf, 144), 143);
    CHECK_STR(buf,
              "{\"batches_dispatched\":0,\"events_dropped\":0,\"events_ingested\":0,\"shard_batches_dispatched\":0,"
              "\"shard_events_dropped\":0,\"shard_events_ingested\":0}");
    /* A NULL target is refused even though the size given with it would be enough. */
    CHECK_EQ(kiv_stats(b, NULL, 144), KIV_ERR_NULL);
    CHECK_EQ(kiv_stats_ex(b, NULL), KIV_ERR_NULL);
    /* The raw entry takes "x" although that is not JSON, and it counts as one ingested event. */
    CHECK_EQ(kiv_ingest_raw(b, U8("x"), 1), KIV_OK);
    KivStats s;
    CHECK_EQ(kiv_stats_ex(b, &s), KIV_OK);
    CHECK_EQ(s.events_ingested, 1);
    CHECK_EQ(s.events_dropped, 0);
    /* The length stays 143 because a counter going from 0 to 1 keeps its single digit. Just the
       two ingested counters are searched for, so the check does not depend on whether a batch was
       dispatched in the meantime. */
    CHECK_EQ(kiv_stats(b, buf, sizeof buf), 143);
    CHECK(strstr(buf, "\"events_ingested\":1,") != NULL);
    CHECK(strstr(buf, "\"shard_events_ingested\":1}") != NULL);
    CHECK_EQ(kiv_shutdown(b), KIV_OK);
}

/* One bus, every ingest entry's argument checks and results. */
static void check_ingest(void) {
    KivBusHandle* b = kiv_init("{\"num_shards\": 1, \"ring_buffer_capacity\": 1024}");
    CHECK(b != NULL);
    /* Shares b's memory and is not a second bus; b alone gets the final successful shutdown. */
    KivBusHandle* m = misaligned(b);
    /* The cast comes before the addition, so the sum is unsigned and gives 2^63 on a 64-bit target
       instead of overflowing a signed type. The data passed with it is one byte long, so an entry
       has to refuse the length before it reads that far. */
    const size_t huge = (size_t)INT64_MAX + 1;

    /* The calls run while the array is being initialized, and C does not fix the order among them.
       A row must therefore not rely on another row having run. The got field holds either an error
       code or a count: the batch of three values gives 3, and the empty array gives 0. The first
       JSON text with a NUL inside is 7 + 1 + 7 = 15 bytes long. */
    struct {
        const char* what;
        int32_t got, want;
    } codes[] = {
        {"ingest NULL handle", kiv_ingest(NULL, U8("1"), 1), KIV_ERR_NULL},
        {"ingest NULL data", kiv_ingest(b, NULL, 1), KIV_ERR_NULL},
        {"ingest misaligned", kiv_ingest(m, U8("1"), 1), KIV_ERR_NULL},
        {"ingest not UTF-8", kiv_ingest(b, U8("\"\xff\""), 3), KIV_ERR_UTF8},
        {"ingest malformed", kiv_ingest(b, U8("{"), 1), KIV_ERR_INVALID},
        {"ingest empty", kiv_ingest(b, U8(""), 0), KIV_ERR_INVALID},
        {"ingest words", kiv_ingest(b, U8("plain words"), LEN("plain words")), KIV_ERR_INVALID},
        {"ingest two values", kiv_ingest(b, U8("1 2"), 3), KIV_ERR_INVALID},
        {"ingest huge length", kiv_ingest(b, U8("1"), huge), KIV_ERR_INVALID},
        {"ingest object", kiv_ingest(b, U8("{\"b\": 1, \"a\": 2}"), LEN("{\"b\": 1, \"a\": 2}")), KIV_OK},
        {"ingest scalar", kiv_ingest(b, U8(" 42 "), 4), KIV_OK},
        /* Every byte given counts: a NUL does not end the JSON text early. */
        {"ingest NUL then a second value", kiv_ingest(b, U8("{\"a\":1}\0{\"b\":2}"), 15), KIV_ERR_INVALID},
        {"ingest value then NUL", kiv_ingest(b, U8("1\0"), 2), KIV_ERR_INVALID},
        {"raw keeps a NUL", kiv_ingest_raw(b, U8("1\0x"), 3), KIV_OK},
        {"raw NULL handle", kiv_ingest_raw(NULL, U8("1"), 1), KIV_ERR_NULL},
        {"raw NULL data", kiv_ingest_raw(b, NULL, 0), KIV_ERR_NULL},
        {"raw misaligned", kiv_ingest_raw(m, U8("1"), 1), KIV_ERR_NULL},
        {"raw not UTF-8", kiv_ingest_raw(b, U8("\xc3"), 1), KIV_ERR_UTF8},
        {"raw huge length", kiv_ingest_raw(b, U8("1"), huge), KIV_ERR_INVALID},
        {"raw words", kiv_ingest_raw(b, U8("plain words"), LEN("plain words")), KIV_OK},
        {"raw empty", kiv_ingest_raw(b, U8(""), 0), KIV_OK},
        {"raw_ex NULL record", kiv_ingest_raw_ex(b, U8("1"), 1, NULL), KIV_OK},
        {"raw_ex misaligned", kiv_ingest_raw_ex(m, U8("1"), 1, NULL), KIV_ERR_NULL},
        {"batch NULL handle", kiv_ingest_batch(NULL, "[]"), KIV_ERR_NULL},
        {"batch NULL text", kiv_ingest_batch(b, NULL), KIV_ERR_NULL},
        {"batch misaligned", kiv_ingest_batch(m, "[]"), KIV_ERR_NULL},
        {"batch not UTF-8", kiv_ingest_batch(b, "[\"\xff\"]"), KIV_ERR_UTF8},
        {"batch object", kiv_ingest_batch(b, "{}"), KIV_ERR_INVALID},
        {"batch scalar", kiv_ingest_batch(b, "5"), KIV_ERR_INVALID},
        {"batch empty text", kiv_ingest_batch(b, ""), KIV_ERR_INVALID},
        {"batch malformed", kiv_ingest_batch(b, "[1,"), KIV_ERR_INVALID},
        {"batch empty array", kiv_ingest_batch(b, " [ ] "), 0},
        {"batch three", kiv_ingest_batch(b, "[1, {\"k\": true}, \"s\"]"), 3},
        {"flush NULL", kiv_flush(NULL), KIV_ERR_NULL},
        {"flush misaligned", kiv_flush(m), KIV_ERR_NULL},
        {"flush", kiv_flush(b), KIV_OK},
        {"num_shards misaligned", kiv_num_shards(m), 0},
        {"num_shards NULL", kiv_num_shards(NULL), 0},
        {"stats misaligned", kiv_stats(m, (char[256]){0}, 256), KIV_ERR_NULL},
        {"stats_ex misaligned", kiv_stats_ex(m, &(KivStats){0}), KIV_ERR_NULL},
        {"shutdown NULL", kiv_shutdown(NULL), KIV_ERR_NULL},
        {"shutdown misaligned", kiv_shutdown(m), KIV_ERR_NULL},
    };
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++) {
        /* The row's name is printed because the failed condition alone would not tell which call
           it was. */
        if (codes[i].got != codes[i].want)
            fprintf(stderr, "%s: got %d, expected %d\n", codes[i].what, codes[i].got, codes[i].want);
        CHECK(codes[i].got == codes[i].want);
    }

    /* Raw batches: unusable entries are skipped and counted nowhere. */
    KivStats before, after;
    /* The table has already ingested events on this bus, so the batch is measured as a difference
       from this snapshot and not against fixed totals. */
    kiv_stats_ex(b, &before);
    /* One usable event of 8 bytes, one NULL pointer with a nonzero length, and two bytes that are
       not UTF-8. */
    const uint8_t* evs[3] = {U8("{\"ok\":1}"), NULL, U8("\xff\xfe")};
    size_t lens[3] = {8, 4, 2};
    /* Both arrays are required when the count is 3. A count of 0 returns 0, and none of these
       calls may change the counters compared below. */
    CHECK_EQ(kiv_ingest_raw_batch(b, evs, NULL, 3), KIV_ERR_NULL);
    CHECK_EQ(kiv_ingest_raw_batch(b, NULL, lens, 3), KIV_ERR_NULL);
    CHECK_EQ(kiv_ingest_raw_batch(m, evs, lens, 3), KIV_ERR_NULL);
    CHECK_EQ(kiv_ingest_raw_batch(b, evs, lens, 0), 0);
    /* The result is the number of events taken, here 1 of 3. The two skipped entries raise neither
       the ingested nor the dropped counter, so a caller notices them by comparing the result with
       the count it passed. */
    CHECK_EQ(kiv_ingest_raw_batch(b, evs, lens, 3), 1);
    kiv_stats_ex(b, &after);
    CHECK_EQ(after.events_ingested - before.events_ingested, 1);
    CHECK_EQ(after.events_dropped, before.events_dropped);

    /* Two events into the one shard carry increasing timestamps. */
    KivIngestResult r1 = {99, 0}, r2 = {99, 0};
    /* Both records start with shard 99, which a bus of one shard cannot have, so reading 0
       afterwards proves that the call filled them in. */
    CHECK_EQ(kiv_ingest_raw_ex(b, U8("{\"n\":1}"), 7, &r1), KIV_OK);
    CHECK_EQ(kiv_ingest_raw_ex(b, U8("{\"n\":2}"), 7, &r2), KIV_OK);
    CHECK_EQ(r1.shard_id, 0);
    CHECK_EQ(r2.shard_id, 0);
    CHECK(r2.timestamp > r1.timestamp);
    KivIngestResult untouched = {7, 7};
    /* The record must keep its 7s when the event is refused, so a caller can't take shard and
       timestamp from a failed call. */
    CHECK_EQ(kiv_ingest_raw_ex(b, U8("\xff"), 1, &untouched), KIV_ERR_UTF8);
    CHECK(untouched.shard_id == 7 && untouched.timestamp == 7);
    CHECK_EQ(kiv_shutdown(b), KIV_OK);
}

/* Under drop-newest every refusal is counted as dropped and every success as ingested. */
static void check_backpressure_accounting(void) {
    KivBusHandle* b = kiv_init("{\"num_shards\": 1, \"ring_buffer_capacity\": 1024, \"backpressure_mode\": \"DropNewest\"}");
    CHECK(b != NULL);
    long long ok = 0, refused = 0, other = 0;
    /* 200000 events go to a single ring with a configured capacity of 1024, which gives it ample
       chance to fill. How many are refused is not fixed; each result is sorted into one of three
       tallies, which are then compared with the bus's own counters. */
    for (int i = 0; i < 200000; i++) {
        int32_t rc = kiv_ingest_raw(b, U8("{\"payload\":\"0123456789\"}"), 24);
        if (rc == KIV_OK) ok++;
        else if (rc == KIV_ERR_REJECTED) refused++;
        else other++;
    }
    KivStats s;
    /* The counters have to be read before shutdown, since a closed handle answers KIV_ERR_CLOSED. */
    CHECK_EQ(kiv_stats_ex(b, &s), KIV_OK);
    /* Any code besides success and KIV_ERR_REJECTED would belong to neither counter and break the
       comparison, so it must not occur. */
    CHECK_EQ(other, 0);
    CHECK_EQ(s.events_ingested, ok);
    CHECK_EQ(s.events_dropped, refused);
    CHECK_EQ(kiv_shutdown(b), KIV_OK);
}

/* Polling a bus whose adapter stores nothing: request handling and the exact empty responses. */
static void check_poll_requests(void) {
    KivBusHandle* b = kiv_init("{\"num_shards\": 2, \"ring_buffer_capacity\": 1024}");
    KivBusHandle* m = misaligned(b);
    char buf[512];
    static const struct {
        const char* request;
        int32_t want;
    } requests[] = {
        {"\xff", KIV_ERR_UTF8},
        {"{", KIV_ERR_INVALID},
        {"", KIV_ERR_INVALID},
        {"{\"limit\": -1}", KIV_ERR_INVALID},
        {"{\"limit\": 2.5}", KIV_ERR_INVALID},
        {"{\"limit\": \"5\"}", KIV_ERR_INVALID},
        {"{\"limit\": 18446744073709551616}", KIV_ERR_INVALID},
        {"{\"cursor\": 5}", KIV_ERR_INVALID},
        {"{\"cursor\": \"\"}", KIV_ERR_POLL},
        {"{\"cursor\": \"not base64!\"}", KIV_ERR_POLL},
    };
    /* Two kinds of refusal are told apart: a request that can't be read, or has a field of the
       wrong type, gives KIV_ERR_INVALID, while a cursor that is a string but does not decode gives
       KIV_ERR_POLL. The limit 18446744073709551616 is 2^64, one more than an unsigned 64-bit
       number holds. */
    for (size_t i = 0; i < sizeof requests / sizeof requests[0]; i++) {
        int32_t rc = kiv_poll(b, requests[i].request, buf, sizeof buf);
        if (rc != requests[i].want) fprintf(stderr, "poll %s: got %d\n", requests[i].request, rc);
        CHECK(rc == requests[i].want);
    }
    static const char empty[] = "{\"count\":0,\"events\":[],\"has_more\":false,\"next_id\":null,\"parse_errors\":0}";
    /* Guards the expected text itself, because the loop below compares kiv_poll's result with the
       plain number 72. */
    CHECK_EQ(LEN(empty), 72);
    /* Any JSON value that is not an object polls with the defaults, like no request at all. */
    const char* same_as_empty[] = {NULL, "{}", "[]", "7", "1", "null", "true", "\"text\"",
                                   "{\"limit\": null, \"cursor\": null}", "{\"limit\": 0}"};
    for (size_t i = 0; i < sizeof same_as_empty / sizeof same_as_empty[0]; i++) {
        /* Refilling the buffer each round keeps the previous round's identical answer from passing
           for a new one. */
        memset(buf, 'x', sizeof buf);
        CHECK_EQ(kiv_poll(b, same_as_empty[i], buf, 256), 72);
        CHECK_STR(buf, empty);
    }
    memset(buf, 'x', sizeof buf);
    /* The answer would take 73 bytes with its NUL, yet 255 is refused and 256 accepted, so the
       minimum buffer size is checked and not the size of this particular answer. */
    CHECK_EQ(kiv_poll(b, NULL, buf, 255), KIV_ERR_BUFFER_TOO_SMALL);
    CHECK(buf[0] == 'x');
    CHECK_EQ(kiv_poll(b, NULL, NULL, 256), KIV_ERR_NULL);
    CHECK_EQ(kiv_poll(NULL, NULL, buf, 256), KIV_ERR_NULL);
    CHECK_EQ(kiv_poll(m, NULL, buf, 256), KIV_ERR_NULL);

    KivPollResult r;
    /* Fills the record with junk. A successful poll must overwrite it all, or the release after it
       would be handed junk pointers. */
    memset(&r, 0x5a, sizeof r);
    CHECK_EQ(kiv_poll_ex(b, 10, NULL, NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_poll_ex(m, 10, NULL, &r), KIV_ERR_NULL);
    /* The largest limit whose 48-byte records stay within INT64_MAX bytes, and the next one. */
    CHECK_EQ(kiv_poll_ex(b, (size_t)192153584101141162ULL, NULL, &r), KIV_OK);
    kiv_free_poll_result(&r);
    /* With 48 bytes per record, 192153584101141162 of them take 9223372036854775776 bytes, 31
       below INT64_MAX. One more takes 9223372036854775824, which is 17 above it. */
    CHECK_EQ(kiv_poll_ex(b, (size_t)192153584101141163ULL, NULL, &r), KIV_ERR_OVERFLOW);
    CHECK_EQ(kiv_poll_ex(b, SIZE_MAX, NULL, &r), KIV_ERR_OVERFLOW);
    CHECK_EQ(kiv_poll_ex(b, 0, NULL, &r), KIV_OK);
    CHECK(r.events == NULL && r.count == 0 && r.next_cursor == NULL && r.has_more == 0);
    /* A cursor that is not UTF-8, or empty, means "from the start". */
    CHECK_EQ(kiv_poll_ex(b, 10, "\xff", &r), KIV_OK);
    CHECK_EQ(kiv_poll_ex(b, 10, "", &r), KIV_OK);
    /* This cursor is valid UTF-8 and not empty, so it is really decoded, and it fails there
       instead of falling back to the start. */
    CHECK_EQ(kiv_poll_ex(b, 10, "garbage", &r), KIV_ERR_POLL);
    /* Releasing clears the record's fields, which is what makes the second release of the same
       record harmless. */
    kiv_free_poll_result(&r);
    kiv_free_poll_result(&r);
    CHECK(r.events == NULL && r.count == 0 && r.next_cursor == NULL && r.has_more == 0);
    CHECK_EQ(kiv_shutdown(b), KIV_OK);
}

/* After shutdown every entry refuses, for good. */
static void check_closed_handle(void) {
    /* The handle value stays in use after kiv_shutdown and has to remain recognizable as closed,
       so these checks rest on shutdown not invalidating it. */
    KivBusHandle* b = kiv_init("{\"num_shards\": 2, \"ring_buffer_capacity\": 1024}");
    CHECK_EQ(kiv_ingest_raw(b, U8("1"), 1), KIV_OK);
    CHECK_EQ(kiv_shutdown(b), KIV_OK);
    char buf[512];
    KivStats s;
    KivPollResult r;
    KivIngestResult ir;
    const uint8_t* evs[1] = {U8("1")};
    size_t lens[1] = {1};
    /* The rows also fix which check comes first. Closed wins over bad UTF-8, but a batch of zero
       events still returns 0, an overflowing limit still gives KIV_ERR_OVERFLOW, and a NULL buffer
       still gives KIV_ERR_NULL. A repeated shutdown succeeds. */
    struct {
        const char* what;
        int32_t got, want;
    } codes[] = {
        {"ingest", kiv_ingest(b, U8("1"), 1), KIV_ERR_CLOSED},
        {"ingest bad UTF-8", kiv_ingest(b, U8("\xff"), 1), KIV_ERR_CLOSED},
        {"raw", kiv_ingest_raw(b, U8("1"), 1), KIV_ERR_CLOSED},
        {"raw_ex", kiv_ingest_raw_ex(b, U8("1"), 1, &ir), KIV_ERR_CLOSED},
        {"batch", kiv_ingest_batch(b, "[1]"), KIV_ERR_CLOSED},
        {"raw batch", kiv_ingest_raw_batch(b, evs, lens, 1), KIV_ERR_CLOSED},
        {"raw batch of none", kiv_ingest_raw_batch(b, evs, lens, 0), 0},
        {"flush", kiv_flush(b), KIV_ERR_CLOSED},
        {"poll", kiv_poll(b, NULL, buf, sizeof buf), KIV_ERR_CLOSED},
        {"poll_ex", kiv_poll_ex(b, 1, NULL, &r), KIV_ERR_CLOSED},
        {"poll_ex overflowing limit", kiv_poll_ex(b, (size_t)192153584101141163ULL, NULL, &r), KIV_ERR_OVERFLOW},
        {"stats", kiv_stats(b, buf, sizeof buf), KIV_ERR_CLOSED},
        {"stats_ex", kiv_stats_ex(b, &s), KIV_ERR_CLOSED},
        {"num_shards", kiv_num_shards(b), 0},
        {"shutdown again", kiv_shutdown(b), KIV_OK},
        {"stats NULL buf", kiv_stats(b, NULL, 1), KIV_ERR_NULL},
    };
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++) {
        if (codes[i].got != codes[i].want)
            fprintf(stderr, "closed %s: got %d, expected %d\n", codes[i].what, codes[i].got, codes[i].want);
        CHECK(codes[i].got == codes[i].want);
    }
}

/* Covers the duplicate filter over its whole life: capacity limits, eviction order, argument
   errors, clearing, and calls on a handle that was freed or is NULL. */
static void check_dedup(void) {
    static const struct {
        size_t asked, capacity;
    } caps[] = {{0, 4096}, {1, 1}, {2, 2}, {16777216, 16777216}, {16777217, 16777216}};
    /* Asking for 0 gives the default of 4096, and a request above 16777216 is cut down to that
       number instead of failing. */
    for (size_t i = 0; i < sizeof caps / sizeof caps[0]; i++) {
        KivDedupHandle* d = kiv_redis_dedup_new(caps[i].asked);
        CHECK(d != NULL);
        CHECK_EQ(kiv_redis_dedup_capacity(d), caps[i].capacity);
        kiv_redis_dedup_free(d);
    }

    KivDedupHandle* d = kiv_redis_dedup_new(2);
    CHECK_EQ(kiv_redis_dedup_is_empty(d), 1);
    CHECK_EQ(kiv_redis_dedup_len(d), 0);
    /* a, b, a: the repeat is seen; c evicts a (the oldest, though asked for last); a is new again
     * and evicts b. */
    static const struct {
        const char* id;
        int32_t want;
    } steps[] = {{"a", 0}, {"b", 0}, {"a", 1}, {"c", 0}, {"a", 0}, {"b", 0}, {"a", 1}};
    /* A lookup that answers 0 also stores the id. With room for two, the contents go a; a b; a b
       (seen); b c; c a; a b; a b (seen). The fifth step tells the policy apart: had the repeat in
       step three renewed a, then c would have evicted b and a would still be found. */
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) CHECK_EQ(kiv_redis_dedup_is_duplicate(d, steps[i].id), steps[i].want);
    CHECK_EQ(kiv_redis_dedup_len(d), 2);
    CHECK_EQ(kiv_redis_dedup_is_empty(d), 0);
    /* Errors share the return value with the answers 0 and 1, so a caller has to test for error
       codes before treating the result as true or false. */
    CHECK_EQ(kiv_redis_dedup_is_duplicate(d, NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_redis_dedup_is_duplicate(NULL, "a"), KIV_ERR_NULL);
    CHECK_EQ(kiv_redis_dedup_is_duplicate(d, "\xff"), KIV_ERR_UTF8);
    /* Clearing empties the filter but keeps its capacity, and a, which was stored before, counts
       as new again. */
    kiv_redis_dedup_clear(d);
    CHECK_EQ(kiv_redis_dedup_is_empty(d), 1);
    CHECK_EQ(kiv_redis_dedup_len(d), 0);
    CHECK_EQ(kiv_redis_dedup_capacity(d), 2);
    CHECK_EQ(kiv_redis_dedup_is_duplicate(d, "a"), 0);

    kiv_redis_dedup_free(d);
    /* The freed handle is passed on purpose and must be recognized as gone. Bad UTF-8 is reported
       ahead of the dead handle. The length and capacity calls give 0, so 0 from them does not
       prove a live, empty filter, whereas kiv_redis_dedup_is_empty gives an error. */
    CHECK_EQ(kiv_redis_dedup_is_duplicate(d, "a"), KIV_ERR_NULL);
    CHECK_EQ(kiv_redis_dedup_is_duplicate(d, "\xff"), KIV_ERR_UTF8);
    CHECK_EQ(kiv_redis_dedup_is_empty(d), KIV_ERR_NULL);
    CHECK_EQ(kiv_redis_dedup_len(d), 0);
    CHECK_EQ(kiv_redis_dedup_capacity(d), 0);
    kiv_redis_dedup_clear(d);
    kiv_redis_dedup_free(d);

    /* A NULL handle gets the same answers as a freed one. */
    CHECK_EQ(kiv_redis_dedup_len(NULL), 0);
    CHECK_EQ(kiv_redis_dedup_capacity(NULL), 0);
    CHECK_EQ(kiv_redis_dedup_is_empty(NULL), KIV_ERR_NULL);
    kiv_redis_dedup_clear(NULL);
    kiv_redis_dedup_free(NULL);
}

/* The checks share no bus or filter, so their order is free. A failed check is tallied and the run
   goes on; kt_finish turns the tally into the exit status. */
int main(void) {
    check_library();
    check_init_forms();
    check_stats_text();
    check_ingest();
    check_backpressure_accounting();
    check_poll_requests();
    check_closed_handle();
    check_dedup();
    return kt_finish("test_api");
}
