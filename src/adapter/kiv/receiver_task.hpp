#pragma once
// The point-to-point adapter's receiver task, which holds the receive thread for the adapter's life.
#include <memory>

#include "adapter/kiv/kiv_adapter.hpp"
#include "runtime/task.hpp"
#include "transport/batched_receiver.hpp"

namespace kiv::transport {

// Datagrams are handled on the receive thread, so the task only holds the receiver, and with it the
// thread's life. A wait that throws is counted in `loops` and waited again: the receiver is let go
// only when the task is cancelled (at shutdown), which stops the thread. A thread that ended by
// itself (its descriptor refused, say) leaves the adapter deaf: the task then marks `session`
// inactive, so that health says so and no heartbeat tells the peer otherwise, and ends.
rt::Task<void> hold_receiver(std::unique_ptr<BatchedPacketReceiver> receiver, std::shared_ptr<KivSession> session,
                             std::shared_ptr<KivLoopCounters> loops);

}  // namespace kiv::transport
