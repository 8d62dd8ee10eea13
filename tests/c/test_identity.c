/* Identities and permission tokens through the C interface: argument checks with their exact
 * codes, a delegation chain across identities, the token cache's install and lookup order, token
 * inspection, and release (also while another thread is signing). */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kiv.h"
#include "support.h"

/* 95 signed bytes plus a 64-byte signature; craft shows where each field lies. */
#define TOKEN_LEN 159
#define CH "jobs/render"
#define FAR_FUTURE 4102444800ull /* 2100-01-01 */

static const uint8_t kSeed[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

/* The caller owns the returned handle and releases it with kiv_identity_free. */
static KivIdentityHandle* new_identity(void) {
    KivIdentityHandle* h = NULL;
    CHECK_EQ(kiv_identity_generate(&h), KIV_OK);
    CHECK(h != NULL);
    return h;
}

static void entity_of(KivIdentityHandle* h, uint8_t out[32]) { CHECK_EQ(kiv_identity_entity_id(h, out), KIV_OK); }

/* Writes the low n bytes of v, lowest first: put_le(p, 0x1234, 2) stores 0x34, then 0x12. n may be
   at most 8, as a larger shift would exceed the width of v. */
static void put_le(uint8_t* p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

/* The inverse of put_le. The cast comes before the shift because a plain int could not hold a byte
   moved up by 32 bits or more. */
static uint64_t get_le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= (uint64_t)p[i] << (8 * i);
    return v;
}

/* A token with any window and scope, signed by `issuer` through kiv_identity_sign. */
static void craft(KivIdentityHandle* issuer, const uint8_t subject[32], uint32_t scope, uint16_t channel,
                  uint64_t not_before, uint64_t not_after, uint8_t depth, uint64_t nonce, uint8_t out[TOKEN_LEN]) {
    /* Fills the token by offset: issuer 0, subject 32, scope 64, channel hash 68, not_before 70,
       not_after 78, depth 86, nonce 87, signature 95. Integers are little-endian.
       kiv_identity_issue_token takes a lifetime rather than a window, so expired and not yet valid
       tokens are built here. */
    entity_of(issuer, out);
    memcpy(out + 32, subject, 32);
    put_le(out + 64, scope, 4);
    put_le(out + 68, channel, 2);
    put_le(out + 70, not_before, 8);
    put_le(out + 78, not_after, 8);
    out[86] = depth;
    put_le(out + 87, nonce, 8);
    /* Signs bytes 0 to 94 and puts the signature right behind them in the same buffer, so each
       field must be in place before this call. */
    CHECK_EQ(kiv_identity_sign(issuer, out, 95, out + 95), KIV_OK);
}

static uint16_t channel_hash(const char* name) {
    uint16_t h = 0;
    CHECK_EQ(kiv_channel_hash(name, &h), KIV_OK);
    return h;
}

/* The "scope" member of kiv_parse_token's text, e.g. ["publish"]. */
static void scope_text(const uint8_t* token, char* buf, size_t cap) {
    char* text = NULL;
    size_t len = 0;
    /* Stays empty when the call fails, the member is not found or it does not fit, so a comparison
       in the caller then fails instead of reading old bytes. */
    buf[0] = '\0';
    CHECK_EQ(kiv_parse_token(token, TOKEN_LEN, &text, &len), KIV_OK);
    if (text == NULL) return;
    const char* start = strstr(text, "\"scope\":");
    /* The first closing bracket ends the list, because none of the scope names contains one. */
    const char* end = start ? strchr(start, ']') : NULL;
    /* The list starts 8 characters after start and includes the bracket at end, so its length is
       end - start - 7. For "scope":["publish"] the bracket is at 18, giving 11 characters. The
       strict comparison leaves room for the terminator. */
    if (start && end && (size_t)(end - start - 7) < cap) {
        memcpy(buf, start + 8, (size_t)(end - start - 7));
        buf[end - start - 7] = '\0';
    }
    kiv_free_string(text);
}

static void check_keypair_text(void) {
    char* a = kiv_generate_keypair();
    char* b = kiv_generate_keypair();
    CHECK(a != NULL && b != NULL);
    if (a == NULL || b == NULL) return;
    /* Prefix, 64 hex digits, separator, 64 hex digits and the closing two characters make 161. The
       same sums give the offsets used below: 15 for the public key, 79 for the separator, 95 for
       the secret key and 159 for the end. */
    CHECK_EQ(strlen(a), 15 + 64 + 16 + 64 + 2);
    CHECK(strncmp(a, "{\"public_key\":\"", 15) == 0);
    CHECK(strncmp(a + 79, "\",\"secret_key\":\"", 16) == 0);
    CHECK(strcmp(a + 159, "\"}") == 0);
    for (int i = 0; i < 64; ++i) {
        CHECK(strchr("0123456789abcdef", a[15 + i]) != NULL);
        CHECK(strchr("0123456789abcdef", a[95 + i]) != NULL);
    }
    CHECK(strcmp(a, b) != 0);
    kiv_free_string(a);
    kiv_free_string(b);
}

static void check_seed_identities(void) {
    /* untouched is just a recognisable non-null value, never used as a handle. A failed call must
       leave it in the output variable. */
    KivIdentityHandle *a = NULL, *b = NULL, *untouched = (KivIdentityHandle*)&a;
    CHECK_EQ(kiv_identity_from_seed(kSeed, 32, &a), KIV_OK);
    CHECK_EQ(kiv_identity_from_seed(kSeed, 32, &b), KIV_OK);
    uint8_t ea[32], eb[32], seed[32];
    entity_of(a, ea);
    entity_of(b, eb);
    /* The seed alone determines the identity: two handles made from it agree on entity id, node id
       and origin hash, and the seed can be read back. */
    CHECK(memcmp(ea, eb, 32) == 0);
    CHECK(kiv_identity_node_id(a) == kiv_identity_node_id(b));
    CHECK(kiv_identity_origin_hash(a) == kiv_identity_origin_hash(b));
    CHECK(kiv_identity_node_id(a) != 0 && kiv_identity_node_id(a) != kiv_identity_origin_hash(a));
    CHECK_EQ(kiv_identity_to_seed(a, seed), KIV_OK);
    CHECK(memcmp(seed, kSeed, 32) == 0);

    /* Signatures are deterministic Ed25519 over the bytes given; NULL is the empty message. */
    uint8_t s1[64], s2[64], s3[64];
    CHECK_EQ(kiv_identity_sign(a, (const uint8_t*)"m", 1, s1), KIV_OK);
    CHECK_EQ(kiv_identity_sign(b, (const uint8_t*)"m", 1, s2), KIV_OK);
    CHECK(memcmp(s1, s2, 64) == 0);
    CHECK_EQ(kiv_identity_sign(a, NULL, 0, s3), KIV_OK);
    CHECK(memcmp(s1, s3, 64) != 0);

    /* Only a length of exactly 32 is accepted. The row with a NULL seed and length 31 has two
       faults and shows that NULL is reported before the length. */
    static const struct {
        int seed_null, out_null;
        size_t len;
        int rc;
    } cases[] = {
        {1, 0, 32, KIV_ERR_NULL}, {0, 1, 32, KIV_ERR_NULL}, {1, 0, 31, KIV_ERR_NULL},
        {0, 0, 31, KIV_ERR_IDENTITY}, {0, 0, 33, KIV_ERR_IDENTITY}, {0, 0, 0, KIV_ERR_IDENTITY},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        KivIdentityHandle* out = untouched;
        CHECK_EQ(kiv_identity_from_seed(cases[i].seed_null ? NULL : kSeed, cases[i].len,
                                        cases[i].out_null ? NULL : &out),
                 cases[i].rc);
        CHECK(out == untouched);
    }
    CHECK_EQ(kiv_identity_generate(NULL), KIV_ERR_NULL);
    kiv_identity_free(a);
    kiv_identity_free(b);
}

/* Functions that return a code answer KIV_ERR_NULL here, while those that return a number have no
   room for a code and answer 0. */
static void check_null_arguments(void) {
    KivIdentityHandle* h = new_identity();
    uint8_t buf[64];
    CHECK_EQ(kiv_identity_to_seed(NULL, buf), KIV_ERR_NULL);
    CHECK_EQ(kiv_identity_to_seed(h, NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_identity_entity_id(NULL, buf), KIV_ERR_NULL);
    CHECK_EQ(kiv_identity_entity_id(h, NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_identity_sign(NULL, buf, 1, buf), KIV_ERR_NULL);
    CHECK_EQ(kiv_identity_sign(h, buf, 1, NULL), KIV_ERR_NULL);
    /* A NULL message is refused once its length is not 0; with length 0 it stands for the empty
       message, as check_seed_identities shows. */
    CHECK_EQ(kiv_identity_sign(h, NULL, 1, buf), KIV_ERR_NULL);
    CHECK_EQ(kiv_identity_node_id(NULL), 0);
    CHECK_EQ(kiv_identity_origin_hash(NULL), 0);
    CHECK_EQ(kiv_identity_token_cache_len(NULL), 0);
    CHECK_EQ(kiv_identity_token_cache_len(h), 0);
    kiv_identity_free(h);
}

static void check_channel_hash(void) {
    /* Encoding and naming faults have different codes: a lone \xff is not UTF-8, while
       "caf\xc3\xa9" is well-formed UTF-8 but not an allowed channel name. */
    static const struct {
        const char* name;
        int rc;
    } cases[] = {
        {NULL, KIV_ERR_NULL}, {"\xff", KIV_ERR_UTF8}, {"", KIV_ERR_IDENTITY}, {"a b", KIV_ERR_IDENTITY},
        {"/a", KIV_ERR_IDENTITY}, {"a/../b", KIV_ERR_IDENTITY}, {"caf\xc3\xa9", KIV_ERR_IDENTITY},
        {"sensors/temp", KIV_OK},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* 7 is a marker: a failed call must leave the output as it was. */
        uint16_t out = 7;
        CHECK_EQ(kiv_channel_hash(cases[i].name, &out), cases[i].rc);
        if (cases[i].rc != KIV_OK) CHECK_EQ(out, 7);
    }
    CHECK_EQ(kiv_channel_hash("a", NULL), KIV_ERR_NULL);
    /* The low 16 bits of XXH3-64: peers compare it, so it is the same in every process. */
    CHECK_EQ(channel_hash("sensors/temp"), 5933);
}

static void check_issue_arguments(void) {
    KivIdentityHandle* h = new_identity();
    uint8_t subject[32] = {9};
    /* tok and len hold marker values that no row may change. The pointer is never dereferenced or
       freed. */
    uint8_t* tok = (uint8_t*)1;
    size_t len = 99;
    enum { H, X }; /* live handle, or NULL handle */
    /* Each row breaks one argument, or several to show which fault is reported. A NULL handle or
       output gives KIV_ERR_NULL, but a NULL subject counts as a bad identity and a NULL scope or
       channel as bad UTF-8. A lifetime of 0 is refused with KIV_ERR_TOKEN_FORMAT. */
    static const struct {
        int handle_null, subject_null, out_null, len_null;
        size_t subject_len;
        const char* scope;
        const char* channel;
        uint32_t ttl;
        int rc;
    } cases[] = {
        {1, 0, 0, 0, 32, "[]", CH, 60, KIV_ERR_NULL},
        {0, 0, 1, 0, 32, "[]", CH, 60, KIV_ERR_NULL},
        {0, 0, 0, 1, 32, "[]", CH, 60, KIV_ERR_NULL},
        {1, 1, 0, 0, 31, NULL, NULL, 0, KIV_ERR_NULL}, /* the handle is tested first */
        {0, 1, 0, 0, 32, "[]", CH, 60, KIV_ERR_IDENTITY},
        {0, 0, 0, 0, 31, "[]", CH, 60, KIV_ERR_IDENTITY},
        {0, 0, 0, 0, 32, NULL, CH, 60, KIV_ERR_UTF8},
        {0, 0, 0, 0, 32, "[\"\xff\"]", CH, 60, KIV_ERR_UTF8},
        {0, 0, 0, 0, 32, "[\"owner\"]", CH, 60, KIV_ERR_IDENTITY},
        {0, 0, 0, 0, 32, "[\"publish\"] x", CH, 60, KIV_ERR_IDENTITY},
        {0, 0, 0, 0, 32, "[\"publish\"]", NULL, 60, KIV_ERR_UTF8},
        {0, 0, 0, 0, 32, "[\"publish\"]", "\xff", 60, KIV_ERR_UTF8},
        {0, 0, 0, 0, 32, "[\"publish\"]", "", 60, KIV_ERR_IDENTITY},
        {0, 0, 0, 0, 32, "[\"publish\"]", "a//b", 60, KIV_ERR_IDENTITY},
        {0, 0, 0, 0, 32, "bad", "a//b", 60, KIV_ERR_IDENTITY}, /* scope before channel */
        {0, 0, 0, 0, 32, NULL, "\xff", 60, KIV_ERR_UTF8},
        {0, 0, 0, 0, 32, "[\"publish\"]", CH, 0, KIV_ERR_TOKEN_FORMAT},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const int rc = kiv_identity_issue_token(cases[i].handle_null ? NULL : h, cases[i].subject_null ? NULL : subject,
                                                cases[i].subject_len, cases[i].scope, cases[i].channel, cases[i].ttl,
                                                0, cases[i].out_null ? NULL : &tok, cases[i].len_null ? NULL : &len);
        /* Names the failing row, as all rows share the same check line. */
        if (rc != cases[i].rc) fprintf(stderr, "issue case %zu\n", i);
        CHECK_EQ(rc, cases[i].rc);
        CHECK(tok == (uint8_t*)1 && len == 99);
    }
    (void)H;
    (void)X;
    kiv_identity_free(h);
}

/* Issues a token for each scope list and reads the scope back through kiv_parse_token. What comes
   back is a set in fixed order: delegate, publish, publish is listed as publish, delegate. */
static void check_scope_lists(void) {
    KivIdentityHandle* h = new_identity();
    uint8_t subject[32] = {1};
    /* Accepted text is one JSON array of known lower-case names, with white space allowed around
       it. Other JSON values, nested arrays, a trailing comma or a second array after the first are
       refused. */
    static const struct {
        const char* list;
        const char* listed; /* as kiv_parse_token shows it; NULL: refused with -120 */
    } cases[] = {
        {"[]", "[]"},
        {" \t\n[ ]\r\n", "[]"},
        {"[\"publish\"]", "[\"publish\"]"},
        {"[ \"delegate\" , \"publish\" , \"publish\" ]", "[\"publish\",\"delegate\"]"},
        {"[\"admin\",\"subscribe\",\"delegate\",\"publish\"]", "[\"publish\",\"subscribe\",\"admin\",\"delegate\"]"},
        {"[\"Publish\"]", NULL},
        {"[\"wildcard\"]", NULL},
        {"[1]", NULL},
        {"[null]", NULL},
        {"[[\"publish\"]]", NULL},
        {"[\"publish\",]", NULL},
        {"{\"publish\":1}", NULL},
        {"\"publish\"", NULL},
        {"", NULL},
        {"null", NULL},
        {"[] []", NULL},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        uint8_t* tok = NULL;
        size_t len = 0;
        const int rc = kiv_identity_issue_token(h, subject, 32, cases[i].list, CH, 60, 0, &tok, &len);
        if (cases[i].listed == NULL) {
            CHECK_EQ(rc, KIV_ERR_IDENTITY);
            /* A refused list produced no token, so there is nothing to inspect or free. */
            continue;
        }
        CHECK_EQ(rc, KIV_OK);
        CHECK_EQ(len, TOKEN_LEN);
        /* Without a token, the parsing below would work on NULL. */
        if (rc != KIV_OK) continue;
        char listed[128];
        scope_text(tok, listed, sizeof listed);
        CHECK_STR(listed, cases[i].listed);
        kiv_free_bytes(tok, len);
    }
    /* Issued tokens go into no cache. */
    CHECK_EQ(kiv_identity_token_cache_len(h), 0);
    kiv_identity_free(h);
}

/* Builds the chain A to B to C to D, where each holder signs the next token with its own identity,
   then tries the ways a delegation can be refused. */
static void check_delegation_chain(void) {
    KivIdentityHandle *a = new_identity(), *b = new_identity(), *c = new_identity(), *d = new_identity();
    uint8_t eb[32], ec[32], ed[32];
    entity_of(b, eb);
    entity_of(c, ec);
    entity_of(d, ed);

    uint8_t *root = NULL, *child = NULL, *grand = NULL, *narrow = NULL, *out = (uint8_t*)1;
    size_t root_len = 0, child_len = 0, grand_len = 0, narrow_len = 0, out_len = 99;
    /* The depth of 2 is what the chain uses up: root has 2, child 1 and grand 0, after which no
       further delegation is possible. */
    CHECK_EQ(kiv_identity_issue_token(a, eb, 32, "[\"publish\",\"subscribe\",\"delegate\"]", CH, 3600, 2, &root,
                                      &root_len),
             KIV_OK);
    int32_t ok = -1;
    CHECK_EQ(kiv_verify_token(root, root_len, &ok), KIV_OK);
    CHECK_EQ(ok, 1);
    CHECK_EQ(get_le(root + 68, 2), channel_hash(CH));
    CHECK_EQ(root[86], 2);

    /* B narrows to C: scope is what was asked AND what the parent had. */
    CHECK_EQ(kiv_delegate_token(b, root, root_len, ec, 32, "[\"publish\",\"admin\",\"delegate\"]", &child, &child_len),
             KIV_OK);
    char listed[128];
    scope_text(child, listed, sizeof listed);
    /* Asked for were publish, admin and delegate; root held publish, subscribe and delegate. Admin
       drops out because root lacks it, and subscribe because it was not asked for. */
    CHECK_STR(listed, "[\"publish\",\"delegate\"]");
    CHECK(memcmp(child, eb, 32) == 0);      /* issuer: the signer */
    CHECK(memcmp(child + 32, ec, 32) == 0); /* subject */
    CHECK_EQ(child[86], 1);
    /* A delegated token keeps the end of validity and the channel of its parent, so passing it on
       extends neither. */
    CHECK_EQ(get_le(child + 78, 8), get_le(root + 78, 8)); /* same end of validity */
    CHECK_EQ(get_le(child + 68, 2), get_le(root + 68, 2));
    CHECK_EQ(kiv_verify_token(child, child_len, &ok), KIV_OK);
    CHECK_EQ(ok, 1);

    CHECK_EQ(kiv_delegate_token(c, child, child_len, ed, 32, "[\"publish\"]", &grand, &grand_len), KIV_OK);
    CHECK_EQ(grand[86], 0);
    /* An empty scope is a legal request. The result lacks the delegate bit and, coming from a
       parent of depth 1, also has depth 0; the second row of the table relies on both. */
    CHECK_EQ(kiv_delegate_token(c, child, child_len, ed, 32, "[]", &narrow, &narrow_len), KIV_OK);
    scope_text(narrow, listed, sizeof listed);
    CHECK_STR(listed, "[]");

    /* Failures, in the order the checks run. */
    uint8_t tampered[TOKEN_LEN], expired[TOKEN_LEN], early[TOKEN_LEN], plain[TOKEN_LEN];
    memcpy(tampered, root, TOKEN_LEN);
    /* Changes one scope bit after signing. Length and layout stay correct, so the signature check
       has to catch it. */
    tampered[64] ^= 0x04;
    /* The three tokens differ from a usable parent in one respect each: expired ended at second 2,
       early starts 10 seconds before FAR_FUTURE, and plain has scope 0x03, which lacks the
       delegate bit that 0x0F includes. */
    craft(a, eb, 0x0F, 1, 1, 2, 3, 1, expired);
    craft(a, eb, 0x0F, 1, FAR_FUTURE - 10, FAR_FUTURE, 3, 2, early);
    craft(a, eb, 0x03, 1, 0, FAR_FUTURE, 3, 3, plain);
    static const char* const scope = "[\"publish\"]";
    /* Rows with two faults pin the order of checks: the parent's length comes before the
       subject's, the remaining depth before the delegate bit, and the delegate bit before the
       question whether the signer is the parent's subject. */
    const struct {
        KivIdentityHandle* signer;
        const uint8_t* parent;
        size_t parent_len;
        const uint8_t* subject;
        size_t subject_len;
        const char* scope;
        int rc;
    } cases[] = {
        {d, grand, TOKEN_LEN, ec, 32, scope, KIV_ERR_DELEGATION_EXHAUSTED},
        {d, narrow, TOKEN_LEN, ec, 32, scope, KIV_ERR_DELEGATION_EXHAUSTED}, /* depth before the delegate bit */
        {c, root, TOKEN_LEN, ed, 32, scope, KIV_ERR_NOT_AUTHORIZED},           /* C is not the subject */
        {a, plain, TOKEN_LEN, ed, 32, scope, KIV_ERR_DELEGATION_NOT_ALLOWED},  /* ... even when not the subject */
        {b, tampered, TOKEN_LEN, ec, 32, scope, KIV_ERR_TOKEN_SIGNATURE},
        {b, expired, TOKEN_LEN, ec, 32, scope, KIV_ERR_TOKEN_EXPIRED},
        {b, early, TOKEN_LEN, ec, 32, scope, KIV_ERR_TOKEN_NOT_YET_VALID},
        {b, root, TOKEN_LEN - 1, ec, 32, scope, KIV_ERR_TOKEN_FORMAT},
        {b, root, TOKEN_LEN + 1, ec, 31, scope, KIV_ERR_TOKEN_FORMAT},
        {b, root, TOKEN_LEN, ec, 31, scope, KIV_ERR_IDENTITY},
        {b, root, TOKEN_LEN, ec, 32, "[\"owner\"]", KIV_ERR_IDENTITY},
        {b, root, TOKEN_LEN, ec, 32, "\xff", KIV_ERR_UTF8},
        {b, root, TOKEN_LEN, ec, 32, NULL, KIV_ERR_NULL}, /* every NULL is -1 here */
        {b, root, TOKEN_LEN, NULL, 32, scope, KIV_ERR_NULL},
        {b, NULL, TOKEN_LEN, ec, 32, scope, KIV_ERR_NULL},
        {NULL, root, TOKEN_LEN, ec, 32, scope, KIV_ERR_NULL},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const int rc = kiv_delegate_token(cases[i].signer, cases[i].parent, cases[i].parent_len, cases[i].subject,
                                          cases[i].subject_len, cases[i].scope, &out, &out_len);
        if (rc != cases[i].rc) fprintf(stderr, "delegate case %zu\n", i);
        CHECK_EQ(rc, cases[i].rc);
        /* No refused delegation may write to the outputs, which still hold their marker values. */
        CHECK(out == (uint8_t*)1 && out_len == 99);
    }
    CHECK_EQ(kiv_delegate_token(b, root, TOKEN_LEN, ec, 32, scope, NULL, &out_len), KIV_ERR_NULL);
    CHECK_EQ(kiv_delegate_token(b, root, TOKEN_LEN, ec, 32, scope, &out, NULL), KIV_ERR_NULL);

    /* kiv_free_bytes takes the length along with the pointer, so each token is released with the
       length reported when it was made. */
    kiv_free_bytes(root, root_len);
    kiv_free_bytes(child, child_len);
    kiv_free_bytes(grand, grand_len);
    kiv_free_bytes(narrow, narrow_len);
    kiv_identity_free(a);
    kiv_identity_free(b);
    kiv_identity_free(c);
    kiv_identity_free(d);
}

/* Fills a token cache step by step and checks after each step which token a lookup picks: the
   first one in the list that is valid now, or the first of all when none is. */
static void check_install_and_lookup(void) {
    KivIdentityHandle *holder = new_identity(), *issuer = new_identity();
    uint8_t subject[32] = {0x42}, other[32] = {0x43};
    const uint16_t ch = channel_hash(CH);
    uint8_t old_publish[TOKEN_LEN], valid_subscribe[TOKEN_LEN], new_publish[TOKEN_LEN], wildcard[TOKEN_LEN];
    /* All four share issuer and subject, and the nonces differ so that memcmp can tell the tokens
       apart. old_publish and new_publish have the same scope and channel but different windows,
       which sets up the replacement below. */
    craft(issuer, subject, 0x1, ch, 1, 2, 0, 1, old_publish);
    craft(issuer, subject, 0x2, ch, 1, FAR_FUTURE, 0, 2, valid_subscribe);
    craft(issuer, subject, 0x1, ch, 1, FAR_FUTURE, 0, 3, new_publish);
    craft(issuer, subject, 0x12, 0, 1, FAR_FUTURE, 0, 4, wildcard);

    uint8_t* tok = (uint8_t*)1;
    size_t len = 99;
    /* Nothing cached: NULL and 0. */
    CHECK_EQ(kiv_identity_lookup_token(holder, subject, 32, CH, &tok, &len), KIV_OK);
    /* Finding nothing is a success, not an error. The marker values show that the lookup itself
       wrote NULL and 0. */
    CHECK(tok == NULL && len == 0);

    /* An expired token is stored all the same. */
    CHECK_EQ(kiv_identity_install_token(holder, old_publish, TOKEN_LEN), KIV_OK);
    CHECK_EQ(kiv_identity_token_cache_len(holder), 1);
    CHECK_EQ(kiv_identity_lookup_token(holder, subject, 32, CH, &tok, &len), KIV_OK);
    CHECK(tok != NULL && len == TOKEN_LEN && memcmp(tok, old_publish, TOKEN_LEN) == 0); /* only one: the first */
    kiv_free_bytes(tok, len);

    CHECK_EQ(kiv_identity_install_token(holder, valid_subscribe, TOKEN_LEN), KIV_OK);
    CHECK_EQ(kiv_identity_token_cache_len(holder), 2);
    CHECK_EQ(kiv_identity_lookup_token(holder, subject, 32, CH, &tok, &len), KIV_OK);
    CHECK(tok != NULL && memcmp(tok, valid_subscribe, TOKEN_LEN) == 0); /* the valid one wins */
    kiv_free_bytes(tok, len);

    /* Same scope bits under the same key: replaced in place, the count stays. */
    CHECK_EQ(kiv_identity_install_token(holder, new_publish, TOKEN_LEN), KIV_OK);
    CHECK_EQ(kiv_identity_token_cache_len(holder), 2);
    CHECK_EQ(kiv_identity_lookup_token(holder, subject, 32, CH, &tok, &len), KIV_OK);
    /* Both cached tokens are valid now. new_publish wins because it took the slot of old_publish
       at the front; had it been appended, valid_subscribe would still come first. */
    CHECK(tok != NULL && memcmp(tok, new_publish, TOKEN_LEN) == 0); /* first valid in list order */
    kiv_free_bytes(tok, len);

    /* A wildcard token is cached under channel 0 and never returned for a named channel. */
    KivIdentityHandle* fresh = new_identity();
    CHECK_EQ(kiv_identity_install_token(fresh, wildcard, TOKEN_LEN), KIV_OK);
    CHECK_EQ(kiv_identity_token_cache_len(fresh), 1);
    /* Set back to the marker, so that the NULL checked next must come from this lookup. */
    tok = (uint8_t*)1;
    CHECK_EQ(kiv_identity_lookup_token(fresh, subject, 32, CH, &tok, &len), KIV_OK);
    CHECK(tok == NULL && len == 0);
    /* The subject is part of the key too: another subject finds nothing. */
    CHECK_EQ(kiv_identity_lookup_token(fresh, other, 32, CH, &tok, &len), KIV_OK);
    CHECK(tok == NULL && len == 0);

    /* Both expired: the first of the list. */
    KivIdentityHandle* stale = new_identity();
    uint8_t stale_a[TOKEN_LEN], stale_b[TOKEN_LEN];
    /* stale_b ends one second later than stale_a, yet stale_a is returned. Among expired tokens
       the position in the list decides, not the later end. */
    craft(issuer, subject, 0x1, ch, 1, 2, 0, 5, stale_a);
    craft(issuer, subject, 0x2, ch, 1, 3, 0, 6, stale_b);
    CHECK_EQ(kiv_identity_install_token(stale, stale_a, TOKEN_LEN), KIV_OK);
    CHECK_EQ(kiv_identity_install_token(stale, stale_b, TOKEN_LEN), KIV_OK);
    CHECK_EQ(kiv_identity_lookup_token(stale, subject, 32, CH, &tok, &len), KIV_OK);
    CHECK(tok != NULL && memcmp(tok, stale_a, TOKEN_LEN) == 0);
    kiv_free_bytes(tok, len);

    uint8_t tampered[TOKEN_LEN];
    memcpy(tampered, valid_subscribe, TOKEN_LEN);
    /* Byte 94 is the last one the signature covers, the top byte of the nonce. */
    tampered[94] ^= 1;
    static const struct {
        int handle_null, token_null;
        int tampered;
        size_t len;
        int rc;
    } installs[] = {
        {1, 0, 0, TOKEN_LEN, KIV_ERR_NULL}, {0, 1, 0, TOKEN_LEN, KIV_ERR_NULL},
        {0, 0, 0, TOKEN_LEN - 1, KIV_ERR_TOKEN_FORMAT}, {0, 0, 0, 0, KIV_ERR_TOKEN_FORMAT},
        {0, 0, 1, TOKEN_LEN, KIV_ERR_TOKEN_SIGNATURE},
    };
    for (size_t i = 0; i < sizeof installs / sizeof installs[0]; ++i)
        CHECK_EQ(kiv_identity_install_token(installs[i].handle_null ? NULL : holder,
                                            installs[i].token_null ? NULL : (installs[i].tampered ? tampered : valid_subscribe),
                                            installs[i].len),
                 installs[i].rc);
    /* None of the refused installs added or removed an entry. */
    CHECK_EQ(kiv_identity_token_cache_len(holder), 2);

    /* The codes follow those of kiv_identity_issue_token: a NULL subject is a bad identity and a
       NULL channel is bad UTF-8. "\xc3" begins a two-byte sequence and stops short, so it fails as
       encoding, while "a:b" fails as a name. */
    static const struct {
        int handle_null, subject_null, out_null, len_null;
        size_t subject_len;
        const char* channel;
        int rc;
    } lookups[] = {
        {1, 0, 0, 0, 32, CH, KIV_ERR_NULL}, {0, 0, 1, 0, 32, CH, KIV_ERR_NULL}, {0, 0, 0, 1, 32, CH, KIV_ERR_NULL},
        {0, 1, 0, 0, 32, CH, KIV_ERR_IDENTITY}, {0, 0, 0, 0, 33, CH, KIV_ERR_IDENTITY},
        {0, 0, 0, 0, 32, NULL, KIV_ERR_UTF8}, {0, 0, 0, 0, 32, "\xc3", KIV_ERR_UTF8},
        {0, 0, 0, 0, 32, "a:b", KIV_ERR_IDENTITY},
    };
    for (size_t i = 0; i < sizeof lookups / sizeof lookups[0]; ++i) {
        /* Reset for each row, so that a write by one row cannot be hidden by another. */
        tok = (uint8_t*)1;
        len = 99;
        CHECK_EQ(kiv_identity_lookup_token(lookups[i].handle_null ? NULL : holder, lookups[i].subject_null ? NULL : subject,
                                           lookups[i].subject_len, lookups[i].channel, lookups[i].out_null ? NULL : &tok,
                                           lookups[i].len_null ? NULL : &len),
                 lookups[i].rc);
        CHECK(tok == (uint8_t*)1 && len == 99);
    }
    kiv_identity_free(holder);
    kiv_identity_free(issuer);
    kiv_identity_free(fresh);
    kiv_identity_free(stale);
}

static void check_inspection(void) {
    /* One byte longer than a token, so that the TOKEN_LEN + 1 case further down stays inside the
       array. */
    uint8_t zero[TOKEN_LEN + 1];
    memset(zero, 0, sizeof zero);
    char* text = NULL;
    size_t len = 0;
    CHECK_EQ(kiv_parse_token(zero, TOKEN_LEN, &text, &len), KIV_OK);
    char expected[512];
    /* Each %064d prints 0 padded to 64 digits, the hex form of 32 zero bytes. The signature has 64
       bytes and takes two of them. */
    snprintf(expected, sizeof expected,
             "{\"issuer_hex\":\"%064d\",\"subject_hex\":\"%064d\",\"scope\":[],\"channel_hash\":0,\"not_before\":0,"
             "\"not_after\":0,\"delegation_depth\":0,\"nonce\":0,\"signature_hex\":\"%064d%064d\"}",
             0, 0, 0, 0);
    CHECK_STR(text, expected);
    CHECK_EQ(len, strlen(expected));
    kiv_free_string(text);
    int32_t flag = 7;
    CHECK_EQ(kiv_verify_token(zero, TOKEN_LEN, &flag), KIV_OK);
    CHECK_EQ(flag, 0); /* the zero key is not a valid issuer */
    CHECK_EQ(kiv_token_is_expired(zero, TOKEN_LEN, &flag), KIV_OK);
    CHECK_EQ(flag, 1);

    /* Fields: every byte lands where it belongs, scope bits beyond the four are not listed. */
    uint8_t t[TOKEN_LEN];
    /* Each byte holds its own offset, so a parsed value tells where it was read. The channel hash
       comes from bytes 68 and 69: 69 * 256 + 68 = 17732. The depth reads 86, and the signature
       starts with 5f60, that is 95 and 96. */
    for (int i = 0; i < TOKEN_LEN; ++i) t[i] = (uint8_t)i;
    /* Sets five scope bits, of which the text must list four names. */
    put_le(t + 64, 0x1F, 4);
    put_le(t + 78, UINT64_MAX, 8);
    CHECK_EQ(kiv_parse_token(t, TOKEN_LEN, &text, &len), KIV_OK);
    CHECK(strstr(text, "\"issuer_hex\":\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\"") != NULL);
    CHECK(strstr(text, "\"scope\":[\"publish\",\"subscribe\",\"admin\",\"delegate\"],\"channel_hash\":17732,"
                       "\"not_before\":5569909621579597638,\"not_after\":18446744073709551615,"
                       "\"delegation_depth\":86,\"nonce\":6799692559826901079,\"signature_hex\":\"5f60") != NULL);
    kiv_free_string(text);
    CHECK_EQ(kiv_token_is_expired(t, TOKEN_LEN, &flag), KIV_OK);
    CHECK_EQ(flag, 0); /* the largest not_after never passes */

    /* Signed but expired: the two checks are independent; a changed byte breaks only the signature. */
    KivIdentityHandle* issuer = new_identity();
    uint8_t subject[32] = {5}, signed_old[TOKEN_LEN];
    craft(issuer, subject, 0x3, 1, 0, 10, 0, 1, signed_old);
    CHECK_EQ(kiv_verify_token(signed_old, TOKEN_LEN, &flag), KIV_OK);
    CHECK_EQ(flag, 1);
    CHECK_EQ(kiv_token_is_expired(signed_old, TOKEN_LEN, &flag), KIV_OK);
    CHECK_EQ(flag, 1);
    /* Tries offsets 0, 13, 26 and so on up to 91, which hit the issuer, subject, scope, not_after
       and nonce. A bad signature is an answer, KIV_OK with flag 0, not an error code, and the
       token can still be parsed. */
    for (int at = 0; at < 95; at += 13) {
        signed_old[at] ^= 0x80;
        CHECK_EQ(kiv_verify_token(signed_old, TOKEN_LEN, &flag), KIV_OK);
        CHECK_EQ(flag, 0);
        CHECK_EQ(kiv_parse_token(signed_old, TOKEN_LEN, &text, &len), KIV_OK);
        kiv_free_string(text);
        /* The same XOR undoes the change, so each round tests a single altered byte. */
        signed_old[at] ^= 0x80;
    }
    kiv_identity_free(issuer);

    /* Only the exact length is accepted. The loop below has its bound of 3 written out, so a
       length added here needs that changed too. */
    static const size_t bad_lens[] = {0, TOKEN_LEN - 1, TOKEN_LEN + 1};
    for (size_t i = 0; i < 3; ++i) {
        flag = 7;
        text = (char*)1;
        CHECK_EQ(kiv_parse_token(zero, bad_lens[i], &text, &len), KIV_ERR_TOKEN_FORMAT);
        CHECK_EQ(kiv_verify_token(zero, bad_lens[i], &flag), KIV_ERR_TOKEN_FORMAT);
        CHECK_EQ(kiv_token_is_expired(zero, bad_lens[i], &flag), KIV_ERR_TOKEN_FORMAT);
        /* The marker values survive: a call refused for its length writes no result. */
        CHECK(flag == 7 && text == (char*)1);
    }
    CHECK_EQ(kiv_parse_token(NULL, TOKEN_LEN, &text, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_parse_token(zero, TOKEN_LEN, NULL, &len), KIV_ERR_NULL);
    CHECK_EQ(kiv_parse_token(zero, TOKEN_LEN, &text, NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_verify_token(NULL, TOKEN_LEN, &flag), KIV_ERR_NULL);
    CHECK_EQ(kiv_verify_token(zero, TOKEN_LEN, NULL), KIV_ERR_NULL);
    CHECK_EQ(kiv_token_is_expired(NULL, TOKEN_LEN, &flag), KIV_ERR_NULL);
    CHECK_EQ(kiv_token_is_expired(zero, TOKEN_LEN, NULL), KIV_ERR_NULL);
}

static void check_release(void) {
    kiv_identity_free(NULL);
    KivIdentityHandle* h = new_identity();
    uint8_t subject[32] = {1}, buf[64];
    uint8_t token[TOKEN_LEN];
    /* Made before the release, because signing needs a live handle. */
    craft(h, subject, 0x1, 1, 0, FAR_FUTURE, 0, 1, token);
    kiv_identity_free(h);
    kiv_identity_free(h); /* a second release does nothing */
    uint8_t* tok = (uint8_t*)1;
    size_t len = 99;
    /* The released handle is still recognised: calls that return a code answer KIV_ERR_CLOSED, and
       those that return a number answer 0. */
    CHECK_EQ(kiv_identity_sign(h, buf, 1, buf), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_identity_to_seed(h, buf), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_identity_entity_id(h, buf), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_identity_node_id(h), 0);
    CHECK_EQ(kiv_identity_origin_hash(h), 0);
    CHECK_EQ(kiv_identity_token_cache_len(h), 0);
    CHECK_EQ(kiv_identity_install_token(h, token, TOKEN_LEN), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_identity_install_token(h, token, 1), KIV_ERR_TOKEN_FORMAT); /* argument checks first */
    CHECK_EQ(kiv_identity_issue_token(h, subject, 32, "[]", CH, 60, 0, &tok, &len), KIV_ERR_CLOSED);
    /* Here too the arguments are tested before the handle's state, so a NULL subject or scope gets
       the code it would get on a live handle. */
    CHECK_EQ(kiv_identity_issue_token(h, NULL, 32, "[]", CH, 60, 0, &tok, &len), KIV_ERR_IDENTITY);
    CHECK_EQ(kiv_identity_issue_token(h, subject, 32, NULL, CH, 60, 0, &tok, &len), KIV_ERR_UTF8);
    CHECK_EQ(kiv_identity_lookup_token(h, subject, 32, CH, &tok, &len), KIV_ERR_CLOSED);
    /* This token has depth 0 and would be refused as exhausted on a live handle. Getting
       KIV_ERR_CLOSED shows that the handle's state is tested before the token's rights, though
       after the form of the arguments, as the next line shows. */
    CHECK_EQ(kiv_delegate_token(h, token, TOKEN_LEN, subject, 32, "[]", &tok, &len), KIV_ERR_CLOSED);
    CHECK_EQ(kiv_delegate_token(h, token, TOKEN_LEN, subject, 32, "[x]", &tok, &len), KIV_ERR_IDENTITY);
    CHECK(tok == (uint8_t*)1 && len == 99);
}

/* Shared between the signing thread and the main thread, which reads signed_count while the other
   is still running; hence the atomics. It lives on the main thread's stack and must outlast the
   join. */
typedef struct Signer {
    KivIdentityHandle* h;
    atomic_int signed_count;
    atomic_int closed_seen;
} Signer;

static void* sign_until_closed(void* arg) {
    Signer* s = arg;
    uint8_t msg[32] = {0}, sig[64];
    /* Bounded: the main thread releases the handle after a few signatures. */
    for (long i = 0; i < 50000000L; ++i) {
        const int rc = kiv_identity_sign(s->h, msg, sizeof msg, sig);
        if (rc == KIV_ERR_CLOSED) {
            atomic_store(&s->closed_seen, 1);
            return NULL;
        }
        /* Any other code ends the thread without setting closed_seen, which fails the last check
           in check_release_while_signing. */
        if (rc != KIV_OK) return NULL;
        atomic_fetch_add(&s->signed_count, 1);
    }
    return NULL;
}

static void check_release_while_signing(void) {
    Signer s = {new_identity(), 0, 0};
    pthread_t thread;
    CHECK_EQ(pthread_create(&thread, NULL, sign_until_closed, &s), 0);
    /* Wait (bounded, 30 s) until the other thread is signing, then pull the handle from under it. */
    const struct timespec nap = {0, 1000000};
    /* 30000 naps of 1 ms give the 30 seconds. Waiting for 100 signatures ensures that the release
       meets a thread already in its loop, not one still starting. */
    for (int i = 0; i < 30000 && atomic_load(&s.signed_count) < 100; ++i) nanosleep(&nap, NULL);
    CHECK(atomic_load(&s.signed_count) >= 100);
    kiv_identity_free(s.h);
    pthread_join(thread, NULL);
    /* The signer must have ended through KIV_ERR_CLOSED, not through another code or by running
       out of rounds. */
    CHECK_EQ(atomic_load(&s.closed_seen), 1);
}

/* Each check makes and releases the identities it needs and shares none with the others, so one
   can be run alone or moved. */
int main(void) {
    check_keypair_text();
    check_seed_identities();
    check_null_arguments();
    check_channel_hash();
    check_issue_arguments();
    check_scope_lists();
    check_delegation_chain();
    check_install_and_lookup();
    check_inspection();
    check_release();
    check_release_while_signing();
    return kt_finish("test_identity");
}
