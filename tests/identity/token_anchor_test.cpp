// Which presented tokens trace back to the node's own entity.
#include <gtest/gtest.h>

#include "identity/token_anchor.hpp"

namespace kiv::identity {
namespace {

// A fixed time passed to both issuing and checking keeps the real clock out of the results.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint16_t kChannel = 0x172d;

TEST(TokenAnchor, ChainsMustEndAtTheRoot) {
    const auto root = EntityKeypair::generate();   // the node's own entity
    const auto middle = EntityKeypair::generate();
    const auto peer = EntityKeypair::generate();
    const std::uint32_t sub = TokenScope::kSubscribe;
    const std::uint32_t sub_delegate = TokenScope::kSubscribe | TokenScope::kDelegate;
    // Signs as `by` for `to`. The default time opens the window exactly at kNow, which already
    // counts as valid.
    auto issue = [&](const EntityKeypair& by, const EntityKeypair& to, std::uint32_t scope, std::uint16_t channel,
                     std::uint64_t ttl, std::uint8_t depth, std::uint64_t at = kNow) {
        return PermissionToken::try_issue_at(at, by, to.entity_id(), scope, channel, ttl, depth).value();
    };

    // Each cache below holds one grant to middle, and all but this one and the wildcard differ
    // from it in a single way that must break the chain.
    TokenCache cache;
    // root -> middle with the delegate right (anchored), and an unanchored grant peer -> middle.
    cache.insert_unchecked(issue(root, middle, sub_delegate, kChannel, 3600, 2));
    TokenCache unanchored;
    unanchored.insert_unchecked(issue(peer, middle, sub_delegate, kChannel, 3600, 2));
    // Issued 100 seconds before kNow with a lifetime of 10, so it ended 90 seconds before the
    // check.
    TokenCache expired;
    expired.insert_unchecked(issue(root, middle, sub_delegate, kChannel, 10, 2, kNow - 100));
    TokenCache shallow;  // depth 0 parent cannot vouch for a depth-0 child
    shallow.insert_unchecked(issue(root, middle, sub_delegate, kChannel, 3600, 0));
    TokenCache other_channel;
    other_channel.insert_unchecked(issue(root, middle, sub_delegate, kChannel + 1, 3600, 2));
    TokenCache no_delegate;
    no_delegate.insert_unchecked(issue(root, middle, sub, kChannel, 3600, 2));
    // The wildcard bit, not a matching channel number, lets this grant cover kChannel.
    TokenCache wildcard;
    wildcard.insert_unchecked(issue(root, middle, sub_delegate | TokenScope::kWildcard, 0, 3600, 2));

    // Most rows share this token, so the cache alone decides their result. Its depth of 1 lies
    // below the 2 of the usual parent.
    const auto delegated = issue(middle, peer, sub, kChannel, 3600, 1);
    struct Case {
        const char* what;
        PermissionToken token;
        const TokenCache* cache;
        bool anchored;
    };
    // A token signed by the root needs no cache, hence the null pointer in that row; a delegated
    // one with null is simply not anchored.
    const std::vector<Case> cases = {
        {"self-issued", issue(peer, peer, sub, kChannel, 3600, 0), &cache, false},
        {"issued by the root", issue(root, peer, sub, kChannel, 3600, 0), nullptr, true},
        {"delegated under an anchored grant", delegated, &cache, true},
        {"delegated without an anchor", delegated, &unanchored, false},
        {"delegated under an expired grant", delegated, &expired, false},
        {"parent not deeper than the child", issue(middle, peer, sub, kChannel, 3600, 0), &shallow, false},
        {"parent for another channel", delegated, &other_channel, false},
        {"parent without the delegate right", delegated, &no_delegate, false},
        {"parent for every channel", delegated, &wildcard, true},
        {"child wider than its parent", issue(middle, peer, sub | TokenScope::kPublish, kChannel, 3600, 1), &cache,
         false},
        {"no cache to look in", delegated, nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_anchored(c.token, root.entity_id(), c.cache, kNow), c.anchored) << c.what;
    }
}

// A search that followed the loop without end would hang here rather than fail an expectation.
TEST(TokenAnchor, CyclesAndFloodsEnd) {
    const auto root = EntityKeypair::generate();
    const auto a = EntityKeypair::generate();
    const auto b = EntityKeypair::generate();
    const std::uint32_t scope = TokenScope::kSubscribe | TokenScope::kDelegate;
    TokenCache cache;
    // a and b vouch for each other at every depth, and neither leads to the root.
    for (std::uint8_t d = 1; d < 32; ++d) {
        // The depth is also shifted into the scope, above the named bits. Tokens with the same
        // subject, channel and scope replace one another, so without this only the last depth
        // would remain; the 31 scopes also fit the cache's limit of 32 per key.
        cache.insert_unchecked(PermissionToken::try_issue_at(kNow, a, b.entity_id(), scope | (std::uint32_t{d} << 8),
                                                             kChannel, 3600, d).value());
        cache.insert_unchecked(PermissionToken::try_issue_at(kNow, b, a.entity_id(), scope | (std::uint32_t{d} << 8),
                                                             kChannel, 3600, d).value());
    }
    // The root is named only as the subject. Being granted something by a stranger must not count
    // as an anchor; the issuer's side has to lead to the root.
    const auto child = PermissionToken::try_issue_at(kNow, a, root.entity_id(), TokenScope::kSubscribe, kChannel,
                                                     3600, 0).value();
    EXPECT_FALSE(is_anchored(child, root.entity_id(), &cache, kNow));
}

}  // namespace
}  // namespace kiv::identity
