/* Small helpers for the C test programs: checks that count and report, and a real redis-server
 * started on a free loopback port and stopped by its process id. */
#ifndef KIV_TEST_SUPPORT_H
#define KIV_TEST_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

/* Atomic: a test may check from a thread of its own while the main thread checks too. */
extern _Atomic int kt_checks;
extern _Atomic int kt_failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        kt_checks++;                                                                 \
        if (!(cond)) {                                                               \
            kt_failures++;                                                           \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                            \
    } while (0)

#define CHECK_EQ(actual, expected)                                                                    \
    do {                                                                                              \
        long long kt_a_ = (long long)(actual), kt_e_ = (long long)(expected);                         \
        kt_checks++;                                                                                  \
        if (kt_a_ != kt_e_) {                                                                         \
            kt_failures++;                                                                            \
            fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #actual, kt_a_, \
                    kt_e_);                                                                           \
        }                                                                                             \
    } while (0)

#define CHECK_STR(actual, expected)                                                                       \
    do {                                                                                                  \
        const char* kt_a_ = (actual);                                                                     \
        const char* kt_e_ = (expected);                                                                   \
        kt_checks++;                                                                                      \
        if (kt_a_ == NULL || strcmp(kt_a_, kt_e_) != 0) {                                                 \
            kt_failures++;                                                                                \
            fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__, #actual,        \
                    kt_a_ ? kt_a_ : "(null)", kt_e_);                                                     \
        }                                                                                                 \
    } while (0)

/* Sleeps ms milliseconds (resuming after signals). */
void sleep_ms(long ms);

/* This process's own IPv4 loopback address; test nodes bind there. */
const char* test_loopback_v4(void);
/* A UDP port on test_loopback_v4() (or ::1 when v6) that was free a moment ago; -1 when none can be had. */
int test_free_udp_port(int v6);

/* Seconds on the monotonic clock. */
double test_now_s(void);

/* A mesh node through the C interface, on a loopback port of its own, with what a peer needs to
 * join it. */
#define TEST_PSK "abababababababababababababababababababababababababababababababab"
struct KivMeshHandle;
typedef struct TestNode {
    struct KivMeshHandle* h;
    uint64_t id;
    char key[80];
    char addr[64];
} TestNode;

/* Makes a node on 127.0.0.1 (or ::1 when v6); 0 on success, -1 when none could be made. */
int test_node_make(TestNode* n, int v6);
/* The same with the node's identity from a 64-hex-digit seed. */
int test_node_make_seeded(TestNode* n, int v6, const char* seed_hex);
/* The same with more members of the configuration object (such as "\"heartbeat_ms\":50"), or NULL;
 * seed_hex may be NULL. */
int test_node_make_with(TestNode* n, int v6, const char* seed_hex, const char* more_json);

/* b accepts on a thread of its own while a connects (both before start); b's accept must report
 * a's address. */
void test_node_join(TestNode* a, TestNode* b);

/* Prints the tally and gives the process exit status. */
int kt_finish(const char* program);

typedef struct TestRedis {
    pid_t pid;
    int port;
    char dir[64];
} TestRedis;

/* Starts redis-server on a free 127.0.0.1 port and waits (bounded) until it answers PING.
 * 0 on success. The server dies with this process even if the test crashes. */
int test_redis_start(TestRedis* r);

/* Stops the server by its pid (SIGTERM, then SIGKILL after 5 s) and removes its directory. */
void test_redis_stop(TestRedis* r);

/* Sends one command as a RESP array of bulk strings and reads the reply's first line into reply
 * (NUL-terminated). 0 on success. */
int test_redis_command(int port, int argc, const char* const* argv, const size_t* lens, char* reply, size_t cap);

/* A "redis://127.0.0.1:<port>" URL. */
void test_redis_url(const TestRedis* r, char* buf, size_t cap);

#endif
