// A node's migration link to a peer after packets were lost on it: the window the loss took comes
// back for good, so later traffic waits for no loss time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "mesh/migration_envelope.hpp"
#include "mesh/migration_port.hpp"
#include "mesh/node.hpp"
#include "support/fault_relay.hpp"
#include "support/mesh_fixture.hpp"

namespace kiv::mesh {
namespace {

using kiv::test::FaultRelay;
using kiv::test::MeshFixture;
using kiv::test::wait_until;
using namespace std::chrono_literals;

// A message b takes in and grants without a reply: b has no migration handler, and only the
// first messages of a migration are refused there.
Bytes buffered_events(std::size_t size) {
    std::vector<std::uint8_t> m(size, 0x5A);
    const auto prefix = migration_prefix(MigrationKind::BufferedEvents, 0xD0D0);
    std::copy(prefix.begin(), prefix.end(), m.begin());
    return Bytes::from_vector(std::move(m));
}

TEST(MigrationLink, WindowTakenByLostPacketsComesBack) {
    MeshFixture f;
    auto a = f.add(kiv::test::roomy_config()), b = f.add(kiv::test::roomy_config());
    ASSERT_TRUE(a && b);
    FaultRelay relay(a->local_addr(), b->local_addr());
    relay.widen_buffers(4 << 20);
    relay.pass_handshakes(true);
    auto accepted = f.runtime().spawn(b->accept(a->node_id));
    ASSERT_TRUE(f.run(a->connect(relay.port_for_a(), b->static_public_key(), b->node_id)));
    ASSERT_TRUE(f.run(accepted.join()));
    f.start_all();

    constexpr std::size_t kSize = 1000;
    const auto send = [&](int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(f.run(a->send_migration(b->node_id, buffered_events(kSize)))) << i;
    };
    // Grants seen, then more than a window lost: each window the loss stalls costs one loss
    // time-out before it is written off.
    send(100);
    const std::uint64_t lost = 2 * kMigrationWindow / kSize;
    relay.drop_next(FaultRelay::AtoB, static_cast<std::uint32_t>(lost));
    send(static_cast<int>(lost));
    ASSERT_TRUE(wait_until([&] { return relay.counters(FaultRelay::AtoB).dropped == lost; }));

    // Nothing is lost from here on. Were the window short by what was lost, every window of these
    // would wait for a loss time-out (twenty of them); with it whole, at most the first one does
    // (for lost bytes not yet written off), and they take about 0.2 s.
    const auto from = std::chrono::steady_clock::now();
    send(static_cast<int>(20 * kMigrationWindow / kSize));
    EXPECT_LT(std::chrono::steady_clock::now() - from, 10 * kMigrationLossTimeout);
}

}  // namespace
}  // namespace kiv::mesh
