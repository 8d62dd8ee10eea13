#pragma once
// Whether a presented token traces back to an authority the node trusts. A token's own signature
// proves only who issued it; anyone can issue a token to itself. A token is anchored when its
// issuer is the root (the node's own entity), or when the cache holds a token, valid now, that
// gave the issuer the delegate right over the same channel (or all channels) and at least the
// token's scope bits, with a larger delegation depth, and that is itself anchored. Depths fall
// strictly along a chain, so every chain ends.
#include <cstdint>

#include "identity/entity.hpp"
#include "identity/token.hpp"
#include "identity/token_cache.hpp"

namespace kiv::identity {

// `cache` may be null: then only tokens the root issued are anchored. The search looks at no
// more than a fixed number of cached tokens, however the cache was filled.
bool is_anchored(const PermissionToken& token, const EntityId& root, const TokenCache* cache, std::uint64_t now_secs);

}  // namespace kiv::identity
