/*
 * Supports the C tests with check totals, a private Redis server, free ports and mesh nodes. A
 * server is forked, polled with PING until it answers, and later stopped and reaped through the
 * same TestRedis. Nodes are made on a loopback address and a port that was just free, then joined
 * in pairs with one side accepting on a second thread. Ports are found by binding and closing, so
 * another process can take one before it is used; both the server and node makers therefore retry
 * with a new port.
 */
#define _GNU_SOURCE
#include "support.h"

#include <pthread.h>
#include <stdio.h>

#include "kiv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Atomic because checks also run on other threads, as in accept_peer. */
_Atomic int kt_checks = 0;
_Atomic int kt_failures = 0;

/* The result serves as the exit status: 0 when no check failed, otherwise 1. */
int kt_finish(const char* program) {
    printf("%s: %d checks, %d failed\n", program, (int)kt_checks, (int)kt_failures);
    return kt_failures == 0 ? 0 : 1;
}

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    /* On a signal nanosleep writes the time left into ts, so the loop sleeps only the remainder.
       Any other error ends the wait early. */
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static int free_loopback_port(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* Port 0 asks the kernel to choose; getsockname then reads back the choice. */
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

static int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    /* Bounds each read and write at 5 seconds, so a server that accepts but stays silent cannot
       hang the test. */
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((unsigned short)port);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* write may take only part of the data, so the loop moves on by what was taken. Returns 0 only
   when all n bytes are written. */
static int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Sends one command on its own connection and stores the first reply line without its line end.
   PING goes out as *1, $4, PING, each ended by CRLF. Pass lens for arguments that contain zero
   bytes; NULL means strlen. A server error line also returns 0, so callers must look at the text,
   and a bulk reply yields only its length line. */
int test_redis_command(int port, int argc, const char* const* argv, const size_t* lens, char* reply, size_t cap) {
    int fd = connect_loopback(port);
    if (fd < 0) return -1;
    char head[64];
    int rc = 0;
    snprintf(head, sizeof head, "*%d\r\n", argc);
    if (write_all(fd, head, strlen(head)) != 0) rc = -1;
    for (int i = 0; rc == 0 && i < argc; i++) {
        size_t n = lens ? lens[i] : strlen(argv[i]);
        snprintf(head, sizeof head, "$%zu\r\n", n);
        if (write_all(fd, head, strlen(head)) != 0 || write_all(fd, argv[i], n) != 0 || write_all(fd, "\r\n", 2) != 0)
            rc = -1;
    }
    size_t got = 0;
    /* One byte of reply is held back for the terminator. A line longer than that is cut and still
       returns 0. */
    while (rc == 0 && got + 1 < cap) {
        ssize_t r = read(fd, reply + got, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            rc = -1;
            break;
        }
        if (reply[got] == '\n') break;
        got++;
    }
    if (cap > 0) reply[got < cap ? got : cap - 1] = '\0';
    if (got > 0 && reply[got - 1] == '\r') reply[got - 1] = '\0';
    close(fd);
    return rc;
}

/* Compares the whole line, so an error reply from a server that is not ready counts as no answer. */
static int answers_ping(int port) {
    const char* argv[] = {"PING"};
    char reply[64];
    return test_redis_command(port, 1, argv, NULL, reply, sizeof reply) == 0 && strcmp(reply, "+PONG") == 0;
}

int test_redis_start(TestRedis* r) {
    memset(r, 0, sizeof *r);
    strcpy(r->dir, "/tmp/kiv-c-redis-XXXXXX");
    if (mkdtemp(r->dir) == NULL) return -1;
    for (int attempt = 0; attempt < 5; attempt++) {
        int port = free_loopback_port();
        if (port <= 0) continue;
        char port_text[16];
        snprintf(port_text, sizeof port_text, "%d", port);
        /* Taken before the fork so that the child can compare it with its current parent. */
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            /* The server must not outlive a crashed test. */
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            /* If the parent died before prctl took effect, no death signal would ever come; a
               changed parent id reveals that case. */
            if (getppid() != parent) _exit(127);
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            execlp("redis-server", "redis-server", "--port", port_text, "--bind", "127.0.0.1", "--save", "",
                   "--appendonly", "no", "--dir", r->dir, (char*)NULL);
            /* Reached only if exec fails. _exit skips the exit handlers and stdio buffers copied
               from the parent, so its pending output is not written twice. */
            _exit(127);
        }
        /* Up to 10 s for the server to answer; stop early if it died (port taken). */
        for (int i = 0; i < 500; i++) {
            if (answers_ping(port)) {
                r->pid = pid;
                r->port = port;
                /* The server persists nothing; dropping its (empty) directory now leaves nothing
                 * behind even if the test dies. */
                rmdir(r->dir);
                /* An empty dir tells test_redis_stop that there is no directory left to remove. */
                r->dir[0] = '\0';
                return 0;
            }
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                /* The child is already reaped, so its id must not be signalled again; 0 makes the
                   clean-up below skip it and the next attempt begin. */
                pid = 0;
                break;
            }
            sleep_ms(20);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, NULL, 0);
        }
    }
    rmdir(r->dir);
    return -1;
}

/* Asks with SIGTERM, waits up to 250 x 20 ms = 5 s, then uses SIGKILL. Clearing pid and dir makes
   a second call do nothing. */
void test_redis_stop(TestRedis* r) {
    if (r->pid > 0) {
        kill(r->pid, SIGTERM);
        int done = 0;
        for (int i = 0; i < 250 && !done; i++) {
            if (waitpid(r->pid, NULL, WNOHANG) == r->pid) done = 1;
            else sleep_ms(20);
        }
        if (!done) {
            kill(r->pid, SIGKILL);
            waitpid(r->pid, NULL, 0);
        }
        r->pid = 0;
    }
    if (r->dir[0] != '\0') {
        char path[128];
        /* rmdir removes only empty directories, so a snapshot file has to go first. */
        snprintf(path, sizeof path, "%s/dump.rdb", r->dir);
        unlink(path);
        rmdir(r->dir);
        r->dir[0] = '\0';
    }
}

void test_redis_url(const TestRedis* r, char* buf, size_t cap) { snprintf(buf, cap, "redis://127.0.0.1:%d", r->port); }

/* This process's own IPv4 loopback address (127.64.0.0/10, from the process id; the whole of
 * 127/8 is local). Nodes bind here rather than on 127.0.0.1 so that datagrams from test processes
 * running beside them, such as a peer still sending to a port this process has since been given,
 * never reach them. Where only 127.0.0.1 can be bound, that is used. */
const char* test_loopback_v4(void) {
    /* Filled on the first call and returned from then on; the caller must not free it. */
    static char host[INET_ADDRSTRLEN];
    if (host[0] != '\0') return host;
    const unsigned pid = (unsigned)getpid();
    char mine[INET_ADDRSTRLEN];
    /* The mask 63 keeps the second number within 64 to 127. Process id 70000 gives 127.65.17.112. */
    snprintf(mine, sizeof mine, "127.%u.%u.%u", 64 + ((pid >> 16) & 63), (pid >> 8) & 255, pid & 255);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int usable = inet_pton(AF_INET, mine, &a.sin_addr) == 1 && fd >= 0 &&
                       bind(fd, (struct sockaddr*)&a, sizeof a) == 0;
    if (fd >= 0) close(fd);
    snprintf(host, sizeof host, "%s", usable ? mine : "127.0.0.1");
    return host;
}

/* Probes on the same address test_node_make_with binds, because a port free on one loopback
   address may be taken on another. Returns -1 on failure. */
int test_free_udp_port(int v6) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_storage st;
    memset(&st, 0, sizeof st);
    socklen_t len;
    if (v6) {
        struct sockaddr_in6* a = (struct sockaddr_in6*)&st;
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        struct sockaddr_in* a = (struct sockaddr_in*)&st;
        a->sin_family = AF_INET;
        if (inet_pton(AF_INET, test_loopback_v4(), &a->sin_addr) != 1) a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    int port = -1;
    if (bind(fd, (struct sockaddr*)&st, len) == 0 && getsockname(fd, (struct sockaddr*)&st, &len) == 0)
        port = ntohs(v6 ? ((struct sockaddr_in6*)&st)->sin6_port : ((struct sockaddr_in*)&st)->sin_port);
    close(fd);
    return port;
}

/* Counts from an arbitrary start and ignores clock changes, so only differences between two calls
   mean anything. */
double test_now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int test_node_make(TestNode* n, int v6) { return test_node_make_seeded(n, v6, NULL); }

int test_node_make_seeded(TestNode* n, int v6, const char* seed_hex) { return test_node_make_with(n, v6, seed_hex, NULL); }

/* Fills n with the handle, address, id and public key, and returns 0, or -1 if no node could be
   made. more_json holds extra members without a leading comma, which is added here. */
int test_node_make_with(TestNode* n, int v6, const char* seed_hex, const char* more_json) {
    memset(n, 0, sizeof *n);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = test_free_udp_port(v6);
        if (port < 0) return -1;
        if (v6) {
            snprintf(n->addr, sizeof n->addr, "[::1]:%d", port);
        } else {
            snprintf(n->addr, sizeof n->addr, "%s:%d", test_loopback_v4(), port);
        }
        char seed[128] = "";
        /* The fragment brings its own comma and stays empty without a seed, so the JSON is well
           formed either way. */
        if (seed_hex != NULL) snprintf(seed, sizeof seed, ",\"identity_seed_hex\":\"%s\"", seed_hex);
        char json[512];
        snprintf(json, sizeof json, "{\"bind_addr\":\"%s\",\"psk_hex\":\"%s\"%s%s%s}", n->addr, TEST_PSK, seed,
                 more_json != NULL ? "," : "", more_json != NULL ? more_json : "");
        if (kiv_mesh_new(json, &n->h) == KIV_OK) break;
        n->h = NULL; /* the port was taken meanwhile: try another */
    }
    /* Every failure of kiv_mesh_new is retried alike, so a rejected configuration also ends here
       after five attempts. */
    if (n->h == NULL) return -1;
    n->id = kiv_mesh_node_id(n->h);
    char* key = NULL;
    size_t len = 0;
    CHECK_EQ(kiv_mesh_public_key_hex(n->h, &key, &len), KIV_OK);
    CHECK_EQ(len, 64);
    if (key != NULL) {
        snprintf(n->key, sizeof n->key, "%s", key);
        /* The key is copied into n first; the library's string is then given back through its own
           free function. */
        kiv_free_string(key);
    }
    return 0;
}

/* Carries the arguments into the accepting thread and its results back out. */
typedef struct AcceptCall {
    KivMeshHandle* h;
    uint64_t peer;
    int32_t rc;
    char addr[64];
} AcceptCall;

static void* accept_peer(void* arg) {
    AcceptCall* a = arg;
    char* text = NULL;
    size_t len = 0;
    a->rc = kiv_mesh_accept(a->h, a->peer, &text, &len);
    if (a->rc == KIV_OK) {
        snprintf(a->addr, sizeof a->addr, "%s", text);
        CHECK_EQ(strlen(text), len);
        kiv_free_string(text);
    }
    return NULL;
}

/* b accepts on a second thread while a connects on this one, so neither call has to return before
   the other can begin. */
void test_node_join(TestNode* a, TestNode* b) {
    AcceptCall call = {b->h, a->id, -999, ""};
    pthread_t t;
    pthread_create(&t, NULL, accept_peer, &call);
    CHECK_EQ(kiv_mesh_connect(a->h, b->addr, b->key, b->id), KIV_OK);
    /* The thread writes into call, which lives on this stack, so it must finish before the results
       are read or the function returns. */
    pthread_join(t, NULL);
    CHECK_EQ(call.rc, KIV_OK);
    CHECK_STR(call.addr, a->addr);
}
