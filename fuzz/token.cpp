// Permission tokens from the wire: whatever reads must write back byte for byte, and the
// checks must run on anything that reads.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "identity/token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kiv::identity::PermissionToken;
    auto token = PermissionToken::from_bytes(std::span<const std::uint8_t>(data, size));
    if (!token) return 0;
    const auto bytes = token->to_bytes();
    if (size != bytes.size() || std::memcmp(bytes.data(), data, size) != 0) std::abort();
    (void)token->verify_signature();
    (void)token->is_valid_at(1'700'000'000);
    (void)token->is_valid_at(token->not_before);
    return 0;
}
