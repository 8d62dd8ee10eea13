/*
 * Exercises permission tokens from signing to cached authorization. The first tests cover the wire
 * form, the signature, the validity window and delegation, mostly at fixed times so that
 * boundaries can be hit exactly. The cache tests then store tokens under subject and channel and
 * ask whether one of them grants the required bits; they use windows around the real time, because
 * the cache's check takes no time argument. Tokens that normal issuing would not produce, such as
 * expired ones, are assembled by hand and signed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "identity/token.hpp"
#include "identity/token_cache.hpp"
#include "util/clock.hpp"

using namespace kiv;
using namespace kiv::identity;

namespace {

using K = TokenErrorKind;

// A token with any window, signed by `issuer`.
PermissionToken make_token(const EntityKeypair& issuer, const EntityId& subject, std::uint32_t scope,
                           std::uint16_t channel, std::uint64_t not_before, std::uint64_t not_after,
                           std::uint8_t depth = 0, std::uint64_t nonce = 7) {
    // Fills the fields directly, so windows already over or empty are possible. Signing must come
    // last, because the signature covers the values set before it.
    PermissionToken t;
    t.issuer = issuer.entity_id();
    t.subject = subject;
    t.scope = scope;
    t.channel_hash = channel;
    t.not_before = not_before;
    t.not_after = not_after;
    t.delegation_depth = depth;
    t.nonce = nonce;
    t.signature = issuer.sign(t.signed_bytes());
    return t;
}

// Success becomes nullopt, so one comparison can state either acceptance or the exact kind of
// refusal.
std::optional<K> kind_of(const std::expected<void, TokenError>& r) {
    return r ? std::nullopt : std::optional<K>(r.error().kind);
}

class TokenTest : public ::testing::Test {
protected:
    // Fresh keys for each test; third stands for someone who is neither the issuer nor the
    // subject.
    EntityKeypair issuer = EntityKeypair::generate();
    EntityKeypair subject = EntityKeypair::generate();
    EntityKeypair third = EntityKeypair::generate();
};

}  // namespace

TEST_F(TokenTest, WireFormRoundTripAndLayout) {
    auto t = PermissionToken::try_issue(issuer, subject.entity_id(), 0x0B, 0xBEEF, 3600, 5).value();
    EXPECT_TRUE(t.is_valid());
    auto wire = t.to_bytes();
    ASSERT_EQ(wire.size(), 159u);
    EXPECT_EQ(PermissionToken::from_bytes(wire).value(), t);
    EXPECT_EQ(std::vector(wire.begin(), wire.begin() + 32), std::vector(issuer.entity_id().bytes().begin(),
                                                                          issuer.entity_id().bytes().end()));
    // Scope starts at byte 64 and the channel at 68, low byte first, so 0xBEEF travels as EF BE.
    // The two 64-bit times fill bytes 70 to 85, which puts the depth at 86.
    EXPECT_EQ(wire[64], 0x0B);
    EXPECT_EQ(wire[68], 0xEF);
    EXPECT_EQ(wire[69], 0xBE);
    EXPECT_EQ(wire[86], 5);
    std::uint64_t nonce = 0;
    // Rebuilds the nonce from bytes 87 to 94, lowest byte first, independent of the host's byte
    // order.
    for (int i = 0; i < 8; ++i) nonce |= std::uint64_t{wire[87 + i]} << (8 * i);
    EXPECT_EQ(nonce, t.nonce);
    EXPECT_TRUE(std::equal(t.signature.begin(), t.signature.end(), wire.begin() + 95));
    // The signature covers exactly the first 95 bytes as they stand on the wire.
    EXPECT_TRUE(issuer.entity_id().verify(std::span(wire.data(), 95), t.signature));

    // Only the exact length parses: 95 signed bytes plus a 64-byte signature make 159, and one
    // byte fewer or more is refused.
    EXPECT_EQ(PermissionToken::from_bytes(std::vector<std::uint8_t>(158)).error().kind, K::InvalidFormat);
    EXPECT_EQ(PermissionToken::from_bytes(std::vector<std::uint8_t>(160)).error().kind, K::InvalidFormat);
    // Parsing does not verify, so a buffer of the right length yields a token; is_valid is the
    // separate step that refuses it.
    auto zeros = PermissionToken::from_bytes(std::vector<std::uint8_t>(159));
    ASSERT_TRUE(zeros.has_value());
    EXPECT_EQ(kind_of(zeros->is_valid()), K::InvalidSignature);
}

TEST_F(TokenTest, EveryChangedByteBreaksTheSignature) {
    auto t = PermissionToken::try_issue(issuer, subject.entity_id(), 0x03, 9, 3600, 1).value();
    const auto wire = t.to_bytes();
    for (std::size_t i = 0; i < wire.size(); ++i) {
        auto w = wire;
        // This also proves that the signature is checked before the window: flipping byte 77, the
        // top of not_before, moves the start by 2^56 seconds, yet the answer must be
        // InvalidSignature and not NotYetValid.
        w[i] ^= 0x01;
        auto changed = PermissionToken::from_bytes(w).value();
        EXPECT_EQ(kind_of(changed.is_valid()), K::InvalidSignature) << "byte " << i;
    }
}

TEST_F(TokenTest, ValidityWindowBoundaries) {
    auto t = PermissionToken::try_issue_at(1000, issuer, subject.entity_id(), 1, 0, 10, 0).value();
    EXPECT_EQ(t.not_before, 1000u);
    EXPECT_EQ(t.not_after, 1010u);
    // The window includes its start and excludes its end: 1000 and 1009 pass, 1010 is expired. A
    // token not yet valid does not count as expired.
    const struct {
        std::uint64_t now;
        std::optional<K> want;
        bool expired;
    } cases[] = {
        {0, K::NotYetValid, false},   {999, K::NotYetValid, false}, {1000, std::nullopt, false},
        {1009, std::nullopt, false},  {1010, K::Expired, true},     {UINT64_MAX, K::Expired, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_of(t.is_valid_at(c.now)), c.want) << c.now;
        EXPECT_EQ(t.is_expired_at(c.now), c.expired) << c.now;
    }
    // With start and end equal there is no valid moment: 499 is too early and 500 already too
    // late.
    auto empty_window = make_token(issuer, subject.entity_id(), 1, 0, 500, 500);
    EXPECT_EQ(kind_of(empty_window.is_valid_at(499)), K::NotYetValid);
    EXPECT_EQ(kind_of(empty_window.is_valid_at(500)), K::Expired);

    // The end saturates. A plain 64-bit sum of 1000 and UINT64_MAX would wrap to 999, before the
    // start.
    auto forever = PermissionToken::try_issue_at(1000, issuer, subject.entity_id(), 1, 0, UINT64_MAX, 0).value();
    EXPECT_EQ(forever.not_after, UINT64_MAX);
    EXPECT_TRUE(forever.is_valid_at(UINT64_MAX - 1));

    // On the real clock a fresh token is valid at once and not expired.
    auto now_token = PermissionToken::try_issue(issuer, subject.entity_id(), 1, 0, 3600, 0).value();
    EXPECT_TRUE(now_token.is_valid());
    EXPECT_FALSE(now_token.is_expired());
    // The clock is read again after issuing and counts whole seconds, so equality is the usual
    // case.
    EXPECT_LE(now_token.not_before, clock::unix_secs());
}

TEST_F(TokenTest, IssueChecksAndUniqueness) {
    auto ro = EntityKeypair::public_only(issuer.entity_id());
    // Both faults are present here, which pins the order: a zero lifetime is reported before the
    // missing private key.
    EXPECT_EQ(PermissionToken::try_issue(ro, subject.entity_id(), 1, 0, 0, 0).error().kind, K::ZeroTtl);
    EXPECT_EQ(PermissionToken::try_issue(issuer, subject.entity_id(), 1, 0, 0, 0).error().kind, K::ZeroTtl);
    EXPECT_EQ(PermissionToken::try_issue(ro, subject.entity_id(), 1, 0, 60, 0).error().kind, K::ReadOnly);

    // All arguments match, including the time, so only the nonce can tell the two apart; the
    // signature differs because it covers the nonce.
    auto a = PermissionToken::try_issue_at(5, issuer, subject.entity_id(), 1, 2, 60, 0).value();
    auto b = PermissionToken::try_issue_at(5, issuer, subject.entity_id(), 1, 2, 60, 0).value();
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.signature, b.signature);
}

TEST_F(TokenTest, DelegationNarrowsAndChecksInOrder) {
    const std::uint64_t now = 10'000;
    auto parent = make_token(issuer, subject.entity_id(), 0x09, 42, now - 10, now + 100, 1);
    // The child gets the requested bits that the parent also holds: 0x0F and 0x09 give 0x09. It
    // starts now, keeps the parent's end, and its depth drops from 1 to 0.
    auto child = PermissionToken::delegate_at(now, parent, subject, third.entity_id(), 0x0F).value();
    EXPECT_EQ(child.issuer, subject.entity_id());
    EXPECT_EQ(child.subject, third.entity_id());
    EXPECT_EQ(child.scope, 0x09u);
    EXPECT_EQ(child.channel_hash, 42);
    EXPECT_EQ(child.not_before, now);
    EXPECT_EQ(child.not_after, parent.not_after);
    EXPECT_EQ(child.delegation_depth, 0);
    EXPECT_TRUE(child.is_valid_at(now));

    // Its end equals now, which is already expired.
    auto expired = make_token(issuer, subject.entity_id(), 0x0F, 1, now - 10, now, 3);
    auto no_delegate_bit = make_token(issuer, subject.entity_id(), 0x03, 1, now - 10, now + 10, 3);
    // Keeps the parent's signature while the scope changes, so the two no longer match.
    auto forged = parent;
    forged.scope = 0x1F;
    // Where a row breaks two rules, the expected kind fixes which check comes first: a missing
    // delegate bit is reported before a wrong signer. The child row uses third, its real subject,
    // so that only the depth is at fault.
    const struct {
        const char* name;
        const PermissionToken& parent;
        const EntityKeypair& signer;
        K want;
    } cases[] = {
        {"forged parent", forged, subject, K::InvalidSignature},
        {"expired parent", expired, subject, K::Expired},
        {"depth 0 even with the delegate bit", child, third, K::DelegationExhausted},
        {"no delegate bit, wrong signer too", no_delegate_bit, third, K::DelegationNotAllowed},
        {"signer is not the subject", parent, third, K::NotAuthorized},
        {"read-only signer", parent, EntityKeypair::public_only(subject.entity_id()), K::ReadOnly},
    };
    for (const auto& c : cases) {
        auto r = PermissionToken::delegate_at(now, c.parent, c.signer, third.entity_id(), 0xFF);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.want) << c.name;
    }
    auto not_yet = make_token(issuer, subject.entity_id(), 0x0F, 1, now + 5, now + 10, 3);
    EXPECT_EQ(PermissionToken::delegate_at(now, not_yet, subject, third.entity_id(), 1).error().kind, K::NotYetValid);
}

TEST(TokenErrors, NamesInOrder) {
    const char* names[] = {"invalid_signature", "not_yet_valid",  "expired",   "delegation_exhausted",
                           "delegation_not_allowed", "not_authorized", "invalid_format", "read_only", "zero_ttl"};
    // Casts the index to the enum, so the order of the enumerators must stay in step with this
    // list.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(TokenError{static_cast<K>(i)}.display(), names[i]);
    EXPECT_EQ(TokenScope::from_name("publish"), 0x01u);
    EXPECT_EQ(TokenScope::from_name("delegate"), 0x08u);
    // Wildcard exists as a scope bit but cannot be requested by name.
    EXPECT_EQ(TokenScope::from_name("wildcard"), std::nullopt);
}

TEST(TokenDeathTest, NonceSourceFailureStopsTheProcess) {
    // The key pair is made before the random source is replaced, so the failure meets the nonce.
    // The replacement happens in the death test's child process and does not reach later tests.
    auto kp = EntityKeypair::generate();
    EXPECT_DEATH(
        {
            detail::set_random_source([](std::span<std::uint8_t>) noexcept {
                errno = EIO;
                return false;
            });
            (void)PermissionToken::try_issue(kp, kp.entity_id(), 1, 0, 60, 0);
        },
        "^FATAL: PermissionToken nonce getrandom failure \\(.*\\); aborting to avoid predictable token nonce\n");
}

// ---- the cache ----

class TokenCacheTest : public TokenTest {
protected:
    TokenCache cache;
    // Read once per test, so all windows in a test share the same base; the hour of margin in
    // token() keeps them valid while it runs.
    const std::uint64_t now = clock::unix_secs();
    PermissionToken token(std::uint32_t scope, std::uint16_t channel, const EntityKeypair* by = nullptr) {
        return make_token(by ? *by : issuer, subject.entity_id(), scope, channel, now - 10, now + 3600);
    }
    std::optional<K> check(std::uint32_t required, std::uint16_t channel) {
        return kind_of(cache.check(subject.entity_id(), required, channel));
    }
};

TEST_F(TokenCacheTest, KeysWildcardsAndRequiredBits) {
    ASSERT_TRUE(cache.insert(token(0x12, 77)));  // subscribe + wildcard: stored under channel 0
    EXPECT_EQ(check(0x02, 5), std::nullopt);
    EXPECT_EQ(check(0x02, 77), std::nullopt);
    // A wildcard widens the channels, not the rights: the publish bit is still missing.
    EXPECT_EQ(check(0x01, 77), K::NotAuthorized);
    EXPECT_FALSE(cache.lookup(subject.entity_id(), 77).has_value());  // no wildcard fallback
    EXPECT_TRUE(cache.lookup(subject.entity_id(), 0).has_value());

    TokenCache plain;
    // Channel 0 without the wildcard bit is an ordinary channel, so this token says nothing about
    // channel 5.
    ASSERT_TRUE(plain.insert(token(0x02, 0)));
    EXPECT_TRUE(plain.check(subject.entity_id(), 0x02, 0));
    EXPECT_FALSE(plain.check(subject.entity_id(), 0x02, 5));
    EXPECT_FALSE(plain.check(subject.entity_id(), 0x03, 0));
    // Requiring no bits still needs a token for that subject, as the next line shows with third.
    EXPECT_TRUE(plain.check(subject.entity_id(), 0, 0));
    EXPECT_FALSE(plain.check(third.entity_id(), 0, 0));
    ASSERT_TRUE(plain.insert(token(0x03, 9)));
    EXPECT_TRUE(plain.check(subject.entity_id(), 0x03, 9));
    EXPECT_EQ(plain.len(), 2u);
}

TEST_F(TokenCacheTest, ExpiredTokensAreKeptButNeverAuthorize) {
    auto old = make_token(issuer, subject.entity_id(), 0x01, 4, now - 100, now - 50);
    // insert checks the signature but not the time, so an expired token is stored.
    ASSERT_TRUE(cache.insert(old));
    EXPECT_EQ(cache.len(), 1u);
    EXPECT_EQ(check(0x01, 4), K::NotAuthorized);
    EXPECT_EQ(cache.lookup(subject.entity_id(), 4), old);  // nothing valid: the first one
    // A different scope from the old token's, so it is added beside it; the same scope would have
    // replaced it.
    auto fresh = token(0x03, 4);
    ASSERT_TRUE(cache.insert(fresh));
    EXPECT_EQ(cache.lookup(subject.entity_id(), 4), fresh);  // the first valid one
    EXPECT_EQ(check(0x01, 4), std::nullopt);
    EXPECT_FALSE(cache.lookup(third.entity_id(), 4).has_value());
}

TEST_F(TokenCacheTest, ReplacementAndPerKeyLimit) {
    ASSERT_TRUE(cache.insert(token(0x01, 3)));
    // Same subject, channel and scope but another issuer: the issuer is not part of what tells
    // stored tokens apart, so this one replaces the first.
    auto other = token(0x01, 3, &third);
    ASSERT_TRUE(cache.insert(other));
    EXPECT_EQ(cache.len(), 1u);
    EXPECT_EQ(cache.lookup(subject.entity_id(), 3), other);

    // 33 distinct scope values under one key: the 33rd is dropped, replacement still works.
    TokenCache full;
    for (std::uint32_t s = 1; s <= 33; ++s) full.insert_unchecked(token(s << 8, 6));
    EXPECT_EQ(full.len(), 32u);
    // Bits are not pooled across tokens: 33 is 32 + 1, and scopes 32 << 8 and 1 << 8 are both
    // stored, yet neither alone holds both bits.
    EXPECT_FALSE(full.check(subject.entity_id(), 33u << 8, 6));
    EXPECT_TRUE(full.check(subject.entity_id(), 32u << 8, 6));
    auto again = token(1u << 8, 6, &third);
    full.insert_unchecked(again);
    EXPECT_EQ(full.len(), 32u);
    EXPECT_EQ(full.lookup(subject.entity_id(), 6), again);  // replaced in place: still first
}

TEST_F(TokenCacheTest, BadSignaturesAreRefusedOrNeverTrusted) {
    auto bad = token(0x01, 8);
    bad.signature[10] ^= 0x01;
    EXPECT_EQ(kind_of(cache.insert(bad)), K::InvalidSignature);
    EXPECT_EQ(cache.len(), 0u);
    // Storing unchecked skips verification, but check still refuses the token, so a bad entry
    // takes up room without granting anything.
    cache.insert_unchecked(bad);
    EXPECT_EQ(cache.len(), 1u);
    EXPECT_EQ(check(0x01, 8), K::NotAuthorized);
}

TEST_F(TokenCacheTest, KeyLimitDropsNewKeysOnly) {
    PermissionToken t = token(0x01, 1);
    // Distinct subjects make distinct keys; the cache does not verify these.
    for (std::uint32_t i = 0; i < TokenCache::MAX_CACHE_KEYS; ++i) {
        // The counter in the first four bytes makes each subject unique.
        std::array<std::uint8_t, 32> b{};
        std::memcpy(b.data(), &i, sizeof i);
        b[31] = 0xAA;
        t.subject = EntityId(b);
        cache.insert_unchecked(t);
    }
    ASSERT_EQ(cache.len(), TokenCache::MAX_CACHE_KEYS);
    // Success here speaks for the signature only; the token itself is dropped, as the unchanged
    // length and the refused check show.
    ASSERT_TRUE(cache.insert(token(0x01, 1)));  // a new key: removed again
    EXPECT_EQ(cache.len(), TokenCache::MAX_CACHE_KEYS);
    EXPECT_EQ(check(0x01, 1), K::NotAuthorized);
    // t still carries the last subject from the loop, so its key exists. The limit counts keys,
    // not tokens, which is why the length may pass it by one.
    t.scope = 0x02;  // an existing key takes a second token as usual
    cache.insert_unchecked(t);
    EXPECT_EQ(cache.len(), TokenCache::MAX_CACHE_KEYS + 1);
}
