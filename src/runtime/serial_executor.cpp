#include "runtime/serial_executor.hpp"

#include <boost/asio/execution/allocator.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>

#include "util/fatal.hpp"

namespace kiv::rt {

namespace detail {

namespace {

// The lanes whose functions this thread is running, innermost first.
struct Here {
  const SerialCore* core;
  Here* below;
};
thread_local Here* t_here = nullptr;

}  // namespace

SerialCore::SerialCore(boost::asio::io_context& ctx) noexcept : ctx_(&ctx) {}

SerialCore::~SerialCore() { abandon(); }

bool SerialCore::running_here() const noexcept {
  for (const Here* h = t_here; h != nullptr; h = h->below)
    if (h->core == this) return true;
  return false;
}

void* SerialCore::take_spare(std::size_t bytes) noexcept {
  if (bytes > kSpareBytes || spare_busy_.exchange(true, std::memory_order_acquire)) return nullptr;
  return spare_;
}

void SerialCore::give_back_spare() noexcept { spare_busy_.store(false, std::memory_order_release); }

void* SerialCore::take_schedule_memory(std::size_t bytes) noexcept {
  // Only the one holding the lane schedules it, once, and the record is given back before the
  // lane runs: anything else is a broken invariant, and a lane that could not be scheduled would
  // stall for good.
  if (bytes > kScheduleBytes || schedule_busy_) die("BUG: a serial lane's queue record is taken twice or too small");
  schedule_busy_ = true;
  return schedule_;
}

void SerialCore::give_back_schedule_memory() noexcept { schedule_busy_ = false; }

bool SerialCore::enqueue(SerialOp* op) noexcept {
  {
    std::lock_guard lk(mu_);
    if (!shut_) {
      op->next = nullptr;
      (tail_ != nullptr ? tail_->next : head_) = op;
      tail_ = op;
      return !std::exchange(locked_, true);
    }
  }
  op->call(op, false);
  return false;
}

void SerialCore::run(std::shared_ptr<SerialCore> self) {
  SerialCore& c = *self;
  SerialOp* batch = nullptr;
  {
    std::lock_guard lk(c.mu_);
    batch = std::exchange(c.head_, nullptr);
    c.tail_ = nullptr;
  }
  Here here{&c, t_here};
  t_here = &here;
  // However the batch ends (a function may throw), the lane is released or scheduled again, with
  // what was not run yet ahead of what came meanwhile.
  struct Leave {
    std::shared_ptr<SerialCore>& self;
    SerialOp*& rest;
    Here& here;
    ~Leave() {
      t_here = here.below;
      SerialCore& c = *self;
      bool more = false;
      {
        std::lock_guard lk(c.mu_);
        if (rest != nullptr) {
          SerialOp* last = rest;
          while (last->next != nullptr) last = last->next;
          last->next = c.head_;
          if (c.head_ == nullptr) c.tail_ = last;
          c.head_ = rest;
        }
        more = c.head_ != nullptr;
        if (!more) c.locked_ = false;
      }
      if (more) c.schedule_again(std::move(self));
    }
  } leave{self, batch, here};
  while (batch != nullptr) {
    SerialOp* op = batch;
    batch = op->next;
    op->next = nullptr;
    op->call(op, true);
  }
}

void SerialCore::schedule_again(std::shared_ptr<SerialCore> self) noexcept {
  namespace ex = boost::asio::execution;
  boost::asio::prefer(boost::asio::require(ctx_->get_executor(), ex::blocking.never),
                      ex::allocator(ScheduleAllocator<void>(this)))
      .execute(SerialTurn(std::move(self)));
}

void SerialCore::abandon() noexcept {
  SerialOp* ops = nullptr;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    ops = std::exchange(head_, nullptr);
    tail_ = nullptr;
  }
  while (ops != nullptr) {
    SerialOp* op = ops;
    ops = op->next;
    op->call(op, false);
  }
}

}  // namespace detail

Serial make_serial(boost::asio::io_context& ctx) {
  return Serial(ctx.get_executor(), std::make_shared<detail::SerialCore>(ctx));
}

Serial make_serial(const Executor& ex) {
  return make_serial(static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context)));
}

Executor context_executor(const Executor& ex) {
  if (const auto* s = ex.target<Serial>()) return s->get_inner_executor();
  return ex;
}

}  // namespace kiv::rt
