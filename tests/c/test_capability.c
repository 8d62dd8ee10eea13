#define _POSIX_C_SOURCE 200809L
/* Capability queries and vendor names through the C interface: argument checks in their order,
 * out-parameters left alone on failure, and answers from an empty index. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kiv.h"
#include "support.h"

#define PSK "abababababababababababababababababababababababababababababababab"

static KivMeshHandle* new_node(void) {
    KivMeshHandle* h = NULL;
    CHECK_EQ(kiv_mesh_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\"}", &h), KIV_OK);
    return h;
}

static void vendor_names(void) {
    static const char* const cases[][2] = {{"NVIDIA", "nvidia"}, {"Amd", "amd"},       {"intel", "intel"},
                                           {"APPLE", "apple"},   {"qualcomm", "qualcomm"}, {"", "unknown"},
                                           {" amd", "unknown"},  {"matrox", "unknown"}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char* text = NULL;
        size_t len = 0;
        CHECK_EQ(kiv_normalize_gpu_vendor(cases[i][0], &text, &len), KIV_OK);
        CHECK_STR(text, cases[i][1]);
        CHECK_EQ(len, strlen(cases[i][1]));
        kiv_free_string(text);
    }
    char* text = NULL;
    size_t len = 0;
    CHECK_EQ(kiv_normalize_gpu_vendor(NULL, &text, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_normalize_gpu_vendor("amd", NULL, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_normalize_gpu_vendor("\xff", &text, &len), KIV_ERR_UTF8);
    CHECK(text == NULL);
}

static void query_checks(void) {
    KivMeshHandle* h = new_node();
    char* text = NULL;
    size_t len = 0;
    uint64_t node = 77;
    int32_t found = 5;

    /* an empty index: no node, nothing found, out_node untouched */
    CHECK_EQ(kiv_mesh_find_nodes(h, "{}", &text, &len), KIV_OK);
    CHECK_STR(text, "[]");
    CHECK_EQ(len, 2);
    kiv_free_string(text);
    text = NULL;
    CHECK_EQ(kiv_mesh_find_best_node(h, "{}", &node, &found), KIV_OK);
    CHECK_EQ(found, 0);
    CHECK_EQ(node, 77);

    /* NULL, then the handle, then UTF-8, then JSON; nothing written on failure */
    found = 5;
    CHECK_EQ(kiv_mesh_find_nodes(h, NULL, &text, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_find_nodes(h, "{}", &text, NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_find_nodes(h, "\xff", &text, &len), KIV_ERR_UTF8);
    CHECK_EQ(kiv_mesh_find_nodes(h, "{\"min_memory_mb\":-1}", &text, &len), KIV_ERR_INVALID);
    CHECK_EQ(kiv_mesh_find_best_node(h, "{}", NULL, &found), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_find_best_node(h, "\xff", &node, &found), KIV_ERR_UTF8);
    CHECK_EQ(kiv_mesh_find_best_node(h, "{\"prefer_more_memory\":null}", &node, &found), KIV_ERR_INVALID);
    CHECK(text == NULL);
    CHECK_EQ(found, 5);

    kiv_mesh_free(h);
    CHECK_EQ(kiv_mesh_find_nodes(h, "\xff", &text, &len), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_find_best_node(h, "not json", &node, &found), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_find_nodes(NULL, "{}", &text, &len), KIV_ERR_NULL);
    CHECK(text == NULL);
    CHECK_EQ(found, 5);
}

int main(void) {
    vendor_names();
    query_checks();
    return kt_finish("test_capability");
}
