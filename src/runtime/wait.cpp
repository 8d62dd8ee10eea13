#include "runtime/wait.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/use_task.hpp"
#include "util/fatal.hpp"

namespace kiv::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  // Set (under the owner's lock) once the waiter has been dequeued; read by the cancellation handler
  // before it touches the owner, which may already be gone by then.
  std::atomic<bool> done{false};
  WaitList* list = nullptr;
  std::mutex* mu = nullptr;
  void* slot = nullptr;

  virtual ~WaitNode() = default;
  // Posts the waiter's resumption to its executor; the posted function owns and frees the node.
  virtual void complete(error_code ec, Wake how) noexcept = 0;
};

void link(WaitList& l, WaitNode* n) noexcept {
  n->prev = l.tail_;
  n->next = nullptr;
  if (l.tail_ != nullptr) {
    l.tail_->next = n;
  } else {
    l.head_ = n;
  }
  l.tail_ = n;
  ++l.size_;
  n->linked = true;
  n->list = &l;
}

bool unlink(WaitList& l, WaitNode* n) noexcept {
  if (!n->linked) return false;
  if (n->prev != nullptr) {
    n->prev->next = n->next;
  } else {
    l.head_ = n->next;
  }
  if (n->next != nullptr) {
    n->next->prev = n->prev;
  } else {
    l.tail_ = n->prev;
  }
  n->prev = n->next = nullptr;
  n->linked = false;
  --l.size_;
  n->done.store(true, std::memory_order_release);
  return true;
}

WaitList::~WaitList() { wake_all(Wake::Closed); }

void* WaitList::front_slot() const noexcept { return head_->slot; }

void WaitList::wake_one(Wake how) noexcept {
  WaitNode* n = head_;
  unlink(*this, n);
  n->complete({}, how);
}

void WaitList::wake_all(Wake how) noexcept {
  while (head_ != nullptr) wake_one(how);
}

namespace {

template <class Handler>
struct HandlerNode final : WaitNode {
  explicit HandlerNode(Handler&& h) : handler(std::move(h)) {}

  void complete(error_code ec, Wake how) noexcept override {
    try {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [self = std::unique_ptr<HandlerNode>(this), ec, how]() mutable {
        // Runs on the waiter's executor, where its cancellation signal is emitted: no race with it.
        auto cs = asio::get_associated_cancellation_slot(self->handler);
        if (cs.is_connected()) cs.clear();
        Handler h = std::move(self->handler);
        self.reset();
        std::move(h)(ec, how);
      });
    } catch (...) {
      kiv::fatal("out of memory scheduling a task wake-up");
    }
  }

  Handler handler;
};

// A waiter with a deadline. The queue (through `self`) and the pending timer share the node; both
// completions run on the waiter's executor, so the timer's cancellation there needs no lock.
template <class Handler>
struct TimedNode final : WaitNode {
  explicit TimedNode(Handler&& h) : handler(std::move(h)), timer(asio::get_associated_executor(handler)) {}

  void complete(error_code ec, Wake how) noexcept override {
    try {
      asio::post(asio::get_associated_executor(handler), [keep = std::move(self), ec, how]() mutable {
        keep->timer.cancel();
        auto cs = asio::get_associated_cancellation_slot(keep->handler);
        if (cs.is_connected()) cs.clear();
        Handler h = std::move(keep->handler);
        keep.reset();
        std::move(h)(ec, how);
      });
    } catch (...) {
      kiv::fatal("out of memory scheduling a task wake-up");
    }
  }

  Handler handler;
  asio::steady_timer timer;
  std::shared_ptr<TimedNode> self;  // the queue's share, handed to the resumption
};

struct CancelWait {
  WaitNode* node;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (node->done.load(std::memory_order_acquire)) return;  // woken already: the wake-up stands
    std::lock_guard lk(*node->mu);
    if (unlink(*node->list, node)) node->complete(asio::error::operation_aborted, Wake::Closed);
  }
};

// Both initiations make everything that can fail (the node, the cancellation hook, the timer's
// wait) before the node joins the queue, which cannot fail: a start that throws (into the waiting
// task, through use_task) leaves the queue as it was. Whatever a failed start put in the task's
// cancellation slot is cleared on the way.
struct InitWait {
  template <class Handler>
  void operator()(Handler&& h, WaitList* list, std::unique_lock<std::mutex>* held, void* slot) const {
    auto node = std::make_unique<HandlerNode<std::decay_t<Handler>>>(std::forward<Handler>(h));
    node->mu = held->mutex();
    node->slot = slot;
    auto cs = asio::get_associated_cancellation_slot(node->handler);
    if (cs.is_connected()) cs.template emplace<CancelWait>(CancelWait{node.get()});
    link(*list, node.release());
    held->unlock();
  }
};

struct InitTimedWait {
  template <class Handler>
  void operator()(Handler&& h, WaitList* list, std::unique_lock<std::mutex>* held, void* slot,
                  std::chrono::nanoseconds d) const {
    auto node = std::make_shared<TimedNode<std::decay_t<Handler>>>(std::forward<Handler>(h));
    node->mu = held->mutex();
    node->slot = slot;
    auto cs = asio::get_associated_cancellation_slot(node->handler);
    if (cs.is_connected()) cs.template emplace<CancelWait>(CancelWait{node.get()});
    node->timer.expires_after(d);
    node->timer.async_wait([node](error_code ec) {
      // Cancelled: the wait ended otherwise and its resumption cancelled the timer.
      if (ec || node->done.load(std::memory_order_acquire)) return;
      std::lock_guard lk(*node->mu);
      if (unlink(*node->list, node.get())) node->complete({}, Wake::TimedOut);
    });
    node->self = node;
    link(*list, node.get());
    held->unlock();
  }
};

}  // namespace

std::size_t timed_wait_record_size() noexcept {
  using Handler = OpHandler<error_code, Wake>;
  // What make_shared allocates in one block (libstdc++'s record of an object and its counts).
  return sizeof(std::_Sp_counted_ptr_inplace<TimedNode<Handler>, std::allocator<void>, __gnu_cxx::_S_atomic>);
}

Task<Wake> wait_on(WaitList& list, std::unique_lock<std::mutex> held, void* slot) {
  // A start that throws leaves `held` locked; it is released as the throw leaves this frame.
  co_return co_await asio::async_initiate<const UseTask&, void(error_code, Wake)>(InitWait{}, use_task, &list, &held, slot);
}

Task<Wake> wait_on_for(WaitList& list, std::unique_lock<std::mutex> held, std::chrono::nanoseconds d, void* slot) {
  co_return co_await asio::async_initiate<const UseTask&, void(error_code, Wake)>(InitTimedWait{}, use_task, &list, &held,
                                                                           slot, d);
}

}  // namespace kiv::rt::detail
