// A stream to a node in another process: what the parent sends comes out of the child's poll in
// order, and the child's grants come back.
#include <gtest/gtest.h>

#include <sstream>

#include "mesh/node.hpp"
#include "support/child_node.hpp"
#include "support/mesh_fixture.hpp"

namespace kiv::mesh {
namespace {

using kiv::test::MeshFixture;
using kiv::test::wait_until;

TEST(StreamAcrossProcesses, TheChildPollsWhatTheParentSends) {
    kiv::test::ChildNode child(KIV_MESH_CHILD);
    ASSERT_TRUE(child.started());
    MeshFixture f;
    auto a = f.add();
    ASSERT_TRUE(a);
    ASSERT_TRUE(f.join_and_start_child(*a, child));

    // A window of a few packets: the sends get through only as the child's host takes them and its
    // grants come back.
    auto h = a->open_stream(child.node_id(), 5, StreamConfig{4096, 1, false});
    ASSERT_TRUE(h);
    child.send("follow 1");  // stream 5 of 4 shards
    ASSERT_EQ(child.read_line(), "following");
    constexpr int kEvents = 60;
    for (int i = 0; i < kEvents; ++i) {
        auto r = f.run(a->send_with_retry(*h, {Bytes::copy_from("event-" + std::to_string(i) + std::string(900, '.'))}, 1000));
        ASSERT_TRUE(r) << i << ": " << r.error().display();
    }

    std::vector<std::string> got;
    ASSERT_TRUE(wait_until([&] {
        child.send("followed");
        auto head = child.read_line();
        if (!head || !head->starts_with("polled ")) return true;  // fails below
        const int n = std::stoi(head->substr(7));
        for (int i = 0; i < n; ++i) got.push_back(child.read_line().value_or(""));
        return got.size() >= kEvents;
    }));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
    // One event per packet, in order. A sender held up for long sends a probe, which takes a
    // sequence number of its own: the ids rise, not always by one.
    long last_seq = -1;
    for (int i = 0; i < kEvents; ++i) {
        std::istringstream line(got[i]);
        std::string word, id, raw;
        line >> word >> id >> raw;
        EXPECT_EQ(word, "event");
        ASSERT_TRUE(id.ends_with(":0")) << id;
        const long seq = std::stol(id);
        EXPECT_GT(seq, last_seq) << id;
        last_seq = seq;
        EXPECT_TRUE(raw.starts_with("event-" + std::to_string(i) + ".")) << raw.substr(0, 20);
    }
    // Everything the child took came back in its grants (a grant may cover several packets).
    EXPECT_TRUE(wait_until([&] { return a->stream_stats(child.node_id(), 5)->tx_credit_remaining == 4096u; }));
    EXPECT_GE(a->stream_stats(child.node_id(), 5)->credit_grants_received, 1u);
}

}  // namespace
}  // namespace kiv::mesh
