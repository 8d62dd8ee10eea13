// The node's periodic liveness and maintenance task.
#include "mesh/node.hpp"

namespace kiv::mesh {

rt::JoinHandle<void> MeshNode::spawn_heartbeat_loop(rt::Runtime& runtime) {
    // Until heartbeats are sent, the loop only waits for shutdown.
    return runtime.spawn([](std::shared_ptr<std::atomic<bool>> flag,
                            std::shared_ptr<rt::LatchedNotify> notify) -> rt::Task<void> {
        if (flag->load(std::memory_order_seq_cst)) co_return;
        co_await notify->wait();
    }(shutdown_flag, shutdown_notify));
}

}  // namespace kiv::mesh
