/* Every entry that reads host text under input a hostile or careless host could give: texts past
 * 16 MiB, a length past INT32_MAX, nesting far past the reader's limit, NUL bytes inside the given
 * length. Each gets its documented code; nothing crashes or leaks (the sanitizer tree runs this). */
#define _GNU_SOURCE /* memfd_create, MAP_ANONYMOUS, MAP_NORESERVE, MAP_POPULATE */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kiv.h"
#include "support.h"

#define U8(s) ((const uint8_t*)(s))

enum { kBig = 17 << 20 }; /* past 16 MiB */

/* prefix, `fill` repeated to kBig bytes in all, suffix; NUL-terminated. */
static char* big_text(const char* prefix, char fill, const char* suffix) {
    char* t = malloc(kBig + 1);
    CHECK(t != NULL);
    if (t == NULL) exit(1);
    const size_t p = strlen(prefix), s = strlen(suffix);
    memcpy(t, prefix, p);
    memset(t + p, fill, kBig - p - s);
    memcpy(t + kBig - s, suffix, s);
    t[kBig] = '\0';
    return t;
}

/* `len` bytes of NULs, read-only, in one MiB of memory: a zero-filled memfd mapped over and over.
 * Anonymous zero pages would do on some kernels, but others back each one on the first read, and
 * 2 GiB of them squeezed the machine when other suites ran beside this one. MAP_FAILED on failure;
 * *span gets the length to unmap. */
static void* repeated_zeros(size_t len, size_t* span) {
    const size_t piece = 1 << 20;
    *span = (len + piece - 1) / piece * piece;
    const int fd = memfd_create("kiv-zeros", 0);
    if (fd < 0) return MAP_FAILED;
    char* base = MAP_FAILED;
    if (ftruncate(fd, (off_t)piece) == 0)
        base = mmap(NULL, *span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    for (size_t at = 0; base != MAP_FAILED && at < *span; at += piece) {
        if (mmap(base + at, piece, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED) {
            munmap(base, *span);
            base = MAP_FAILED;
        }
    }
    close(fd);
    return base;
}

int main(void) {
    KivBusHandle* b = kiv_init("{\"num_shards\": 2, \"ring_buffer_capacity\": 1024}");
    CHECK(b != NULL);

    char* string_value = big_text("\"", 'a', "\"");     /* one 17 MiB JSON string */
    char* string_array = big_text("[\"", 'a', "\"]");   /* a batch of one such string */
    char* deep = big_text("", '[', "");                /* nesting 17 M deep */
    char* deep_object = big_text("{\"a\":", '[', "");  /* the same inside an object */
    char* long_cursor = big_text("", 'A', "");         /* valid base64 of zero bytes: not JSON */
    char* long_request = big_text("{\"cursor\":\"", 'A', "\"}");
    char* long_id = big_text("", 'd', "");

    /* Past INT32_MAX bytes. */
    const size_t past_i32 = (size_t)INT32_MAX + 2;
    size_t zeros_span = 0;
    void* zeros = repeated_zeros(past_i32, &zeros_span);
    CHECK(zeros != MAP_FAILED);

    char buf[512];
    KivPollResult r;
    memset(&r, 0, sizeof r);
    struct {
        const char* what;
        int32_t got, want;
    } codes[] = {
        {"ingest 17 MiB string", kiv_ingest(b, U8(string_value), kBig), KIV_OK},
        {"ingest deep", kiv_ingest(b, U8(deep), kBig), KIV_ERR_INVALID},
        {"ingest deep in object", kiv_ingest(b, U8(deep_object), kBig), KIV_ERR_INVALID},
        {"ingest past INT32_MAX of NULs", zeros == MAP_FAILED ? KIV_ERR_INVALID : kiv_ingest(b, zeros, past_i32),
         KIV_ERR_INVALID},
        {"raw 17 MiB", kiv_ingest_raw(b, U8(deep), kBig), KIV_OK},
        {"raw NUL inside", kiv_ingest_raw(b, U8("a\0b"), 3), KIV_OK},
        {"batch of one 17 MiB string", kiv_ingest_batch(b, string_array), 1},
        {"batch deep", kiv_ingest_batch(b, deep), KIV_ERR_INVALID},
        {"poll deep request", kiv_poll(b, deep, buf, sizeof buf), KIV_ERR_INVALID},
        {"poll deep in request", kiv_poll(b, deep_object, buf, sizeof buf), KIV_ERR_INVALID},
        {"poll 17 MiB cursor", kiv_poll(b, long_request, buf, sizeof buf), KIV_ERR_POLL},
        {"poll_ex 17 MiB cursor", kiv_poll_ex(b, 10, long_cursor, &r), KIV_ERR_POLL},
        {"poll_ex deep cursor", kiv_poll_ex(b, 10, deep, &r), KIV_ERR_POLL},
        {"flush", kiv_flush(b), KIV_OK},
    };
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++) {
        if (codes[i].got != codes[i].want)
            fprintf(stderr, "%s: got %d, expected %d\n", codes[i].what, codes[i].got, codes[i].want);
        CHECK(codes[i].got == codes[i].want);
    }
    kiv_free_poll_result(&r);

    /* Configuration: too deep, or a 17 MiB value where a short one belongs. */
    CHECK(kiv_init(deep) == NULL);
    CHECK(kiv_init(deep_object) == NULL);
    char* long_number = big_text("{\"num_shards\":", '9', "}");
    CHECK(kiv_init(long_number) == NULL);
    free(long_number);

    KivDedupHandle* d = kiv_redis_dedup_new(4);
    CHECK_EQ(kiv_redis_dedup_is_duplicate(d, long_id), 0);
    CHECK_EQ(kiv_redis_dedup_is_duplicate(d, long_id), 1);
    kiv_redis_dedup_free(d);

    KivStats s;
    CHECK_EQ(kiv_stats_ex(b, &s), KIV_OK);
    CHECK_EQ(s.events_ingested + s.events_dropped, 4); /* the accepted ingests above, none lost silently */
    CHECK_EQ(kiv_shutdown(b), KIV_OK);

    if (zeros != MAP_FAILED) munmap(zeros, zeros_span);
    free(string_value);
    free(string_array);
    free(deep);
    free(deep_object);
    free(long_cursor);
    free(long_request);
    free(long_id);
    return kt_finish("test_bad_input");
}
