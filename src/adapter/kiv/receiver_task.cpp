#include "adapter/kiv/receiver_task.hpp"

// GCC 12 misreads Asio's coroutine-frame allocator (its operator new/delete pair) once frames
// are inlined into each other, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/keep_going.hpp"

namespace kiv::transport {

namespace {

// No datagram comes this way: the wait returns only when the receive thread has ended.
rt::Task<bool> wait_for_thread_end(BatchedPacketReceiver& receiver) {
    (void)co_await receiver.recv();
    co_return false;
}

}  // namespace

rt::Task<void> hold_receiver(std::unique_ptr<BatchedPacketReceiver> receiver, std::shared_ptr<KivSession> session,
                             std::shared_ptr<KivLoopCounters> loops) {
    co_await rt::keep_going([&] { return wait_for_thread_end(*receiver); }, KivLoopCounters::counting(loops));
    session->set_active(false);
}

}  // namespace kiv::transport
