/*
 * Answers by a depth-first walk up the cached tokens, from a token's issuer to the tokens naming
 * that issuer as subject, until one was issued by the root. One Search serves one question, and
 * all levels of its recursion share the budget and the seen list.
 */
#include "identity/token_anchor.hpp"

#include <algorithm>
#include <vector>

namespace kiv::identity {
namespace {

// Parent candidates examined per question: a chain needs one per link, so this bounds only what
// a cache stuffed with near-miss tokens could cost the receive path.
constexpr int kSearchBudget = 64;

struct Search {
    const EntityId& root;
    const TokenCache& cache;
    std::uint64_t now;
    int budget = kSearchBudget;
    std::vector<Signature> seen;

    bool covers(const PermissionToken& parent, const PermissionToken& child) const noexcept {
        if (!(parent.scope & TokenScope::kDelegate)) return false;
        if ((child.scope & ~parent.scope) != 0) return false;  // the wildcard bit included
        if (!(parent.scope & TokenScope::kWildcard) && parent.channel_hash != child.channel_hash) return false;
        return parent.delegation_depth > child.delegation_depth;
    }

    bool anchored(const PermissionToken& t) {
        if (t.issuer == root) return true;
        const bool wildcard = (t.scope & TokenScope::kWildcard) != 0;
        // Only a wildcard parent can cover a wildcard token, so such a token skips the channel's
        // list and looks under key 0 alone.
        for (int pass = wildcard ? 1 : 0; pass < 2; ++pass) {
            const auto parents = cache.tokens_under(t.issuer, pass == 0 ? t.channel_hash : std::uint16_t{0});
            for (const auto& p : parents) {
                // Running out of budget counts as not anchored.
                if (--budget < 0) return false;
                if (!covers(p, t)) continue;
                // A token met before has already failed or is still being followed, so it is not
                // verified again.
                if (std::find(seen.begin(), seen.end(), p.signature) != seen.end()) continue;
                seen.push_back(p.signature);
                if (p.is_valid_at(now) && anchored(p)) return true;
            }
        }
        return false;
    }
};

}  // namespace

// The presented token's own signature and window are not examined here.
bool is_anchored(const PermissionToken& token, const EntityId& root, const TokenCache* cache, std::uint64_t now_secs) {
    if (token.issuer == root) return true;
    if (!cache) return false;
    Search s{root, *cache, now_secs};
    return s.anchored(token);
}

}  // namespace kiv::identity
