/*
 * Builds mesh nodes that share one runtime and one pre-shared key, connects them in pairs or to a
 * child process, and tears them down together. Blocking helpers drive the nodes' coroutines from
 * the test thread. Nodes are created first, then joined, then started. The fixture holds a
 * reference to each node it creates, which is how starting and shutdown reach them all.
 */
#include "support/mesh_fixture.hpp"

#include <gtest/gtest.h>

#include "runtime/time.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"

namespace kiv::test {

Secret<32> test_psk(std::uint8_t fill) {
    std::array<std::uint8_t, 32> k;
    k.fill(fill);
    return Secret<32>(std::span<const std::uint8_t, 32>(k));
}

capability::CapabilityAnnouncement live_announcement(std::uint64_t node) {
    capability::CapabilityAnnouncement ann;
    ann.node_id = node;
    ann.version = 1;
    ann.timestamp_ns = clock::unix_ns();
    ann.ttl_secs = 300;
    return ann;
}

// `bind` must parse as an address, since the result is dereferenced unchecked. The session timeout
// spans six heartbeats (300 / 50 ms), so change the two together.
mesh::MeshNodeConfig small_config(std::string bind) {
    mesh::MeshNodeConfig c(*transport::SocketAddr::parse(bind), test_psk());
    c.heartbeat_interval = 50ms;
    c.session_timeout = 300ms;
    c.handshake_timeout = 5s;
    c.capability_gc_interval = 100ms;
    c.token_sweep_interval = 100ms;
    c.membership_ack_timeout = 2s;
    c.packet_pool_size = 8;
    return c;
}

mesh::MeshNodeConfig roomy_config() {
    auto c = small_config();
    c.recv_buffer_size = c.send_buffer_size = 4 << 20;
    return c;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

MeshFixture::MeshFixture(std::size_t threads) {
    auto rt = rt::Runtime::create("kvmeshtest", threads);
    // Throwing here skips the destructor, which needs a runtime to shut nodes down.
    if (!rt) throw std::runtime_error(rt.error());
    runtime_ = *rt;
}

MeshFixture::~MeshFixture() {
    // Shutdown is a coroutine, so the runtime must still be running; it stops only after the nodes
    // are released.
    for (auto& n : nodes_) (void)runtime_->block_on(n->shutdown());
    nodes_.clear();
    runtime_->stop();
}

std::shared_ptr<mesh::MeshNode> MeshFixture::add(mesh::MeshNodeConfig config) {
    auto node = runtime_->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(config)));
    if (!node) {
        ADD_FAILURE() << node.error().display();
        return nullptr;
    }
    nodes_.push_back(*node);
    return *node;
}

std::shared_ptr<mesh::MeshNode> MeshFixture::add_seeded(const std::array<std::uint8_t, 32>& seed,
                                                        mesh::MeshNodeConfig config) {
    auto node = runtime_->block_on(mesh::MeshNode::create(
        identity::EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(seed)), std::move(config)));
    if (!node) {
        ADD_FAILURE() << node.error().display();
        return nullptr;
    }
    nodes_.push_back(*node);
    return *node;
}

bool MeshFixture::join(mesh::MeshNode& a, mesh::MeshNode& b) {
    // The accept runs as its own task because the connect below blocks this thread while needing
    // the other side to answer.
    auto accepted = runtime_->spawn(b.accept(a.node_id));
    auto connected = runtime_->block_on(a.connect(b.local_addr(), b.static_public_key(), b.node_id));
    auto acc = runtime_->block_on(accepted.join());
    if (!connected) ADD_FAILURE() << "connect: " << connected.error().display();
    // `acc` has two layers: the outer tells whether the task finished, the inner whether the
    // accept succeeded.
    if (!acc) {
        ADD_FAILURE() << "accept task: " << acc.error().display();
        return false;
    }
    if (!*acc) ADD_FAILURE() << "accept: " << acc->error().display();
    return connected && *acc;
}

std::pair<std::shared_ptr<mesh::MeshNode>, std::shared_ptr<mesh::MeshNode>> MeshFixture::joined_pair() {
    auto a = add();
    auto b = add();
    if (!a || !b || !join(*a, *b)) return {};
    return {a, b};
}

AdapterResult<std::uint64_t> MeshFixture::join_child(mesh::MeshNode& a, ChildNode& child) {
    // Sent without awaiting the reply, which the child prints only once its accept has finished.
    child.send("accept " + std::to_string(a.node_id));
    mesh::StaticKey key{};
    auto bytes = hex::decode(child.pubkey_hex());
    if (!bytes || bytes->size() != key.size()) return std::unexpected(AdapterError::fatal("bad child key"));
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return runtime_->block_on(a.connect(*transport::SocketAddr::parse(child.addr()), key, child.node_id()));
}

bool MeshFixture::join_and_start_child(mesh::MeshNode& a, ChildNode& child) {
    // A failed connect short-circuits, leaving the child's reply unread; end of output becomes an
    // empty string and fails the prefix test.
    if (!join_child(a, child) || !child.read_line().value_or("").starts_with("accepted ")) return false;
    child.send("start");
    if (child.read_line() != "started") return false;
    start(a);
    return true;
}

void MeshFixture::start(mesh::MeshNode& node) {
    // The node reference stays valid because block_on waits for the task.
    runtime_->block_on([](mesh::MeshNode& n) -> rt::Task<void> {
        n.start();
        co_return;
    }(node));
}

void MeshFixture::start_all() {
    for (auto& n : nodes_) start(*n);
}

}  // namespace kiv::test
