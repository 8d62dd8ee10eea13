/* Calls racing with kiv_shutdown and kiv_redis_dedup_free: every call gets a valid code, nothing
 * is used after release (run under the sanitizers too), and everything that starts after the close
 * is refused. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kiv.h"
#include "support.h"

#define U8(s) ((const uint8_t*)(s))
#define INGEST_THREADS 4
/* Bounds a producer that is never refused as closed. It would then end with closed at 0, which
   fails the check after the join instead of hanging the test. */
#define MAX_CALLS 5000000

/* One per producer thread. The counters are plain integers because the owning thread alone writes
   them and the main thread reads them after pthread_join; started is shared by all producers and
   so has to be atomic. */
typedef struct {
    KivBusHandle* bus;
    int id;
    atomic_int* started;
    long long ok, refused, closed, other;
    int call_after_close;  /* a call that worked after one had been refused as closed */
} Producer;

/* Rotates through four ingest entry points by i % 4, so that the shutdown can land in any of them,
   and sorts each return code into one of the counters. */
static void* produce(void* arg) {
    Producer* p = arg;
    char event[64];
    atomic_fetch_add(p->started, 1);
    /* Serves as both flag and counter: non-zero means a call was refused as closed, and its value
       decides when the loop ends. */
    int seen_closed = 0;
    for (long i = 0; i < MAX_CALLS; i++) {
        int n = snprintf(event, sizeof event, "{\"t\":%d,\"i\":%ld}", p->id, i);
        int32_t rc;
        switch (i % 4) {
            case 0: rc = kiv_ingest(p->bus, U8(event), (size_t)n); break;
            case 1: {
                KivIngestResult r;
                rc = kiv_ingest_raw_ex(p->bus, U8(event), (size_t)n, &r);
                break;
            }
            case 2: {
                const uint8_t* evs[2] = {U8(event), U8(event)};
                size_t lens[2] = {(size_t)n, (size_t)n};
                rc = kiv_ingest_raw_batch(p->bus, evs, lens, 2);
                /* A positive batch result is folded into KIV_OK so the tally below can treat it
                   like the other calls. ok therefore counts calls, not events: a batch carrying
                   two events adds 1. */
                if (rc > 0) rc = KIV_OK;
                break;
            }
            default: rc = kiv_ingest_raw(p->bus, U8(event), (size_t)n); break;
        }
        if (rc == KIV_OK) {
            p->ok++;
            /* Closing is final. Once this thread has seen KIV_ERR_CLOSED, a later success through
               any of the entry points is an error. */
            if (seen_closed) p->call_after_close = 1;
        } else if (rc == KIV_ERR_REJECTED) {
            p->refused++;
        } else if (rc == KIV_ERR_CLOSED) {
            p->closed++;
            /* Keeps calling after the first refusal and leaves at the 101st, about 25 tries per
               entry point, to give a call that wrongly succeeds a chance to show up. */
            if (++seen_closed > 100) break;
        } else {
            p->other++;
        }
    }
    return NULL;
}

typedef struct {
    KivBusHandle* bus;
    atomic_int* stop;
    long long bad;
} Reader;

/* Polls, flushes and reads statistics while the bus closes under it. */
static void* read_side(void* arg) {
    Reader* r = arg;
    char buf[4096];
    int rounds = 0;
    /* stop is set after the producers have been joined, so the reader keeps calling during and
       after the shutdown. The round limit ends the thread even without stop. */
    while (!atomic_load(r->stop) && rounds++ < 100000) {
        int32_t rc = kiv_poll(r->bus, "{\"limit\": 5}", buf, sizeof buf);
        if (rc < 0 && rc != KIV_ERR_CLOSED) r->bad++;
        KivPollResult pr;
        rc = kiv_poll_ex(r->bus, 5, NULL, &pr);
        /* A poll result is released here only when the call returned KIV_OK; a refused call leaves
           nothing to release. */
        if (rc == KIV_OK) kiv_free_poll_result(&pr);
        else if (rc != KIV_ERR_CLOSED) r->bad++;
        rc = kiv_stats(r->bus, buf, sizeof buf);
        if (rc < 0 && rc != KIV_ERR_CLOSED) r->bad++;
        (void)kiv_num_shards(r->bus);
        /* rounds is already 1 in the first pass, so the first flush comes in the 64th. */
        if (rounds % 64 == 0) {
            rc = kiv_flush(r->bus);
            if (rc != KIV_OK && rc != KIV_ERR_CLOSED) r->bad++;
        }
    }
    return NULL;
}

static void check_ingest_racing_shutdown(void) {
    KivBusHandle* bus = kiv_init("{\"num_shards\": 4, \"ring_buffer_capacity\": 4096}");
    CHECK(bus != NULL);
    atomic_int started = 0, stop = 0;
    Producer producers[INGEST_THREADS];
    pthread_t threads[INGEST_THREADS + 1];
    for (int i = 0; i < INGEST_THREADS; i++) {
        memset(&producers[i], 0, sizeof producers[i]);
        producers[i].bus = bus;
        producers[i].id = i;
        producers[i].started = &started;
        pthread_create(&threads[i], NULL, produce, &producers[i]);
    }
    Reader reader = {bus, &stop, 0};
    pthread_create(&threads[INGEST_THREADS], NULL, read_side, &reader);

    /* Let the producers get going (bounded wait), then close the bus under them. */
    for (int i = 0; i < 2000; i++) {
        KivStats s;
        /* Both conditions matter: all four producers have entered their loop and more than 20000
           events are in. If that takes longer than 2000 naps of 1 ms, the shutdown goes ahead
           anyway. */
        if (atomic_load(&started) == INGEST_THREADS && kiv_stats_ex(bus, &s) == KIV_OK && s.events_ingested > 20000)
            break;
        sleep_ms(1);
    }
    int32_t rc = kiv_shutdown(bus);
    CHECK_EQ(rc, KIV_OK);
    /* Producers are joined before stop is set, so the reader overlaps with the whole shutdown. All
       threads must be joined before returning, since they point into this stack frame. */
    for (int i = 0; i < INGEST_THREADS; i++) pthread_join(threads[i], NULL);
    atomic_store(&stop, 1);
    pthread_join(threads[INGEST_THREADS], NULL);

    long long ok = 0;
    for (int i = 0; i < INGEST_THREADS; i++) {
        CHECK_EQ(producers[i].other, 0);
        CHECK_EQ(producers[i].call_after_close, 0);
        /* Shows that each producer was still calling when the bus closed; one that had finished
           earlier would have raced with nothing. */
        CHECK(producers[i].closed > 0);
        ok += producers[i].ok;
    }
    CHECK(ok > 0);
    CHECK_EQ(reader.bad, 0);
    CHECK_EQ(kiv_ingest_raw(bus, U8("1"), 1), KIV_ERR_CLOSED);
}

typedef struct {
    KivBusHandle* bus;
    int32_t rc;
} Closer;

static void* close_bus(void* arg) {
    Closer* c = arg;
    c->rc = kiv_shutdown(c->bus);
    return NULL;
}

/* Several threads shutting one bus down: one does it, the others wait for it; all see success. */
static void check_concurrent_shutdowns(void) {
    KivBusHandle* bus = kiv_init("{\"num_shards\": 2, \"ring_buffer_capacity\": 1024}");
    CHECK(bus != NULL);
    for (int i = 0; i < 1000; i++) kiv_ingest_raw(bus, U8("{\"x\":1}"), 7);
    Closer closers[3];
    pthread_t threads[3];
    for (int i = 0; i < 3; i++) {
        closers[i].bus = bus;
        /* Preset to a value other than success, so a closer that never stored its result cannot
           pass the check below. */
        closers[i].rc = 1;
        pthread_create(&threads[i], NULL, close_bus, &closers[i]);
    }
    for (int i = 0; i < 3; i++) {
        pthread_join(threads[i], NULL);
        CHECK_EQ(closers[i].rc, KIV_OK);
    }
    CHECK_EQ(kiv_num_shards(bus), 0);
}

typedef struct {
    KivDedupHandle* d;
    int fresh;   /* ids this thread was first to present */
    int bad;
} Deduper;

/* Each worker presents the same 2000 ids in the same order, which makes them collide. 0 means the
   id was new, 1 that it was known, and KIV_ERR_NULL is what a freed handle answers. */
static void* present_ids(void* arg) {
    Deduper* p = arg;
    char id[32];
    for (int i = 0; i < 2000; i++) {
        snprintf(id, sizeof id, "nonce:0:%d:0", i);
        int32_t rc = kiv_redis_dedup_is_duplicate(p->d, id);
        if (rc == 0) p->fresh++;
        else if (rc != 1 && rc != KIV_ERR_NULL) p->bad++;
        (void)kiv_redis_dedup_len(p->d);
        (void)kiv_redis_dedup_is_empty(p->d);
    }
    return NULL;
}

/* Test-and-insert is atomic: of threads presenting the same new id, exactly one gets 0. Then a
 * free racing with callers leaves every call with a valid answer. */
static void check_dedup_races(void) {
    KivDedupHandle* d = kiv_redis_dedup_new(4096);
    Deduper workers[6];
    pthread_t threads[6];
    for (int i = 0; i < 6; i++) {
        workers[i] = (Deduper){d, 0, 0};
        pthread_create(&threads[i], NULL, present_ids, &workers[i]);
    }
    int fresh = 0;
    for (int i = 0; i < 6; i++) {
        pthread_join(threads[i], NULL);
        fresh += workers[i].fresh;
        CHECK_EQ(workers[i].bad, 0);
    }
    /* Six workers make 12000 presentations of 2000 distinct ids, so 2000 answers must be 0 and the
       other 10000 must be 1. A higher sum means two threads both got the same id as new. */
    CHECK_EQ(fresh, 2000);
    CHECK_EQ(kiv_redis_dedup_len(d), 2000);

    /* Forgets the ids, so the second round inserts again while the free comes in. */
    kiv_redis_dedup_clear(d);
    for (int i = 0; i < 6; i++) {
        workers[i] = (Deduper){d, 0, 0};
        pthread_create(&threads[i], NULL, present_ids, &workers[i]);
    }
    /* Nothing waits for the workers to start, so the free may land before, between or during their
       calls. The number of fresh ids is then unpredictable, and only bad is checked. */
    kiv_redis_dedup_free(d);
    for (int i = 0; i < 6; i++) {
        pthread_join(threads[i], NULL);
        CHECK_EQ(workers[i].bad, 0);
    }
    /* A freed dedup handle answers KIV_ERR_NULL, unlike a closed bus, which answers
       KIV_ERR_CLOSED. */
    CHECK_EQ(kiv_redis_dedup_is_duplicate(d, "late"), KIV_ERR_NULL);
}

int main(void) {
    check_ingest_racing_shutdown();
    check_concurrent_shutdowns();
    check_dedup_races();
    return kt_finish("test_concurrency");
}
