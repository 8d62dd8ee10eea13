/*
 * Wraps the Noise state machine for the transport and turns a finished handshake into session
 * keys. Each side builds its NoiseHandshake with the same pre-shared key and prologue, then one
 * message goes each way, the initiator's first. After that into_session_keys consumes the object,
 * derives one key per direction and wipes the state. Noise errors come back as CryptoError with
 * the failed step in the text.
 */
#include "transport/handshake.hpp"

#include <blake2.h>

#include "util/fatal.hpp"

namespace kiv::transport {

namespace {

CryptoError hs_error(std::string_view what, const noise::Error& e) {
    std::string msg(what);
    msg += e.display();
    return CryptoError::handshake(std::move(msg));
}

}  // namespace

Key derive_key(std::span<const std::uint8_t, 32> ikm, std::span<const std::uint8_t, 12> label) {
    Key prk;
    Key out;
    // The arguments are output, message and key, then their lengths in the same order. The secret
    // is the key and the label is the message, so two labels give unrelated keys from one secret.
    blake2s(prk.data(), KDF_LABEL.data(), ikm.data(), 32, KDF_LABEL.size(), 32);
    blake2s(out.data(), label.data(), prk.data(), 32, label.size(), 32);
    return out;
}

StaticKeypair StaticKeypair::generate() {
    // The pair does not depend on the parsed pattern; this only checks the constant.
    if (!noise::Params::parse(NOISE_PATTERN)) kiv::die("static noise pattern is valid");
    auto kp = noise::Keypair::generate();
    if (!kp) kiv::die("keypair generation from valid pattern");
    StaticKeypair out;
    out.secret_key = kp->secret;
    out.public_key = kp->public_key;
    return out;
}

StaticKeypair StaticKeypair::from_secret_key(std::span<const std::uint8_t, 32> secret) {
    auto kp = noise::Keypair::from_secret(secret);
    StaticKeypair out;
    out.secret_key = kp.secret;
    out.public_key = kp.public_key;
    return out;
}

std::expected<NoiseHandshake, CryptoError> NoiseHandshake::initiator_with_prologue(
    std::span<const std::uint8_t, 32> psk, std::span<const std::uint8_t, 32> responder_public,
    std::span<const std::uint8_t> prologue) {
    auto params = noise::Params::parse(NOISE_PATTERN);
    if (!params) return std::unexpected(hs_error("invalid noise params: ", params.error()));
    Key k(psk);
    noise::PublicKey rs;
    std::copy(responder_public.begin(), responder_public.end(), rs.begin());
    // The state copies the key behind the pointer, so the local k may go out of scope afterwards.
    auto st = noise::HandshakeState::initiator(*params, prologue, &k, rs);
    if (!st) return std::unexpected(hs_error("failed to build initiator: ", st.error()));
    return NoiseHandshake(std::move(*st), true);
}

// No initiator key is asked for: in this pattern the initiator has no static key, which is why
// remote_static stays zero here.
std::expected<NoiseHandshake, CryptoError> NoiseHandshake::responder_with_prologue(
    const StaticKeypair& keypair, std::span<const std::uint8_t, 32> psk, std::span<const std::uint8_t> prologue) {
    auto params = noise::Params::parse(NOISE_PATTERN);
    if (!params) return std::unexpected(hs_error("invalid noise params: ", params.error()));
    Key k(psk);
    noise::Keypair s;
    s.secret = keypair.secret_key;
    s.public_key = keypair.public_key;
    auto st = noise::HandshakeState::responder(*params, prologue, &k, s);
    if (!st) return std::unexpected(hs_error("failed to build responder: ", st.error()));
    return NoiseHandshake(std::move(*st), false);
}

std::expected<std::vector<std::uint8_t>, CryptoError> NoiseHandshake::write_message() {
    return write_message_with_payload({});
}

std::expected<std::vector<std::uint8_t>, CryptoError> NoiseHandshake::write_message_with_payload(
    std::span<const std::uint8_t> payload) {
    // An empty payload gives 32 bytes of ephemeral key and a 16-byte tag, 48 in all.
    auto m = state_.write_message(payload);
    if (!m) return std::unexpected(hs_error("write_message failed: ", m.error()));
    return std::move(*m);
}

std::expected<std::vector<std::uint8_t>, CryptoError> NoiseHandshake::read_message(
    std::span<const std::uint8_t> message) {
    // A message that fails leaves state_ as it was, so a later valid one can still be read.
    auto p = state_.read_message(message);
    if (!p) return std::unexpected(hs_error("read_message failed: ", p.error()));
    return std::move(*p);
}

std::expected<SessionKeys, CryptoError> NoiseHandshake::into_session_keys() && {
    // Whatever happens, the consumed state's secrets go with it.
    noise::HandshakeState& st = state_;
    // Declared before the first return, so the early error paths wipe the state too.
    struct Wiper {
        noise::HandshakeState& s;
        ~Wiper() { s.wipe(); }
    } wiper{st};
    if (!st.is_finished()) return std::unexpected(CryptoError::handshake("handshake not finished"));
    const noise::Hash& h = st.handshake_hash();
    SessionKeys keys;
    if (auto rs = st.remote_static()) keys.remote_static = *rs;
    auto split = st.split_keys();
    if (!split) return std::unexpected(hs_error("transport mode failed: ", split.error()));
    // The first transport key of the split: secret, and fresh for every pair of ephemerals.
    const Key& ikm = split->first;
    Key i2r = derive_key(ikm.span(), INITIATOR_TX_LABEL);
    Key r2i = derive_key(ikm.span(), INITIATOR_RX_LABEL);
    // The roles swap the keys: the initiator sends with i2r and the responder receives with it.
    keys.tx_key = is_initiator_ ? i2r : r2i;
    keys.rx_key = is_initiator_ ? r2i : i2r;
    // Both sides end with the same hash and so get the same id without sending it.
    keys.session_id = get_u64(h.data());
    return keys;
}

}  // namespace kiv::transport
