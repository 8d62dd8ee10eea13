// Plain threads sending into a channel that runtime tasks drain.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;

// Drains `n` values from `ch`, checking order and that the queue never holds more than its capacity.
Task<int> drain_in_order(std::shared_ptr<Channel<int>> ch, int n) {
  for (int i = 0; i < n; ++i) {
    if (ch->size() > ch->capacity()) co_return -1;
    auto v = co_await ch->recv_for(30s);
    if (!v || *v != i) co_return i;
    if (i % 97 == 0) co_await sleep(1ms);  // let the sender fill up and park now and then
  }
  co_return n;
}

TEST(BlockingSend, ParksWhileFullAndKeepsOrder) {
  auto rt = make_runtime("kvsblock");
  ASSERT_TRUE(rt);
  for (const std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{16}}) {
    auto ch = make_channel<int>(cap);
    constexpr int kItems = 3000;
    auto sender = std::async(std::launch::async, [ch] {
      std::vector<int> vs;
      std::size_t sent = 0;
      for (int i = 0; i < kItems; ++i) {
        vs.push_back(i);
        if (vs.size() == 64 || i + 1 == kItems) {  // batches larger than the channel
          sent += ch->blocking_send_all(std::span<int>(vs));
          vs.clear();
        }
      }
      return sent;
    });
    EXPECT_EQ(rt->block_on(drain_in_order(ch, kItems)), kItems) << "capacity " << cap;
    ch->close();  // on failure the sender may still be parked
    ASSERT_EQ(sender.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(sender.get(), std::size_t{kItems});
  }
}

TEST(BlockingSend, CloseReleasesAParkedSenderAndKeepsWhatIsQueued) {
  auto ch = make_channel<int>(2);
  ASSERT_TRUE(ch->blocking_send(1));
  ASSERT_TRUE(ch->blocking_send(2));
  auto parked = std::async(std::launch::async, [ch] {
    std::vector<int> vs{3, 4};
    return ch->blocking_send_all(std::span<int>(vs));
  });
  EXPECT_EQ(parked.wait_for(20ms), std::future_status::timeout);  // full: it waits for room
  ch->close();
  ASSERT_EQ(parked.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(parked.get(), 0u);
  EXPECT_EQ(ch->try_recv(), std::optional<int>(1));
  EXPECT_EQ(ch->try_recv(), std::optional<int>(2));
  EXPECT_EQ(ch->try_recv(), std::nullopt);
  EXPECT_FALSE(ch->blocking_send(5));
}

}  // namespace
}  // namespace kiv::rt
