// Migration traffic between two started mesh nodes: the node's own refusal when no handler is
// installed, read with the migration codec, and the handler's replies (to peers, and to itself
// up to a bound).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "compute/wire.hpp"
#include "mesh/migration_refusal.hpp"
#include "mesh/node.hpp"
#include "support/mesh_fixture.hpp"

namespace kiv::compute {
namespace {

using mesh::MeshNode;
using kiv::test::MeshFixture;
using kiv::test::wait_until;

std::vector<std::uint8_t> encoded(const MigrationMessage& m) { return wire::encode(m).value(); }

msg::SnapshotReady ready(std::uint64_t origin, std::uint32_t index, std::uint32_t total, std::size_t bytes) {
    return {origin, 7, index, total, Bytes::from_vector(std::vector<std::uint8_t>(bytes, 0xCD))};
}

// Keeps what it is given and answers with the replies a test sets.
class Recorder : public mesh::MigrationHandler {
public:
    std::function<std::vector<mesh::MigrationReply>(std::span<const std::uint8_t>, std::uint64_t)> answer;

    std::optional<std::vector<mesh::MigrationReply>> handle_message(std::span<const std::uint8_t> m,
                                                                    std::uint64_t sender) override {
        std::lock_guard lk(mu_);
        seen_.emplace_back(std::vector<std::uint8_t>(m.begin(), m.end()), sender);
        if (!answer) return std::vector<mesh::MigrationReply>{};
        return answer(m, sender);
    }
    std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> seen() const {
        std::lock_guard lk(mu_);
        return seen_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> seen_;
};

struct Pair {
    MeshFixture f;
    std::shared_ptr<MeshNode> a, b;  // b sends migration messages to a; both started
    std::shared_ptr<Recorder> at_b = std::make_shared<Recorder>();
    Pair() {
        std::tie(a, b) = f.joined_pair();
        if (!a || !b) throw std::runtime_error("pair set-up failed");
        f.start(*a);
        f.start(*b);
        b->set_migration_handler(at_b);
    }
    void b_sends(const std::vector<std::uint8_t>& message) {
        auto r = f.run(b->send_subprotocol(a->local_addr(), mesh::kSubprotocolMigration, message));
        ASSERT_TRUE(r) << r.error().display();
    }
};

TEST(MeshMigration, ANodeWithoutHandlerRefusesSnapshotRequests) {
    Pair p;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
        bool refused;
    };
    auto truncated = encoded(msg::TakeSnapshot{0x51, 9});
    truncated.pop_back();
    const Case cases[] = {
        {"TakeSnapshot", encoded(msg::TakeSnapshot{0x11, 9}), true},
        {"SnapshotReady", encoded(ready(0x12, 0, 1, 100)), true},
        {"the largest SnapshotReady chunk", encoded(ready(0x13, 2, 3, MAX_SNAPSHOT_CHUNK_SIZE)), true},
        {"CutoverNotify", encoded(msg::CutoverNotify{0x21, 9}), false},
        {"MigrationFailed", encoded(msg::MigrationFailed{0x22, MigrationFailureReason::not_ready()}), false},
        {"ActivateTarget", encoded(msg::ActivateTarget{0x23}), false},
        {"a truncated TakeSnapshot", truncated, false},
        {"SnapshotReady with no chunks", encoded(ready(0x31, 0, 0, 10)), false},
        {"SnapshotReady past its last chunk", encoded(ready(0x32, 3, 3, 10)), false},
        {"SnapshotReady with a chunk too large", encoded(ready(0x33, 0, 1, MAX_SNAPSHOT_CHUNK_SIZE + 1)), false},
        {"an empty message", {}, false},
        {"an unknown type", {10, 1, 2, 3}, false},
    };
    std::size_t answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.b_sends(c.message);
        // A TakeSnapshot after it shows that it has been handled.
        const std::uint64_t marker = 0xF000 + answers;
        p.b_sends(encoded(msg::TakeSnapshot{marker, 9}));
        answers += c.refused ? 2 : 1;
        ASSERT_TRUE(wait_until([&] { return p.at_b->seen().size() >= answers; }));
        const auto seen = p.at_b->seen();
        ASSERT_EQ(seen.size(), answers);
        std::vector<std::uint64_t> origins;
        if (c.refused) origins.push_back(daemon_origin_of(*wire::decode(c.message)));
        origins.push_back(marker);
        // Each reply goes out from a task of its own: their order is not fixed.
        std::vector<std::uint64_t> got;
        for (std::size_t i = answers - origins.size(); i < answers; ++i) {
            const auto& [bytes, sender] = seen[i];
            EXPECT_EQ(sender, p.a->node_id);
            auto m = wire::decode(bytes);
            ASSERT_TRUE(m);
            EXPECT_EQ(std::get<msg::MigrationFailed>(*m).reason, MigrationFailureReason::migration_unsupported());
            got.push_back(daemon_origin_of(*m));
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, origins);
    }
}

TEST(MeshMigration, HandlerRepliesGoToPeersAndBackToItself) {
    Pair p;
    auto at_a = std::make_shared<Recorder>();
    // Every message that reaches a's handler sets off one reply to a itself and one to b that
    // counts how many messages a's handler has seen.
    std::atomic<std::uint64_t> handled{0};
    at_a->answer = [&](std::span<const std::uint8_t>, std::uint64_t) {
        const std::uint64_t n = handled++;
        return std::vector<mesh::MigrationReply>{
            {Bytes::from_vector(encoded(msg::CleanupComplete{0x77})), p.a->node_id},
            {Bytes::from_vector(encoded(msg::ActivateAck{0x77, n})), p.b->node_id}};
    };
    p.a->set_migration_handler(at_a);
    p.b_sends(encoded(msg::ActivateTarget{0x77}));
    // The inbound message and 32 replies to itself; the 33rd reply to itself is dropped, but not
    // the reply to b queued before it.
    ASSERT_TRUE(wait_until([&] { return at_a->seen().size() == 33 && p.at_b->seen().size() == 33; }));
    const auto seen = at_a->seen();
    EXPECT_EQ(seen[0].second, p.b->node_id);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].second, p.a->node_id);
    // To one peer, in the order they were made.
    for (std::uint64_t i = 0; i < 33; ++i) {
        EXPECT_EQ(p.at_b->seen()[i].second, p.a->node_id);
        EXPECT_EQ(*wire::decode(p.at_b->seen()[i].first), (MigrationMessage{msg::ActivateAck{0x77, i}}));
    }

    // The bound is per inbound message.
    p.b_sends(encoded(msg::ActivateTarget{0x78}));
    ASSERT_TRUE(wait_until([&] { return at_a->seen().size() == 66 && p.at_b->seen().size() == 66; }));

    // Removing the handler brings the node's own refusal back.
    p.a->set_migration_handler(nullptr);
    p.b_sends(encoded(msg::TakeSnapshot{0x79, 1}));
    ASSERT_TRUE(wait_until([&] { return p.at_b->seen().size() == 67; }));
    EXPECT_EQ(*wire::decode(p.at_b->seen()[66].first),
              (MigrationMessage{msg::MigrationFailed{0x79, MigrationFailureReason::migration_unsupported()}}));
    EXPECT_EQ(at_a->seen().size(), 66u);
}

TEST(MeshMigration, TheNodesRefusalReadsAsTheCodecDoes) {
    // Every kind, and damaged forms of the two that are answered: the node answers exactly the
    // messages that decode as TakeSnapshot or SnapshotReady, for the daemon they name.
    std::vector<std::vector<std::uint8_t>> inputs = {
        encoded(msg::TakeSnapshot{1, 2}),
        encoded(ready(3, 0, 1, 0)),
        encoded(ready(4, 699999, 700000, 7000)),
        encoded(ready(5, 0, 700001, 1)),
        encoded(msg::RestoreComplete{6, 1}),
        encoded(msg::ReplayComplete{7, 1}),
        encoded(msg::CutoverNotify{8, 1}),
        encoded(msg::CleanupComplete{9}),
        encoded(msg::MigrationFailed{10, MigrationFailureReason::state_failed("x")}),
        encoded(msg::BufferedEvents{11, {}}),
        encoded(msg::ActivateTarget{12}),
        encoded(msg::ActivateAck{13, 1}),
    };
    const std::size_t whole = inputs.size();
    for (std::size_t i = 0; i < whole; ++i) {
        for (std::size_t cut : {1, 2, 16, 17, 28, 29}) {
            if (cut < inputs[i].size()) inputs.emplace_back(inputs[i].begin(), inputs[i].begin() + cut);
        }
        auto longer = inputs[i];
        longer.insert(longer.end(), 30, 0xEE);
        inputs.push_back(longer);
    }
    for (const auto& in : inputs) {
        const auto mine = mesh::refusable_migration_origin(in);
        const auto theirs = wire::decode(in);
        std::optional<std::uint64_t> expect;
        if (theirs && theirs->index() <= 1) expect = daemon_origin_of(*theirs);
        EXPECT_EQ(mine, expect) << "length " << in.size() << " type " << (in.empty() ? -1 : in[0]);
    }
    const auto reply = mesh::encode_migration_unsupported(0xDEADBEEF);
    EXPECT_EQ(*wire::decode(reply),
              (MigrationMessage{msg::MigrationFailed{0xDEADBEEF, MigrationFailureReason::migration_unsupported()}}));
}

}  // namespace
}  // namespace kiv::compute
