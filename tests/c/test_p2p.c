/* main writes two JSON configurations around one free UDP port, starts both buses at the same time
   and joins the helper thread before it uses either. Forty small events then travel from the
   initiator to the responder, and a second exchange runs the other way with one oversized event in
   the middle. After both shutdowns, a last configuration has to be refused. */
#define _POSIX_C_SOURCE 200809L
/* The point-to-point transport through the C interface: a responder bus on a second thread and an
 * initiator bus on this one, over loopback; events ingested on one side are polled on the other. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "kiv.h"
#include "support.h"

/* An X25519 keypair (RFC 7748, section 6.1). */
#define SECRET "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"
#define PUBLIC "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"
#define PSK "abababababababababababababababababababababababababababababababab"

/* Both variables are shared with the second thread without a lock: main fills the configuration
   before pthread_create and reads the handle only after pthread_join. */
static char responder_config[1024];
static KivBusHandle* responder_bus;

static void* respond(void* arg) {
    (void)arg;
    responder_bus = kiv_init(responder_config);
    return NULL;
}

/* Reads the number after the first "count": key, whose text is 8 characters long; strtol stops at
   the comma that follows. A response without the key gives -1. */
static long count_of(const char* response) {
    const char* p = strstr(response, "\"count\":");
    return p ? strtol(p + 8, NULL, 10) : -1;
}

/* An event too large for one packet, between two small ones of the same batch: the small ones
 * arrive, and the large one alone is counted as dropped. */
static void check_oversize_costs_only_itself(KivBusHandle* from, KivBusHandle* to) {
    KivStats before, after;
    CHECK_EQ(kiv_stats_ex(from, &before), 0);
    enum { BIG = 9000 };
    char* big = malloc(BIG);
    /* The JSON object takes 9 bytes and spaces fill the rest, so the event is still valid JSON and
       only its size sets it apart. */
    memset(big, ' ', BIG);
    memcpy(big, "{\"big\":1}", 9);
    CHECK_EQ(kiv_ingest_raw(from, (const uint8_t*)"{\"before\":1}", 12), 0);
    CHECK_EQ(kiv_ingest_raw(from, (const uint8_t*)big, BIG), 0);
    CHECK_EQ(kiv_ingest_raw(from, (const uint8_t*)"{\"after\":1}", 11), 0);
    free(big);
    CHECK_EQ(kiv_flush(from), 0);

    /* The zero fill ends each copied string, since only events shorter than 32 bytes are copied. */
    char got[2][32] = {{0}};
    size_t n = 0;
    for (int tries = 0; tries < 1000 && n < 2; ++tries) {
        KivPollResult r;
        CHECK_EQ(kiv_poll_ex(to, 100, NULL, &r), 0);
        /* n goes on counting past 2 although nothing more is stored, so an unexpected third event
           in the same result fails the check below. */
        for (size_t i = 0; i < r.count; ++i, ++n) {
            if (n < 2 && r.events[i].raw_len < sizeof got[n]) memcpy(got[n], r.events[i].raw, r.events[i].raw_len);
        }
        if (r.count == 0) sleep_ms(10);
        kiv_free_poll_result(&r);
    }
    CHECK_EQ(n, 2);
    CHECK_STR(got[0], "{\"before\":1}");
    CHECK_STR(got[1], "{\"after\":1}");
    CHECK_EQ(kiv_stats_ex(from, &after), 0);
    /* The large event was accepted by the ingest call, so it counts among the 3 ingested as well
       as being the 1 dropped. */
    CHECK_EQ(after.events_dropped - before.events_dropped, 1);
    CHECK_EQ(after.events_ingested - before.events_ingested, 3);
}

int main(void) {
    /* The port is chosen before either bus exists because the initiator's configuration has to
       name it too; the initiator itself binds port 0 and takes whatever is free. */
    const int port = test_free_udp_port(0);
    snprintf(responder_config, sizeof responder_config,
             "{\"num_shards\":1,\"kiv\":{\"bind_addr\":\"%s:%d\",\"peer_addr\":\"127.0.0.1:9\","
             "\"psk\":\"" PSK "\",\"role\":\"responder\",\"secret_key\":\"" SECRET "\",\"public_key\":\"" PUBLIC
             "\",\"heartbeat_interval_ms\":50}}",
             test_loopback_v4(), port);
    char initiator_config[1024];
    snprintf(initiator_config, sizeof initiator_config,
             "{\"num_shards\":2,\"kiv\":{\"bind_addr\":\"%s:0\",\"peer_addr\":\"%s:%d\","
             "\"psk\":\"" PSK "\",\"peer_public_key\":\"" PUBLIC "\",\"reliability\":\"full\","
             "\"heartbeat_interval_ms\":50}}",
             test_loopback_v4(), test_loopback_v4(), port);

    pthread_t t;
    CHECK(pthread_create(&t, NULL, respond, NULL) == 0);
    /* The initiator retries its handshake while the responder is still binding. */
    KivBusHandle* sender = kiv_init(initiator_config);
    pthread_join(t, NULL);
    CHECK(sender != NULL);
    CHECK(responder_bus != NULL);
    if (sender && responder_bus) {
        enum { N = 40 };
        for (int i = 0; i < N; ++i) {
            char ev[32];
            int n = snprintf(ev, sizeof ev, "{\"n\":%d}", i);
            CHECK_EQ(kiv_ingest_raw(sender, (const uint8_t*)ev, (size_t)n), 0);
        }
        CHECK_EQ(kiv_flush(sender), 0);
        long got = 0;
        char* buf = malloc(1 << 20);
        /* The requests carry no cursor and their counts are added up, so the total relies on a
           poll not returning events already handed out. Empty rounds sleep 10 ms, which allows
           about 20 s. */
        for (int tries = 0; tries < 2000 && got < N; ++tries) {
            int32_t len = kiv_poll(responder_bus, "{\"limit\":1000}", buf, 1 << 20);
            CHECK(len > 0);
            if (len <= 0) break;
            long c = count_of(buf);
            got += c > 0 ? c : 0;
            if (c <= 0) {
                struct timespec ts = {0, 10 * 1000 * 1000};
                nanosleep(&ts, NULL);
            }
        }
        free(buf);
        CHECK_EQ(got, N);
        check_oversize_costs_only_itself(responder_bus, sender);
    }
    if (sender) CHECK_EQ(kiv_shutdown(sender), 0);
    if (responder_bus) CHECK_EQ(kiv_shutdown(responder_bus), 0);

    /* The transport's own rules make kiv_init fail. */
    char bad[1024];
    /* The heartbeat is 5 ms here, against 50 in the two accepted configurations. */
    snprintf(bad, sizeof bad,
             "{\"kiv\":{\"bind_addr\":\"127.0.0.1:0\",\"peer_addr\":\"127.0.0.1:9\",\"psk\":\"" PSK
             "\",\"peer_public_key\":\"" PUBLIC "\",\"heartbeat_interval_ms\":5}}");
    CHECK(kiv_init(bad) == NULL);
    return kt_finish("test_p2p");
}
