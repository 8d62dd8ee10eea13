#pragma once
// Several mesh nodes on this process's loopback address in one process, on one runtime, with small timers, and
// waits that poll a condition up to a generous deadline (never a sleep-and-assert).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "identity/capability/announcement.hpp"
#include "mesh/node.hpp"
#include "support/child_node.hpp"
#include "transport/support/loopback.hpp"
#include "runtime/runtime.hpp"

namespace kiv::test {

using namespace std::chrono_literals;

// The pre-shared key every test node uses.
Secret<32> test_psk(std::uint8_t fill = 7);

// Small timers so liveness tests run in well under a second per step.
mesh::MeshNodeConfig small_config(std::string bind = transport::testing::loopback_any());
// small_config with 4 MiB socket buffers, which hold more than a window's worth of small packets:
// loopback itself then loses nothing.
mesh::MeshNodeConfig roomy_config();

// A version-1 announcement of `node`, stamped now and alive for 5 minutes.
capability::CapabilityAnnouncement live_announcement(std::uint64_t node);

// Polls `pred` every 2 ms until it holds or `limit` passes; true when it held.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s);

class MeshFixture {
public:
    explicit MeshFixture(std::size_t threads = 4);
    ~MeshFixture();  // shuts every node down, releases them, stops the runtime
    MeshFixture(const MeshFixture&) = delete;
    MeshFixture& operator=(const MeshFixture&) = delete;

    rt::Runtime& runtime() { return *runtime_; }

    // A new node (a generated identity unless a seed is given); fails the test on error.
    std::shared_ptr<mesh::MeshNode> add(mesh::MeshNodeConfig config = small_config());
    std::shared_ptr<mesh::MeshNode> add_seeded(const std::array<std::uint8_t, 32>& seed,
                                               mesh::MeshNodeConfig config = small_config());
    // `a` connects to `b` while `b` accepts (both before start); true on success.
    bool join(mesh::MeshNode& a, mesh::MeshNode& b);
    // Two new nodes, the first joined to the second; both null on failure.
    std::pair<std::shared_ptr<mesh::MeshNode>, std::shared_ptr<mesh::MeshNode>> joined_pair();
    // `a` connects to the node of a child process, which is told to accept it first; the result of
    // the connect (the child's "accepted" line is left for the caller to read).
    AdapterResult<std::uint64_t> join_child(mesh::MeshNode& a, ChildNode& child);
    // join_child, then the child told to start, and `a` started: true when all went well.
    bool join_and_start_child(mesh::MeshNode& a, ChildNode& child);
    // Starts the node from a runtime thread, as the front ends do.
    void start(mesh::MeshNode& node);
    void start_all();

    template <class T>
    T run(rt::Task<T> task) {
        return runtime_->block_on(std::move(task));
    }

private:
    std::shared_ptr<rt::Runtime> runtime_;
    std::vector<std::shared_ptr<mesh::MeshNode>> nodes_;
};

}  // namespace kiv::test
