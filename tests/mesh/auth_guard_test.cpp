#include <gtest/gtest.h>

#include "mesh/auth_guard.hpp"
#include "util/hash.hpp"
#include "support.hpp"

using namespace kiv::mesh;

namespace {

bool admit(AuthGuard& g, std::uint64_t node, const std::string& name) {
    return g.admit(node, name, channel_hash(name));
}

bool bits(const AuthGuard& g, std::uint64_t node, const std::string& name) {
    const auto [a, b] = AuthGuard::probe_bits(node, channel_hash(name));
    return g.filter_bit(a) && g.filter_bit(b);
}

}  // namespace

TEST(AuthGuard, ProbeBitsFollowTheWireHash) {
    // XXH3-64 of the node id (8 bytes LE) and the channel hash (2 bytes LE).
    const std::pair<std::uint64_t, std::uint16_t> pairs[] = {
        {0x0102030405060708ull, 0x1234}, {0, 0}, {~0ull, 0xFFFF}, {0x8000000000000001ull, 0x8001}};
    for (const auto& [node, hash] : pairs) {
        std::uint8_t input[10];
        for (int i = 0; i < 8; ++i) input[i] = static_cast<std::uint8_t>(node >> (8 * i));
        input[8] = static_cast<std::uint8_t>(hash);
        input[9] = static_cast<std::uint8_t>(hash >> 8);
        const std::uint64_t h = kiv::hash::xxh3_64(input, sizeof input);
        const auto [a, b] = AuthGuard::probe_bits(node, hash);
        EXPECT_EQ(a, h & 0x7fff) << node;
        EXPECT_EQ(b, (h >> 15) & 0x7fff) << node;
    }
}

TEST(AuthGuard, FreshGuardRefusesEverything) {
    AuthGuard g;
    for (std::uint64_t node : {0ull, 1ull, ~0ull}) {
        for (const std::string name : {"a", "jobs/render"}) {
            EXPECT_FALSE(admit(g, node, name));
            EXPECT_FALSE(g.is_authorized_full(node, name));
            EXPECT_FALSE(bits(g, node, name));
        }
    }
}

TEST(AuthGuard, AllowRevokeKeepsBits) {
    AuthGuard g;
    g.allow_channel(7, "jobs");
    g.allow_channel(7, "jobs");  // allowing twice changes nothing
    EXPECT_TRUE(admit(g, 7, "jobs"));
    EXPECT_TRUE(g.is_authorized_full(7, "jobs"));
    EXPECT_FALSE(admit(g, 8, "jobs"));
    EXPECT_FALSE(admit(g, 7, "jobs2"));

    g.revoke_channel(7, "jobs");
    EXPECT_FALSE(admit(g, 7, "jobs"));
    EXPECT_FALSE(g.is_authorized_full(7, "jobs"));
    EXPECT_TRUE(bits(g, 7, "jobs"));  // never cleared
    EXPECT_FALSE(g.has_exact(7, channel_hash("jobs")));

    g.revoke_channel(9, "never");  // a pair never allowed
    EXPECT_FALSE(admit(g, 9, "never"));
    g.allow_channel(7, "jobs");
    EXPECT_TRUE(admit(g, 7, "jobs"));
}

TEST(AuthGuard, CollidingNamesAreNeverConfused) {
    const auto [a, b] = kiv::mesh::test::colliding_names();
    ASSERT_EQ(channel_hash(a), channel_hash(b));
    AuthGuard g;
    g.allow_channel(42, a);
    // Same bits and exact entry as A, but the full set refuses B.
    EXPECT_TRUE(bits(g, 42, b));
    EXPECT_TRUE(g.has_exact(42, channel_hash(b)));
    EXPECT_FALSE(admit(g, 42, b));
    EXPECT_FALSE(g.is_authorized_full(42, b));

    // Revoking B takes A's exact entry with it; the next admission of A restores it.
    g.revoke_channel(42, b);
    EXPECT_FALSE(g.has_exact(42, channel_hash(a)));
    EXPECT_TRUE(g.is_authorized_full(42, a));
    EXPECT_TRUE(admit(g, 42, a));
    EXPECT_TRUE(g.has_exact(42, channel_hash(a)));
    EXPECT_FALSE(admit(g, 42, b));
}

// The recipients of one publish are admitted together; the outcome and the restored exact
// entries must be those of admitting each on its own.
TEST(AuthGuard, AdmittingAListMatchesAdmittingEach) {
    const auto [a, b] = kiv::mesh::test::colliding_names();
    const std::uint16_t hash = channel_hash(a);
    auto setup = [&](AuthGuard& g) {
        g.allow_channel(1, a);
        g.allow_channel(2, a);
        g.allow_channel(3, b);
        g.allow_channel(4, "other");
        g.allow_channel(5, a);
        g.revoke_channel(5, a);
        g.revoke_channel(2, b);  // takes (2, hash) out of the exact set; 2 stays allowed on a
    };
    const std::vector<std::uint64_t> nodes = {5, 4, 3, 2, 9, 1};
    const struct {
        std::string channel;
        std::vector<std::uint64_t> kept;
    } cases[] = {{a, {2, 1}}, {b, {3}}, {"other", {4}}, {"unknown", {}}};
    for (const auto& c : cases) {
        AuthGuard batch, single;
        setup(batch);
        setup(single);
        std::vector<std::uint64_t> got = nodes;
        batch.retain_admitted(c.channel, channel_hash(c.channel), got);
        EXPECT_EQ(got, c.kept) << c.channel;
        std::vector<std::uint64_t> each;
        for (auto n : nodes)
            if (single.admit(n, c.channel, channel_hash(c.channel))) each.push_back(n);
        EXPECT_EQ(each, c.kept) << c.channel;
        for (auto n : nodes) EXPECT_EQ(batch.has_exact(n, hash), single.has_exact(n, hash)) << c.channel << " " << n;
    }
}
