// Seeded random and mutated inputs through every decoder of peer bytes: each must refuse or
// give a value that encodes back to the bytes it came from; under the sanitizer build this
// also shows that no input reads out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "compute/bindings.hpp"
#include "compute/snapshot.hpp"
#include "compute/wire.hpp"

using namespace kiv;
using namespace kiv::compute;

namespace {

using Raw = std::vector<std::uint8_t>;

// The seed is fixed and each test makes its own Mutator, so the draws repeat from run to run and
// do not depend on which other tests ran.
struct Mutator {
    std::mt19937_64 rng{0x6d696772};
    Raw random(std::size_t max_len) {
        Raw b(rng() % (max_len + 1));
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    }
    // Flips bytes, cuts the end, or appends noise: inputs close to valid ones reach deeper checks.
    Raw mutate(Raw b) {
        // An overwrite can pick the same position twice or write the value already there, so a
        // mutated input may still be valid; callers must accept success as well as refusal.
        switch (rng() % 3) {
            case 0:
                for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n && !b.empty(); ++i)
                    b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
                break;
            // Keeps between 0 and size - 1 bytes, so a non-empty input always gets shorter. The
            // empty case is split off because a remainder by zero is undefined.
            case 1: b.resize(b.empty() ? 0 : rng() % b.size()); break;
            default:
                for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
        }
        return b;
    }
};

// Chosen for their variable parts: a chunk, a reason with text, a reason with a number, and an
// event list with an empty payload.
std::vector<Raw> valid_messages() {
    std::vector<Raw> out;
    const MigrationMessage ms[] = {
        msg::TakeSnapshot{1, 2},
        msg::SnapshotReady{1, 2, 0, 2, Bytes::copy_from("chunk")},
        msg::MigrationFailed{1, MigrationFailureReason::state_failed("why")},
        msg::MigrationFailed{1, MigrationFailureReason::not_ready_timeout(3)},
        msg::BufferedEvents{1, {CausalEvent{Bytes::copy_from("e1"), {1, 2, 3, 4}, 5},
                                CausalEvent{Bytes::copy_from(""), {1, 2, 4, 4}, 6}}},
        msg::ActivateAck{1, 9},
    };
    for (const auto& m : ms) out.push_back(wire::encode(m).value());
    return out;
}

}  // namespace

TEST(RandomInput, MessageDecoderRefusesOrRoundTrips) {
    Mutator mu;
    const auto seeds = valid_messages();
    for (int i = 0; i < 20000; ++i) {
        Raw in = i % 2 ? mu.random(120) : mu.mutate(seeds[i % seeds.size()]);
        // Maps the type byte to 0 through 10, where 10 is the one unknown type: 255 becomes 2.
        // Left alone, few random bytes would name a known type and get past the first check.
        if (i % 2 && !in.empty()) in[0] %= 11;  // mostly known types
        auto m = wire::decode(in);
        if (!m) {
            ASSERT_EQ(m.error().kind, MigrationErrorKind::StateFailed);
            ASSERT_FALSE(m.error().text.empty());
            continue;
        }
        auto again = wire::encode(*m);
        ASSERT_TRUE(again.has_value());
        // Trailing bytes are tolerated, so the encoding may be a prefix of the input. The size
        // check has to come first, because std::equal reads as many input bytes as the encoding
        // has.
        ASSERT_LE(again->size(), in.size());
        ASSERT_TRUE(std::equal(again->begin(), again->end(), in.begin())) << "iteration " << i;
    }
}

TEST(RandomInput, SnapshotParserRefusesOrRoundTrips) {
    Mutator mu;
    const auto daemon = identity::EntityKeypair::generate();
    StateSnapshot s;
    s.entity_id = daemon.entity_id();
    s.head_link = {daemon.origin_hash(), 1, 2, 3};
    s.seq_through = 2;
    s.state = Bytes::copy_from("state bytes");
    s.bindings_bytes = {1, 0, 0, 0};
    const Raw plain = s.try_to_bytes().value();
    std::uint8_t target[32] = {9};
    // The envelope is never opened here; only its encoding is exercised, next to the plain form
    // without one.
    const Raw sealed = s.with_identity_envelope(daemon, std::span<const std::uint8_t, 32>(target)).value().try_to_bytes().value();
    for (int i = 0; i < 20000; ++i) {
        Raw in = i % 3 == 0 ? mu.random(400) : mu.mutate(i % 3 == 1 ? plain : sealed);
        auto snap = StateSnapshot::from_bytes(in);
        if (snap) {
            // Compares the whole input, unlike the message test: a parser that ignored one
            // appended byte would fail here.
            ASSERT_EQ(snap->try_to_bytes().value(), in) << "iteration " << i;
        }
    }
}

TEST(RandomInput, BindingsDecoderRefusesOrRoundTrips) {
    Mutator mu;
    DaemonBindings b;
    // One entry without the optional bytes and one with them, so mutations start from both forms.
    b.entries.push_back({1, mesh::ChannelName::create("a/b").value(), std::nullopt});
    b.entries.push_back({2, mesh::ChannelName::create("c").value(), Raw{1, 2, 3}});
    const Raw good = b.to_bytes();
    for (int i = 0; i < 20000; ++i) {
        Raw in = i % 3 == 0 ? mu.random(80) : mu.mutate(good);
        auto got = DaemonBindings::decode(in);
        if (got) {
            // Compares decoded values rather than bytes, so an input that encodes back differently
            // still passes if it means the same bindings.
            ASSERT_EQ(DaemonBindings::decode(got->to_bytes()), got) << "iteration " << i;
        }
    }
}
