// Handshake messages from a peer, read by both sides of the transport's Noise handshake under
// fixed keys. A message changed by the input must be refused and must leave the reader as it
// was: the genuine message is still accepted after it.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/handshake.hpp"

namespace {

using namespace kiv::transport;

constexpr std::array<std::uint8_t, 32> kPsk = [] {
    std::array<std::uint8_t, 32> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return a;
}();
constexpr std::array<std::uint8_t, 32> kResponderSecret = [] {
    std::array<std::uint8_t, 32> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0x40 + i);
    return a;
}();
constexpr std::array<std::uint8_t, 5> kPrologue{'f', 'u', 'z', 'z', '!'};

const StaticKeypair& responder_keys() {
    static const StaticKeypair k = StaticKeypair::from_secret_key(kResponderSecret);
    return k;
}

NoiseHandshake initiator() {
    auto h = NoiseHandshake::initiator_with_prologue(kPsk, responder_keys().public_key, kPrologue);
    if (!h) std::abort();
    return std::move(*h);
}

NoiseHandshake responder() {
    auto h = NoiseHandshake::responder_with_prologue(responder_keys(), kPsk, kPrologue);
    if (!h) std::abort();
    return std::move(*h);
}

// The genuine message with the input XORed over it; true when that changed nothing.
bool changed_copy(const std::vector<std::uint8_t>& genuine, std::span<const std::uint8_t> input,
                  std::vector<std::uint8_t>& out) {
    out = genuine;
    bool same = true;
    for (std::size_t i = 0; i < input.size() && i < out.size(); ++i) {
        out[i] ^= input[i];
        same = same && input[i] == 0;
    }
    // Input longer than the message extends it.
    for (std::size_t i = out.size(); i < input.size(); ++i) {
        out.push_back(input[i]);
        same = false;
    }
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {  // the responder reads a first message
            auto r = responder();
            (void)r.read_message(input);
            break;
        }
        case 1: {  // the initiator reads an answer
            auto i = initiator();
            if (!i.write_message()) std::abort();
            (void)i.read_message(input);
            break;
        }
        case 2: {  // a changed first message
            auto i = initiator();
            auto r = responder();
            auto m1 = i.write_message();
            if (!m1) std::abort();
            std::vector<std::uint8_t> forged;
            const bool same = changed_copy(*m1, input, forged);
            if (r.read_message(forged).has_value() != same) std::abort();
            if (!same && !r.read_message(*m1)) std::abort();
            auto m2 = r.write_message();
            if (!m2 || !i.read_message(*m2)) std::abort();
            break;
        }
        default: {  // a changed answer
            auto i = initiator();
            auto r = responder();
            auto m1 = i.write_message();
            if (!m1 || !r.read_message(*m1)) std::abort();
            auto m2 = r.write_message();
            if (!m2) std::abort();
            std::vector<std::uint8_t> forged;
            const bool same = changed_copy(*m2, input, forged);
            if (i.read_message(forged).has_value() != same) std::abort();
            if (!same && !i.read_message(*m2)) std::abort();
            auto ki = std::move(i).into_session_keys();
            auto kr = std::move(r).into_session_keys();
            if (!ki || !kr || ki->session_id != kr->session_id) std::abort();
            break;
        }
    }
    return 0;
}
