#pragma once
// A throwaway X25519 keypair for tests that seal to a target node.
#include <sodium.h>

#include "identity/envelope.hpp"
#include "util/secret.hpp"

namespace kiv::test {

struct X25519Pair {
    Secret<32> secret;
    identity::X25519Public pub{};
    X25519Pair() {
        randombytes_buf(secret.data(), 32);
        crypto_scalarmult_curve25519_base(pub.data(), secret.data());
    }
};

}  // namespace kiv::test
