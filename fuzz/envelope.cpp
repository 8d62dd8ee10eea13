// Identity envelopes from a snapshot: read, written back, and opened with a fixed target key.
// The first input byte chooses between an envelope made wholly of input bytes and a genuine one
// with the input XORed over it (a change must fail to open, no change must open to the sealed
// identity).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include <sodium.h>

#include "identity/entity.hpp"
#include "identity/envelope.hpp"

namespace {

using namespace kiv::identity;

std::array<std::uint8_t, 32> seed() {
    std::array<std::uint8_t, 32> s{};
    s.fill(0x5A);
    return s;
}

struct Fixture {
    kiv::Secret<32> target_secret;
    std::array<std::uint8_t, 32> target_pub{};
    std::array<std::uint8_t, 32> head_link{};
    EntityKeypair source = EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(seed()));
    std::array<std::uint8_t, IdentityEnvelope::kWireSize> genuine{};

    Fixture() {
        if (sodium_init() < 0) std::abort();
        for (std::size_t i = 0; i < 32; ++i) {
            target_secret.span()[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
            head_link[i] = static_cast<std::uint8_t>(0xC0 ^ i);
        }
        crypto_scalarmult_base(target_pub.data(), target_secret.span().data());
        auto e = IdentityEnvelope::seal(source, target_pub, head_link);
        if (!e) std::abort();
        genuine = e->to_bytes();
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Fixture& f = fixture();
    const std::span<const std::uint8_t> input(data + 1, size - 1);

    if (data[0] % 2 == 0) {
        auto env = IdentityEnvelope::from_bytes(input);
        if (!env) return 0;
        const auto bytes = env->to_bytes();
        if (std::memcmp(bytes.data(), input.data(), bytes.size()) != 0) std::abort();
        (void)env->open(f.head_link, f.target_secret, f.source.origin_hash());
        return 0;
    }

    auto bytes = f.genuine;
    bool same = true;
    for (std::size_t i = 0; i < input.size() && i < bytes.size(); ++i) {
        bytes[i] ^= input[i];
        same = same && input[i] == 0;
    }
    auto env = IdentityEnvelope::from_bytes(bytes);
    if (!env) std::abort();
    auto opened = env->open(f.head_link, f.target_secret, f.source.origin_hash());
    if (opened.has_value() != same) std::abort();
    if (opened && opened->entity_id() != f.source.entity_id()) std::abort();
    return 0;
}
