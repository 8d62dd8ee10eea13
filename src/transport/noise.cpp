/*
 * Runs the two-message Noise NK handshake, with or without a pre-shared key, and yields a pair of
 * keys that both sides share. HandshakeState puts the steps in order, SymmetricState keeps the
 * running hash h_ and the chaining key ck_, and CipherState encrypts under the latest key. Each
 * payload is authenticated against h_, so both sides must mix the same values in the same order or
 * decryption fails. step_ counts finished messages, and the keys can be split off once both are
 * done.
 */
#include "transport/noise.hpp"

#include <blake2.h>
#include <cstring>
#include <sodium.h>

#include "transport/crypto_init.hpp"
#include "util/random.hpp"

namespace kiv::transport::noise {

namespace {

// These names are hashed into the starting state, so both sides need them identical to the letter.
constexpr std::string_view kNK = "Noise_NK_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kNKpsk0 = "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s";

Error err(ErrorKind k, std::string detail = {}) { return Error{k, std::move(detail)}; }

// BLAKE2s state that wipes itself: it may hold HMAC key blocks.
struct Blake2s {
    blake2s_state st;
    // An unkeyed hash: hmac2 mixes in its key itself, through the padded blocks.
    Blake2s() noexcept { blake2s_init(&st, HASHLEN); }
    Blake2s(const Blake2s&) = delete;
    Blake2s& operator=(const Blake2s&) = delete;
    ~Blake2s() { sodium_memzero(&st, sizeof st); }
    void update(std::span<const std::uint8_t> d) noexcept {
        // An empty span may carry a null pointer, so it is not passed on.
        if (!d.empty()) blake2s_update(&st, d.data(), d.size());
    }
    void final(std::uint8_t* out) noexcept { blake2s_final(&st, out, HASHLEN); }
};

// HMAC-BLAKE2s over a followed by b, which saves the callers from joining secret parts in a buffer
// of their own. The result is written last, after all input has been read.
void hmac2(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
           std::uint8_t* out) {
    // HMAC pads a short key with zeros, so this relies on the block starting zeroed. A 32-byte
    // chaining key takes the copy branch; only a key longer than a block is hashed first.
    Secret<BLOCKLEN> block;
    if (key.size() > BLOCKLEN) {
        Blake2s kh;
        kh.update(key);
        kh.final(block.data());
    } else if (!key.empty()) {
        std::memcpy(block.data(), key.data(), key.size());
    }
    Secret<BLOCKLEN> pad;
    Secret<HASHLEN> inner;
    for (std::size_t i = 0; i < BLOCKLEN; ++i) pad.data()[i] = block.data()[i] ^ 0x36;
    {
        Blake2s h;
        h.update(pad.span());
        h.update(a);
        h.update(b);
        h.final(inner.data());
    }
    // The outer pad is built again from block, since pad still holds the key mixed with 0x36.
    for (std::size_t i = 0; i < BLOCKLEN; ++i) pad.data()[i] = block.data()[i] ^ 0x5c;
    Blake2s h;
    h.update(pad.span());
    h.update(inner.span());
    h.final(out);
}

// libsodium declares its pointers non-null even for zero lengths.
const std::uint8_t* nn(const std::uint8_t* p) noexcept {
    static const std::uint8_t dummy = 0;
    return p != nullptr ? p : &dummy;
}
// Decrypting an empty payload needs this: 16 bytes of ciphertext leave an output vector of size 0,
// whose data() may be null. The shared byte is not written, as the length is zero.
std::uint8_t* nn(std::uint8_t* p) noexcept {
    static std::uint8_t dummy;
    return p != nullptr ? p : &dummy;
}

// Four zero bytes, then the counter in little-endian order: n = 258 gives 0 0 0 0 2 1 0 0 0 0 0 0.
// The peer must build the same bytes or the tag will not match.
std::array<std::uint8_t, 12> chacha_nonce(std::uint64_t n) noexcept {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return nonce;
}

}  // namespace

std::string Error::display() const {
    switch (kind) {
        case ErrorKind::UnsupportedProtocol: return "unsupported protocol: " + detail;
        case ErrorKind::MissingKey: return "missing key: " + detail;
        case ErrorKind::OutOfTurn: return "not this side's turn";
        case ErrorKind::Finished: return "handshake already finished";
        case ErrorKind::NotFinished: return "handshake not finished";
        case ErrorKind::MessageTooShort: return "message too short";
        case ErrorKind::MessageTooLong: return "message too long";
        case ErrorKind::Decrypt: return "decryption failed";
        case ErrorKind::InvalidDh: return "DH result is all zeros";
        case ErrorKind::NonceExhausted: return "nonce exhausted";
        case ErrorKind::RandomFailed: return "random source failed";
    }
    return "noise error";
}

Result<Params> Params::parse(std::string_view name) {
    if (name == kNK) return Params{Pattern::NK, std::string(name)};
    if (name == kNKpsk0) return Params{Pattern::NKpsk0, std::string(name)};
    // The name is ours to pass, never outside input; keep it short in the text anyway.
    return std::unexpected(err(ErrorKind::UnsupportedProtocol, std::string(name.substr(0, 128))));
}

// ---- keys and hashing -----------------------------------------------------------------

Keypair Keypair::from_secret(std::span<const std::uint8_t, DHLEN> secret) {
    ensure_sodium();
    Keypair kp;
    // The secret is stored as given; libsodium clamps its own copy when it multiplies.
    kp.secret = Secret<DHLEN>(secret);
    // Never fails for a clamped scalar times the base point.
    (void)crypto_scalarmult_base(kp.public_key.data(), kp.secret.data());
    return kp;
}

Result<Keypair> Keypair::generate() {
    Secret<DHLEN> s;
    if (!kiv::random::fill(s.span())) return std::unexpected(err(ErrorKind::RandomFailed));
    return from_secret(s.span());
}

// Hashes a followed by b with no separator between them. In mix_hash the first part is the
// fixed-size h_, so the boundary is clear.
Hash blake2s(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    Hash out;
    Blake2s h;
    h.update(a);
    h.update(b);
    h.final(out.data());
    return out;
}

Hash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Hash out;
    hmac2(key, data, {}, out.data());
    return out;
}

// The first HMAC condenses ck and ikm into temp, and each output is then an HMAC under temp over
// the previous output and a counter byte. The outputs must not overlap, because out1 is read again
// for out2 and out2 for out3. A null out3 skips the third.
void hkdf(std::span<const std::uint8_t, HASHLEN> ck, std::span<const std::uint8_t> ikm,
          std::span<std::uint8_t, HASHLEN> out1, std::span<std::uint8_t, HASHLEN> out2,
          std::uint8_t* out3) {
    Secret<HASHLEN> temp;
    hmac2(ck, ikm, {}, temp.data());
    const std::uint8_t one = 1, two = 2, three = 3;
    hmac2(temp.span(), {&one, 1}, {}, out1.data());
    hmac2(temp.span(), out1, {&two, 1}, out2.data());
    if (out3 != nullptr) hmac2(temp.span(), out2, {&three, 1}, out3);
}

// ---- CipherState ----------------------------------------------------------------------

CipherState::CipherState(std::span<const std::uint8_t, 32> key) noexcept : key_(key), has_key_(true) {
    ensure_sodium();
}

Result<std::vector<std::uint8_t>> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                               std::span<const std::uint8_t> plaintext) {
    // Without a key the text passes through with no tag, as Noise defines it. The handshake steps
    // here mix in a DH result before the payload, so theirs is encrypted.
    if (!has_key_) return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
    // The last counter value is refused, so n_ cannot wrap to 0 and use a nonce twice under one
    // key.
    if (n_ == UINT64_MAX) return std::unexpected(err(ErrorKind::NonceExhausted));
    std::vector<std::uint8_t> out(plaintext.size() + TAGLEN);
    auto nonce = chacha_nonce(n_);
    unsigned long long out_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, nn(plaintext.data()), plaintext.size(),
                                              nn(ad.data()), ad.size(), nullptr, nonce.data(), key_.data());
    ++n_;
    return out;
}

Result<std::vector<std::uint8_t>> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                               std::span<const std::uint8_t> ciphertext) {
    if (!has_key_) return std::vector<std::uint8_t>(ciphertext.begin(), ciphertext.end());
    if (n_ == UINT64_MAX) return std::unexpected(err(ErrorKind::NonceExhausted));
    // This also guards the subtraction below: 15 - 16 would wrap to a huge size.
    if (ciphertext.size() < TAGLEN) return std::unexpected(err(ErrorKind::MessageTooShort));
    std::vector<std::uint8_t> out(ciphertext.size() - TAGLEN);
    auto nonce = chacha_nonce(n_);
    unsigned long long out_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(nn(out.data()), &out_len, nullptr,
                                                  ciphertext.data(), ciphertext.size(), nn(ad.data()), ad.size(),
                                                  nonce.data(), key_.data()) != 0) {
        // n_ has not moved, so a rejected message does not put the two sides' counters out of
        // step.
        return std::unexpected(err(ErrorKind::Decrypt));
    }
    ++n_;
    return out;
}

// ---- SymmetricState -------------------------------------------------------------------

SymmetricState::SymmetricState(std::string_view protocol_name) {
    auto name = std::span(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
    // Noise pads a name that fits in the hash and hashes a longer one. The NK name has 33 bytes,
    // one over the 32-byte hash, so both supported names are hashed.
    if (name.size() <= HASHLEN) {
        h_.fill(0);
        std::memcpy(h_.data(), name.data(), name.size());
    } else {
        h_ = blake2s(name);
    }
    ck_ = Secret<HASHLEN>(std::span<const std::uint8_t, HASHLEN>(h_));
}

// Replaces the chaining key and the cipher key together. The old ck_ goes into the new one, so the
// keys depend on everything mixed in so far, and the new cipher starts its nonce count afresh.
void SymmetricState::mix_key(std::span<const std::uint8_t> ikm) {
    Secret<HASHLEN> ck, k;
    hkdf(ck_.span(), ikm, ck.span(), k.span());
    ck_ = ck;
    cipher_ = CipherState(k.span());
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) { h_ = blake2s(h_, data); }

// Used for the pre-shared key. Unlike mix_key it also changes h_, so the transcript hash depends
// on that key too.
void SymmetricState::mix_key_and_hash(std::span<const std::uint8_t> ikm) {
    Secret<HASHLEN> ck, th, k;
    hkdf(ck_.span(), ikm, ck.span(), th.span(), k.data());
    ck_ = ck;
    mix_hash(th.span());
    cipher_ = CipherState(k.span());
}

Result<std::vector<std::uint8_t>> SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext) {
    auto c = cipher_.encrypt_with_ad(h_, plaintext);
    // The ciphertext is hashed, not the plaintext, and only after h_ has served as associated
    // data. decrypt_and_hash does the same, so both sides reach the same h_.
    if (c) mix_hash(*c);
    return c;
}

Result<std::vector<std::uint8_t>> SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
    auto p = cipher_.decrypt_with_ad(h_, ciphertext);
    if (p) mix_hash(ciphertext);
    return p;
}

// h_ is left as it is; the chaining key and the cipher key are erased.
void SymmetricState::wipe() noexcept {
    ck_.wipe();
    cipher_.wipe();
}

std::pair<Secret<32>, Secret<32>> SymmetricState::split_keys() const {
    std::pair<Secret<32>, Secret<32>> out;
    // The input is empty because ck_ already holds all the key material. Nothing changes here, so
    // a repeated call gives the same pair.
    hkdf(ck_.span(), {}, out.first.span(), out.second.span());
    return out;
}

// ---- HandshakeState -------------------------------------------------------------------

HandshakeState::HandshakeState(const Params& params, bool initiator, std::span<const std::uint8_t> prologue,
                               const Secret<32>* psk)
    : ss_(params.name), pattern_(params.pattern), initiator_(initiator) {
    ensure_sodium();
    if (psk != nullptr) psk_ = *psk;
    // The prologue goes in before the responder's static key, which the factories add. It is not
    // sent, so peers with different prologues fail on the first message's tag.
    ss_.mix_hash(prologue);
}

Result<HandshakeState> HandshakeState::initiator(const Params& params, std::span<const std::uint8_t> prologue,
                                                 const Secret<32>* psk, const PublicKey& responder_static) {
    // write_step and read_step dereference psk_ for this pattern without a test of their own, so a
    // missing key has to stop here.
    if (params.pattern == Pattern::NKpsk0 && psk == nullptr) {
        return std::unexpected(err(ErrorKind::MissingKey, "pre-shared key"));
    }
    if (params.pattern == Pattern::NK && psk != nullptr) {
        return std::unexpected(err(ErrorKind::UnsupportedProtocol, "a pre-shared key needs a psk pattern"));
    }
    HandshakeState hs(params, true, prologue, psk);
    hs.rs_ = responder_static;
    hs.ss_.mix_hash(responder_static);  // pre-message: <- s
    return hs;
}

Result<HandshakeState> HandshakeState::responder(const Params& params, std::span<const std::uint8_t> prologue,
                                                 const Secret<32>* psk, const Keypair& static_keypair) {
    if (params.pattern == Pattern::NKpsk0 && psk == nullptr) {
        return std::unexpected(err(ErrorKind::MissingKey, "pre-shared key"));
    }
    if (params.pattern == Pattern::NK && psk != nullptr) {
        return std::unexpected(err(ErrorKind::UnsupportedProtocol, "a pre-shared key needs a psk pattern"));
    }
    HandshakeState hs(params, false, prologue, psk);
    hs.s_ = static_keypair;
    // The initiator mixes in the key it expects at the same point. If that is not this key, the
    // first message does not decrypt.
    hs.ss_.mix_hash(static_keypair.public_key);
    return hs;
}

// Mixes the shared secret into the chaining key. On failure nothing has been mixed yet.
Result<void> HandshakeState::dh_into_key(const Secret<32>& secret, const PublicKey& pub) {
    Secret<32> shared;
    // libsodium refuses (returns -1 on) an all-zero result, i.e. a low-order public key.
    if (crypto_scalarmult(shared.data(), secret.data(), pub.data()) != 0) {
        return std::unexpected(err(ErrorKind::InvalidDh));
    }
    ss_.mix_key(shared.span());
    return {};
}

Result<void> HandshakeState::make_ephemeral() {
    if (fixed_ephemeral_) {
        e_ = Keypair::from_secret(fixed_ephemeral_->span());
        // A preset key serves one message only; a later call generates a random one.
        fixed_ephemeral_.reset();
        return {};
    }
    auto kp = Keypair::generate();
    if (!kp) return std::unexpected(kp.error());
    e_ = std::move(*kp);
    return {};
}

// Appends one message to out. read_step repeats the same mixing order, so a change to the order
// here must be made there as well.
Result<void> HandshakeState::write_step(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
    const bool psk = pattern_ == Pattern::NKpsk0;
    if (step_ == 0 && psk) ss_.mix_key_and_hash(psk_->span());
    // Token e.
    if (auto r = make_ephemeral(); !r) return r;
    out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
    ss_.mix_hash(e_->public_key);
    // Noise asks for this in psk patterns: the fresh ephemeral makes the keys differ between
    // handshakes that share one pre-shared key.
    if (psk) ss_.mix_key(e_->public_key);
    // Token es (initiator, message 1) or ee (responder, message 2).
    if (step_ == 0) {
        if (!rs_) return std::unexpected(err(ErrorKind::MissingKey, "responder static key"));
        if (auto r = dh_into_key(e_->secret, *rs_); !r) return r;
    } else {
        // At step 1 the writer is the responder, whose re_ was set when it read the first message.
        if (auto r = dh_into_key(e_->secret, *re_); !r) return r;
    }
    auto c = ss_.encrypt_and_hash(payload);
    if (!c) return std::unexpected(c.error());
    out.insert(out.end(), c->begin(), c->end());
    ++step_;
    return {};
}

Result<std::vector<std::uint8_t>> HandshakeState::read_step(std::span<const std::uint8_t> message) {
    const bool psk = pattern_ == Pattern::NKpsk0;
    // Checks only for the ephemeral key. A message of 40 bytes gets past this, but its remaining 8
    // bytes are too short for a tag and fail in decrypt_with_ad.
    if (message.size() < DHLEN) return std::unexpected(err(ErrorKind::MessageTooShort));
    if (step_ == 0 && psk) ss_.mix_key_and_hash(psk_->span());
    PublicKey re;
    std::memcpy(re.data(), message.data(), DHLEN);
    re_ = re;
    ss_.mix_hash(re);
    if (psk) ss_.mix_key(re);
    if (step_ == 0) {
        // The responder's static secret with the initiator's ephemeral gives the same value that
        // the initiator got from its ephemeral secret and the responder's public key.
        if (auto r = dh_into_key(s_->secret, re); !r) return std::unexpected(r.error());  // es
    } else {
        if (auto r = dh_into_key(e_->secret, re); !r) return std::unexpected(r.error());  // ee
    }
    auto p = ss_.decrypt_and_hash(message.subspan(DHLEN));
    if (!p) return p;
    ++step_;
    return p;
}

Result<std::vector<std::uint8_t>> HandshakeState::write_message(std::span<const std::uint8_t> payload) {
    if (step_ >= 2) return std::unexpected(err(ErrorKind::Finished));
    if (!my_turn_to_write()) return std::unexpected(err(ErrorKind::OutOfTurn));
    if (DHLEN + payload.size() + TAGLEN > MAX_MESSAGE_LEN) return std::unexpected(err(ErrorKind::MessageTooLong));
    // The step works on a copy, because a failure halfway leaves keys and hash partly mixed. The
    // copy replaces this state only on success, so the call can be repeated after an error.
    HandshakeState next = *this;
    std::vector<std::uint8_t> out;
    out.reserve(DHLEN + payload.size() + TAGLEN);
    if (auto r = next.write_step(payload, out); !r) return std::unexpected(r.error());
    *this = std::move(next);
    return out;
}

Result<std::vector<std::uint8_t>> HandshakeState::read_message(std::span<const std::uint8_t> message) {
    if (step_ >= 2) return std::unexpected(err(ErrorKind::Finished));
    if (my_turn_to_write()) return std::unexpected(err(ErrorKind::OutOfTurn));
    if (message.size() > MAX_MESSAGE_LEN) return std::unexpected(err(ErrorKind::MessageTooLong));
    // A forged or damaged message changes only the copy, and the genuine one can still be read
    // afterwards.
    HandshakeState next = *this;
    auto p = next.read_step(message);
    if (p) *this = std::move(next);
    return p;
}

Result<std::pair<Secret<32>, Secret<32>>> HandshakeState::split_keys() const {
    if (!is_finished()) return std::unexpected(err(ErrorKind::NotFinished));
    return ss_.split_keys();
}

void HandshakeState::wipe() noexcept {
    ss_.wipe();
    psk_.reset();
    s_.reset();
    e_.reset();
    fixed_ephemeral_.reset();
    // Being past 2, this makes write_message and read_message answer Finished instead of touching
    // the erased keys.
    step_ = 3;
}

// Both sides get the pair in the same order. By Noise's rule the first is for initiator to
// responder, so the responder must receive with it.
Result<std::pair<CipherState, CipherState>> HandshakeState::split() const {
    auto keys = split_keys();
    if (!keys) return std::unexpected(keys.error());
    return std::pair<CipherState, CipherState>(CipherState(keys->first.span()), CipherState(keys->second.span()));
}

}  // namespace kiv::transport::noise
