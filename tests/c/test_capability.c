/* Tests how mesh nodes announce what they offer and how others search for it. The first two steps
   need no network traffic: one normalizes vendor names, the other queries a single node that was
   never started. The last step joins a and c to b, starts all three, announces, waits until b's
   index holds everyone and then puts its queries to b. Node lists come back as JSON text, which
   the helpers turn into a bit mask, so that a table row can state its expected nodes as one
   number. The macro has to stand before the first include to take effect. */
#define _POSIX_C_SOURCE 200809L
/* Capability announcements, queries and vendor names through the C interface: argument checks in
 * their order, out-parameters left alone on failure, answers from an empty index, and three
 * started nodes on 127.0.0.1 finding each other by tags, GPU, modalities, memory and scope. */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include "kiv.h"
#include "support.h"

#define PSK "abababababababababababababababababababababababababababababababab"

/* Port 0 lets the system pick a free port, so several nodes can exist side by side. The caller
   owns the node and ends it with kiv_mesh_free; if creation fails, the check is counted and NULL
   is returned. */
static KivMeshHandle* new_node(void) {
    KivMeshHandle* h = NULL;
    CHECK_EQ(kiv_mesh_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" PSK "\"}", &h), KIV_OK);
    return h;
}

static void vendor_names(void) {
    /* Case is ignored but spaces are not trimmed, so "Amd" gives "amd" while " amd" gives
       "unknown". An empty or unlisted name is a success with the text "unknown", not an error. */
    static const char* const cases[][2] = {{"NVIDIA", "nvidia"}, {"Amd", "amd"},       {"intel", "intel"},
                                           {"APPLE", "apple"},   {"qualcomm", "qualcomm"}, {"", "unknown"},
                                           {" amd", "unknown"},  {"matrox", "unknown"}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* Reset for each name, so that a failed call can't leave the text already freed in the
           round before. */
        char* text = NULL;
        size_t len = 0;
        CHECK_EQ(kiv_normalize_gpu_vendor(cases[i][0], &text, &len), KIV_OK);
        CHECK_STR(text, cases[i][1]);
        CHECK_EQ(len, strlen(cases[i][1]));
        kiv_free_string(text);
    }
    char* text = NULL;
    size_t len = 0;
    /* The failed calls must leave text at NULL; otherwise a caller could try to free something it
       was never given. */
    CHECK_EQ(kiv_normalize_gpu_vendor(NULL, &text, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_normalize_gpu_vendor("amd", NULL, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_normalize_gpu_vendor("\xff", &text, &len), KIV_ERR_UTF8);
    CHECK(text == NULL);
}

static void query_checks(void) {
    KivMeshHandle* h = new_node();
    char* text = NULL;
    size_t len = 0;
    /* 77 and 5 are marks: a value still in place after a call shows that the call did not write
       it. */
    uint64_t node = 77;
    int32_t found = 5;

    /* an empty index: no node, nothing found, out_node untouched */
    CHECK_EQ(kiv_mesh_find_nodes(h, "{}", &text, &len), KIV_OK);
    CHECK_STR(text, "[]");
    CHECK_EQ(len, 2);
    kiv_free_string(text);
    text = NULL;
    /* Finding nothing is a success. The answer is in found, which is set to 0, so the node number
       may be used only after looking at found. */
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
    /* The strings are bad as well, yet KIV_ERR_CLOSED is expected, which shows that the handle is
       checked before the text is read. A NULL handle stays distinct from a freed one and gives
       KIV_ERR_NULL. */
    CHECK_EQ(kiv_mesh_find_nodes(h, "\xff", &text, &len), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_find_best_node(h, "not json", &node, &found), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_find_nodes(NULL, "{}", &text, &len), KIV_ERR_NULL);
    CHECK(text == NULL);
    CHECK_EQ(found, 5);
}

/* Whether a node-list text holds `id`. */
static int list_has(const char* text, uint64_t id) {
    /* Compares whole numbers, so id 1 is not found inside 12. For "[12,34]" the pointer goes from
       12 past the comma to 34 and stops at the bracket. The text must consist of decimal ids
       separated by commas, because p advances only by what strtoull consumed and one comma. */
    if (text == NULL || text[0] != '[') return 0;
    for (const char* p = text + 1; *p && *p != ']';) {
        char* end = NULL;
        if (strtoull(p, &end, 10) == id) return 1;
        p = *end == ',' ? end + 1 : end;
    }
    return 0;
}

/* Counts commas and adds one, so "[5,6,7]" gives 3; the empty list has no comma either and needs
   its own case. */
static int list_count(const char* text) {
    if (text == NULL || strcmp(text, "[]") == 0) return 0;
    int n = 1;
    for (const char* p = text; *p; ++p) n += *p == ',';
    return n;
}

/* A NULL scope selects the unscoped call. The caller frees the returned text with kiv_free_string.
   After a failure it is NULL, which list_has and list_count treat as an empty list. */
static char* find(KivMeshHandle* h, const char* filter, const char* scope) {
    char* text = NULL;
    size_t len = 0;
    const int32_t rc = scope == NULL ? kiv_mesh_find_nodes(h, filter, &text, &len)
                                     : kiv_mesh_find_nodes_scoped(h, filter, scope, &text, &len);
    CHECK_EQ(rc, KIV_OK);
    if (rc != KIV_OK) fprintf(stderr, "find %s %s\n", filter, scope ? scope : "");
    return text;
}

/* The ids the query lists, as a mask over the nodes a, b, c (1, 2, 4); -1 for other ids. */
static int found_mask(KivMeshHandle* h, const char* filter, const char* scope, const TestNode* n) {
    char* text = find(h, filter, scope);
    int mask = 0;
    for (int i = 0; i < 3; ++i)
        if (list_has(text, n[i].id)) mask |= 1 << i;
    /* A mask alone would hide an unknown or repeated id. If the list has three entries but the
       mask has two bits, such as 5, the result becomes -1 and matches no expected mask. */
    if (list_count(text) != __builtin_popcount((unsigned)mask)) mask = -1;
    kiv_free_string(text);
    return mask;
}

/* Returns 4242 when the call writes no node, so one comparison shows that the output was left
   alone. found starts at -1, which differs from both real answers, 0 and 1. */
static uint64_t best(KivMeshHandle* h, const char* requirement, const char* scope, int32_t* found) {
    uint64_t node = 4242;
    *found = -1;
    const int32_t rc = scope == NULL ? kiv_mesh_find_best_node(h, requirement, &node, found)
                                     : kiv_mesh_find_best_node_scoped(h, requirement, scope, &node, found);
    CHECK_EQ(rc, KIV_OK);
    return node;
}

/* The two sets use different forms of the same data: a's is an object with named members, c's an
   array whose members go by position, with the tags last. a has more memory than c (65536 against
   32768) and more VRAM (24576 against 8192), which decides the preference checks. Tags beginning
   with "scope:" place a node in a scope. */
#define SET_A                                                                                                  \
    "{\"hardware\":{\"cpu_cores\":16,\"memory_mb\":65536,\"gpu\":{\"vendor\":\"NVIDIA\",\"vram_mb\":24576}}," \
    "\"models\":[{\"model_id\":\"m-a\",\"modalities\":[\"IMAGE\"],\"context_length\":8192}],"             \
    "\"tags\":[\"gpu-pool\",\"scope:tenant:acme\",\"scope:region:eu\"]}"
#define SET_C                                                                                                  \
    "[{\"memory_mb\":32768,\"gpu\":{\"vendor\":\"amd\",\"vram_mb\":8192}},null,[],[],"                      \
    "[\"gpu-pool\",\"scope:subnet-local\"]]"

static void three_nodes(void) {
    TestNode n[3];
    for (int i = 0; i < 3; ++i) CHECK_EQ(test_node_make(&n[i], 0), 0);
    KivMeshHandle *a = n[0].h, *b = n[1].h, *c = n[2].h;
    /* b accepts both times, so a and c are each joined to b and not to one another. That makes b
       the node to query. The joins have to come before the nodes are started. */
    test_node_join(&n[0], &n[1]);
    test_node_join(&n[2], &n[1]);
    for (int i = 0; i < 3; ++i) CHECK_EQ(kiv_mesh_start(n[i].h), KIV_OK);

    /* refused texts change nothing: a is not in its own index afterwards */
    CHECK_EQ(kiv_mesh_announce_capabilities(a, "{\"tags\":null}"), KIV_ERR_INVALID);
    CHECK_EQ(kiv_mesh_announce_capabilities(a, "{}x"), KIV_ERR_INVALID);
    CHECK_EQ(kiv_mesh_announce_capabilities(a, "\xff"), KIV_ERR_UTF8);
    CHECK_EQ(kiv_mesh_announce_capabilities(a, NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_mesh_announce_capabilities(NULL, "{}"), KIV_ERR_NULL);
    CHECK_EQ(found_mask(a, "{}", NULL, n), 0);

    CHECK_EQ(kiv_mesh_announce_capabilities(a, SET_A), KIV_OK);
    CHECK_EQ(kiv_mesh_announce_capabilities(c, SET_C), KIV_OK);
    /* An empty set is still an announcement; b counts as a node from here on, which the masks
       containing 2 rely on. */
    CHECK_EQ(kiv_mesh_announce_capabilities(b, "{}"), KIV_OK);
    const int own = found_mask(a, "{}", NULL, n); /* a node finds itself once it has announced */
    /* Other nodes' announcements may already have arrived, so just a's own bit is required. The
       test for a positive value is needed because found_mask's -1 has that bit set too. */
    CHECK(own > 0 && (own & 1) != 0);

    /* b hears from both (bounded wait) */
    const double deadline = test_now_s() + 20.0;
    while (found_mask(b, "{}", NULL, n) != 7 && test_now_s() < deadline) sleep_ms(20);
    /* The wait above also ends at its deadline, so the result is checked again to turn a timeout
       into a failure. 7 is 1 + 2 + 4, all three nodes. */
    CHECK_EQ(found_mask(b, "{}", NULL, n), 7);

    /* Limits separate a from c: 10000 MB of VRAM lies between 8192 and 24576, and 40000 MB of
       memory between 32768 and 65536. Having no scope, b matches every scope listed here unless
       the filter excludes it. c, being subnet-local, is missing even under "any". In the last row
       the kind is spelled "Tenant", and the expected mask is what "any" would give: a and b,
       narrowed to a by the tag. */
    static const struct {
        const char* filter;
        const char* scope; /* NULL: unscoped */
        int mask;
    } queries[] = {
        {"{\"require_tags\":[\"gpu-pool\"]}", NULL, 1 | 4},
        {"{\"gpu_vendor\":\"Nvidia\"}", NULL, 1},
        {"{\"gpu_vendor\":\"matrox\"}", NULL, 0},
        {"{\"require_gpu\":true}", NULL, 1 | 4},
        {"{\"min_vram_mb\":10000}", NULL, 1},
        {"{\"require_modalities\":[\"image\"]}", NULL, 1},
        {"{\"require_modalities\":[\"text\"]}", NULL, 1},
        {"{\"min_memory_mb\":40000}", NULL, 1},
        {"{\"min_context_length\":4096,\"require_models\":[\"m-a\"]}", NULL, 1},
        {"{\"require_tags\":[\"gpu-pool\",\"nope\"]}", NULL, 0},
        /* scopes: c is subnet-local, a belongs to tenant acme in region eu, b claims no scope */
        {"{}", "{\"kind\":\"any\"}", 1 | 2},
        {"{}", "{\"kind\":\"globalOnly\"}", 2},
        {"{}", "{\"kind\":\"tenant\",\"tenant\":\"acme\"}", 1 | 2},
        {"{}", "{\"kind\":\"tenant\",\"tenant\":\"other\"}", 2},
        {"{}", "{\"kind\":\"tenants\",\"tenants\":[\"x\",\"acme\"]}", 1 | 2},
        {"{}", "{\"kind\":\"region\",\"region\":\"eu\"}", 1 | 2},
        {"{}", "{\"kind\":\"regions\",\"regions\":[\"us\"]}", 2},
        {"{}", "{\"kind\":\"same_subnet\"}", 2},
        {"{\"require_tags\":[\"gpu-pool\"]}", "{\"kind\":\"Tenant\",\"tenant\":\"other\"}", 1},
    };
    for (size_t i = 0; i < sizeof queries / sizeof queries[0]; ++i) {
        const int got = found_mask(b, queries[i].filter, queries[i].scope, n);
        if (got != queries[i].mask) fprintf(stderr, "query %zu: %s %s\n", i, queries[i].filter, queries[i].scope);
        CHECK_EQ(got, queries[i].mask);
    }

    /* the best node by memory, by VRAM, within a scope; nothing found leaves out_node alone */
    int32_t found = 0;
    /* Both a and c have a GPU, so the preference decides, and a wins by its memory. The next query
       reaches the same node through VRAM. */
    CHECK(best(b, "{\"filter\":{\"require_gpu\":true},\"prefer_more_memory\":1}", NULL, &found) == n[0].id);
    CHECK_EQ(found, 1);
    CHECK(best(b, "{\"filter\":{\"require_tags\":[\"gpu-pool\"]},\"prefer_more_vram\":5}", NULL, &found) ==
          n[0].id);
    const uint64_t either = best(b, "{\"filter\":{\"require_tags\":[\"gpu-pool\"]}}", NULL, &found);
    CHECK(found == 1 && (either == n[0].id || either == n[2].id)); /* equal scores: the walk decides */
    CHECK(best(b, "{}", "{\"kind\":\"globalOnly\"}", &found) == n[1].id);
    CHECK_EQ(found, 1);
    /* The tag leaves a and c, and the scope excludes both, so the two conditions together leave no
       node although each one alone has matches. */
    CHECK_EQ(best(b, "{\"filter\":{\"require_tags\":[\"gpu-pool\"]}}", "{\"kind\":\"globalOnly\"}", &found),
             4242);
    CHECK_EQ(found, 0);
    CHECK_EQ(best(b, "{\"filter\":{\"gpu_vendor\":\"apple\"}}", NULL, &found), 4242);
    CHECK_EQ(found, 0);

    /* two texts: UTF-8 of both before either is read, then the first text's JSON */
    char* text = NULL;
    size_t len = 0;
    uint64_t node = 9;
    /* The first text is malformed JSON and the second is not UTF-8; the expected code shows which
       problem is reported. */
    CHECK_EQ(kiv_mesh_find_nodes_scoped(b, "{", "\xff", &text, &len), KIV_ERR_UTF8);
    CHECK_EQ(kiv_mesh_find_nodes_scoped(b, "{}", "{}", &text, &len), KIV_ERR_INVALID); /* scope without kind */
    CHECK_EQ(kiv_mesh_find_best_node_scoped(b, "{", "{}", &node, &found), KIV_ERR_INVALID);
    /* A region is not needed for the kind "any", but its wrong type still makes the scope invalid. */
    CHECK_EQ(kiv_mesh_find_best_node_scoped(b, "{}", "{\"kind\":\"any\",\"region\":5}", &node, &found),
             KIV_ERR_INVALID);
    /* The scoped call does not take NULL to mean unscoped; that choice is made in this test's own
       helpers. */
    CHECK_EQ(kiv_mesh_find_nodes_scoped(b, "{}", NULL, &text, &len), KIV_ERR_NULL);
    CHECK(text == NULL);
    CHECK_EQ(node, 9);

    /* a node that was shut down but not freed still answers from its index */
    CHECK_EQ(kiv_mesh_shutdown(b), KIV_OK);
    CHECK_EQ(found_mask(b, "{\"require_tags\":[\"gpu-pool\"]}", NULL, n), 1 | 4);
    /* Freeing also accepts b, which was already shut down. a and c keep their old handle values,
       which the last checks use. */
    for (int i = 0; i < 3; ++i) kiv_mesh_free(n[i].h);
    /* As in query_checks, the closed handle is reported ahead of the bad text, here also for
       announcements and for a scope without a kind. */
    CHECK_EQ(kiv_mesh_announce_capabilities(a, "\xff"), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_find_nodes_scoped(c, "\xff", "{}", &text, &len), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_mesh_find_best_node_scoped(c, "{}", "{}", &node, &found), KIV_ERR_CLOSED);
}

/* The steps share no nodes, and the one that depends on timing comes last. */
int main(void) {
    vendor_names();
    query_checks();
    three_nodes();
    return kt_finish("test_capability");
}
