#define _GNU_SOURCE
/* Started mesh nodes released without kiv_mesh_shutdown, through each way a host can drop the
 * last reference (the handle, a node reference that outlives it, a stream handle that outlives
 * it): the node's teardown must give back every socket and thread it made. Its own process, so
 * that nothing else moves the counts. */
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kiv.h"
#include "support.h"

#define ROUNDS 50

static int count_entries(const char* dir, const char* link_prefix) {
    DIR* d = opendir(dir);
    if (d == NULL) return -1;
    int n = 0;
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.') continue;
        if (link_prefix == NULL) {
            ++n;
            continue;
        }
        char path[512], target[256];
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        const ssize_t len = readlink(path, target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = '\0';
        if (strncmp(target, link_prefix, strlen(link_prefix)) == 0) ++n;
    }
    closedir(d);
    return n;
}

static int socket_count(void) { return count_entries("/proc/self/fd", "socket:"); }
static int thread_count(void) { return count_entries("/proc/self/task", NULL); }

/* Waits (10 s at most) for both counts to come back to their baselines: tasks let go of what they
 * hold as they end, a moment after the release returned. */
static void expect_back_at(int sockets, int threads) {
    const double deadline = test_now_s() + 10.0;
    while ((socket_count() > sockets || thread_count() > threads) && test_now_s() < deadline) sleep_ms(5);
    CHECK_EQ(socket_count(), sockets);
    CHECK_EQ(thread_count(), threads);
}

static void release(TestNode* node, TestNode* peer, int round) {
    switch (round % 4) {
        case 0:
            kiv_mesh_free(node->h);
            break;
        case 1: {
            /* The last reference is a node reference taken before the handle went. */
            KivArcRef* ref = kiv_mesh_arc_clone(node->h);
            KivArcRef* configs = kiv_mesh_channel_configs_arc_clone(node->h);
            CHECK(ref != NULL && configs != NULL);
            kiv_mesh_free(node->h);
            kiv_mesh_channel_configs_arc_free(configs);
            kiv_mesh_arc_free(ref);
            break;
        }
        case 2: {
            /* The last reference is a stream handle on a joined peer; the peer goes too. */
            test_node_join(node, peer);
            KivStreamHandle* stream = NULL;
            CHECK_EQ(kiv_mesh_open_stream(node->h, peer->id, 7, NULL, &stream), KIV_OK);
            kiv_mesh_free(node->h);
            kiv_mesh_stream_free(stream);
            kiv_mesh_free(peer->h);
            break;
        }
        default:
            /* Never started: nothing was spawned, the members alone hold sockets. */
            kiv_mesh_free(node->h);
            break;
    }
}

int main(void) {
    const int sockets = socket_count();
    CHECK(sockets >= 0);
    /* The shared mesh runtime is built on first use and stays: the thread baseline is taken after. */
    TestNode warm;
    CHECK_EQ(test_node_make(&warm, 0), 0);
    kiv_mesh_free(warm.h);
    const int threads = thread_count();

    for (int round = 0; round < ROUNDS; ++round) {
        TestNode node, peer;
        if (test_node_make(&node, 0) != 0) {
            CHECK(0);
            break;
        }
        if (round % 4 == 2 && test_node_make(&peer, 0) != 0) {
            CHECK(0);
            kiv_mesh_free(node.h);
            break;
        }
        if (round % 4 != 3) CHECK_EQ(kiv_mesh_start(node.h), KIV_OK);
        release(&node, &peer, round);
    }
    expect_back_at(sockets, threads);
    return kt_finish("test_mesh_release");
}
