#pragma once
// libsodium picks its fastest ChaCha20 and Poly1305 code in sodium_init(); every
// entry of this folder that reaches libsodium makes sure it has run (once, thread-safe).
namespace kiv::transport {

void ensure_sodium() noexcept;

}  // namespace kiv::transport
