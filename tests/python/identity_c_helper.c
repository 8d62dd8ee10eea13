/* Answers for the Python identity tests through the library's C entries.
 * Usage: identity_c_helper <seed hex> <token hex> <channel> <subject hex>
 * Prints: node_id origin_hash verify_flag channel_hash signature_of_"abc"_hex token_hex
 * (the token is issued by the seed's identity to the subject for "publish" on the channel). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kiv.h"

static size_t unhex(const char* s, uint8_t* out, size_t cap) {
    size_t n = strlen(s) / 2;
    if (n > cap) n = cap;
    for (size_t i = 0; i < n; i++) sscanf(s + 2 * i, "%2hhx", &out[i]);
    return n;
}

static void print_hex(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) printf("%02x", p[i]);
}

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    uint8_t seed[32], token[256], subject[32], sig[64];
    if (unhex(argv[1], seed, sizeof seed) != 32 || unhex(argv[4], subject, sizeof subject) != 32) return 2;
    const size_t token_len = unhex(argv[2], token, sizeof token);
    KivIdentityHandle* id = NULL;
    if (kiv_identity_from_seed(seed, sizeof seed, &id) != 0) return 3;
    int32_t verified = -1;
    uint16_t hash = 0;
    uint8_t* issued = NULL;
    size_t issued_len = 0;
    if (kiv_verify_token(token, token_len, &verified) != 0 || kiv_channel_hash(argv[3], &hash) != 0 ||
        kiv_identity_sign(id, (const uint8_t*)"abc", 3, sig) != 0 ||
        kiv_identity_issue_token(id, subject, sizeof subject, "[\"publish\"]", argv[3], 60, 0, &issued,
                                 &issued_len) != 0)
        return 4;
    printf("%llu %llu %d %u ", (unsigned long long)kiv_identity_node_id(id),
           (unsigned long long)kiv_identity_origin_hash(id), (int)verified, (unsigned)hash);
    print_hex(sig, sizeof sig);
    printf(" ");
    print_hex(issued, issued_len);
    printf("\n");
    kiv_free_bytes(issued, issued_len);
    kiv_identity_free(id);
    return 0;
}
