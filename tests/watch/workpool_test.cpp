/*
 * Exercises WorkPool through its public calls: New(workers, capacity), then Start(), then pushes,
 * then EndWhenDrained() and Join(). A Gate and a latch hold known workers inside a task, so
 * exactly how full the queue is stays certain while std::async futures with timeouts show whether
 * a push blocks. Every test ends with EndWhenDrained() before Join(), so queued tasks finish while
 * the locals they capture are still alive.
 */
#include "watch/workpool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <stop_token>

#include "support/log_capture.h"

namespace robot::watch {
namespace {

using namespace std::chrono_literals;
using robot::testing::LogCapture;

// Holds workers inside a task until released.
struct Gate {
  std::promise<void> open;
  // Shared, so every held worker can wait on the one promise; a single set_value() releases them
  // all.
  std::shared_future<void> opened = open.get_future().share();
  void Wait() const { opened.wait(); }
};

// A push still unfinished after 100 ms counts as blocked.
bool Blocks(std::future<void>& f) { return f.wait_for(100ms) == std::future_status::timeout; }

TEST(WorkPoolTest, FullQueueMakesProducersWait) {
  auto pool = WorkPool::New(2, 30)->Start();
  Gate gate;
  // Both workers must be inside the gated task first; otherwise an idle worker could take pushed
  // tasks and the 30 below would no longer fill the queue exactly.
  std::latch busy(2);
  for (int i = 0; i < 2; ++i)
    pool->PushTaskFunc([&] {
      busy.count_down();
      gate.Wait();
    });
  busy.wait();
  auto thirty = std::async(std::launch::async, [&] {
    // With both workers held, the queue of 30 takes exactly these pushes, so the 31st (next) has
    // no room.
    for (int i = 0; i < 30; ++i) pool->PushTaskFunc([] {});
  });
  EXPECT_EQ(thirty.wait_for(5s), std::future_status::ready);
  auto next = std::async(std::launch::async, [&] { pool->PushTaskFunc([] {}); });
  EXPECT_TRUE(Blocks(next));
  gate.open.set_value();
  EXPECT_EQ(next.wait_for(5s), std::future_status::ready);
  pool->EndWhenDrained();
  pool->Join();
}

TEST(WorkPoolTest, QueueOfZeroHandsOverToAWorker) {
  // Capacity 0 means no queue: a push returns only once a worker has taken its task.
  auto pool = WorkPool::New(1, 0)->Start();
  Gate gate;
  std::latch busy(1);
  auto first = std::async(std::launch::async, [&] {
    pool->PushTaskFunc([&] {
      busy.count_down();
      gate.Wait();
    });
  });
  busy.wait();
  EXPECT_EQ(first.wait_for(5s), std::future_status::ready);  // taken at once by the idle worker
  std::atomic<bool> ran{false};
  auto second = std::async(std::launch::async, [&] { pool->PushTaskFunc([&] { ran = true; }); });
  EXPECT_TRUE(Blocks(second));  // the only worker is busy
  gate.open.set_value();
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
  pool->EndWhenDrained();
  pool->Join();
  EXPECT_TRUE(ran);
}

// A producer waiting for room gives up once its stop token is requested: the
// task it gave up never runs (a hand-over task is withdrawn), and producers
// after it are served as before.
TEST(WorkPoolTest, StopTokenEndsTheWaitForRoom) {
  struct Row {
    const char* name;
    int64_t capacity;
  };
  // Capacity 1 leaves the given-up push waiting for a queue slot; capacity 0 leaves it waiting in
  // the hand-over.
  for (const Row& row : {Row{"full queue", 1}, Row{"hand-over", 0}}) {
    SCOPED_TRACE(row.name);
    auto pool = WorkPool::New(1, row.capacity)->Start();
    Gate gate;
    std::latch busy(1);
    pool->PushTaskFunc([&] {
      busy.count_down();
      gate.Wait();
    });
    busy.wait();
    // Fills the queue to capacity; no iterations for the hand-over row.
    for (int64_t i = 0; i < row.capacity; ++i) pool->PushTaskFunc([] {});
    std::atomic<bool> given_up_ran{false};
    std::stop_source stop;
    auto given_up = std::async(std::launch::async,
                               [&] { return pool->PushTaskFuncUntil(stop.get_token(), [&] { given_up_ran = true; }); });
    EXPECT_EQ(given_up.wait_for(100ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(given_up.wait_for(5s), std::future_status::ready);
    // False means the task was not queued.
    EXPECT_FALSE(given_up.get());

    std::atomic<bool> next_ran{false};
    auto next = std::async(std::launch::async,
                           [&] { return pool->PushTaskFuncUntil(std::stop_token(), [&] { next_ran = true; }); });
    gate.open.set_value();
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(next.get());
    pool->EndWhenDrained();
    pool->Join();
    EXPECT_TRUE(next_ran);
    EXPECT_FALSE(given_up_ran);
  }
}

TEST(WorkPoolTest, StopRequestedBeforeThePushQueuesNothing) {
  auto pool = WorkPool::New(1, 5)->Start();
  std::stop_source stop;
  // Already stopped, so the push returns false without queuing even though the queue has room.
  stop.request_stop();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool->PushTaskFuncUntil(stop.get_token(), [&] { ran = true; }));
  pool->EndWhenDrained();
  pool->Join();
  EXPECT_FALSE(ran);
}

TEST(WorkPoolTest, OneWorkerRunsTasksInOrderOneAfterAnother) {
  auto pool = WorkPool::New(1, 10)->Start();
  std::vector<std::string> order;
  std::atomic<int> running{0};
  for (std::string name : {"A", "B", "C"}) {
    pool->PushTaskFunc(
        [&](const std::string& n) {
          // Counts overlapping runs: with one worker it must always be 1. This is also why order
          // needs no lock.
          EXPECT_EQ(++running, 1);
          std::this_thread::sleep_for(5ms);
          order.push_back(n);
          --running;
        },
        name);
  }
  pool->EndWhenDrained();
  pool->Join();
  EXPECT_THAT(order, ::testing::ElementsAre("A", "B", "C"));
}

TEST(WorkPoolTest, ArgumentsAreCopiesAndThrowingTasksAreContained) {
  LogCapture capture;
  auto pool = WorkPool::New(1, 10)->Start();
  std::promise<std::string> got;
  {
    std::string local = "copied";
    // A thrown exception is logged as "task failed: ..." and the worker goes on. A non-standard
    // one is logged as unknown.
    pool->PushTaskFunc([] { throw std::runtime_error("disk gone"); });
    pool->PushTaskFunc([] { throw 42; });
    pool->PushTaskFunc([&got](const std::string& s) { got.set_value(s); }, local);
    // The argument was copied at the push, so the task still sees "copied".
    local = "changed";
  }
  EXPECT_EQ(got.get_future().get(), "copied");
  pool->EndWhenDrained();
  pool->Join();
  EXPECT_THAT(capture.Messages(Level::kError),
              ::testing::ElementsAre("task failed: disk gone", "task failed: unknown exception"));
}

TEST(WorkPoolTest, UnusableSizesAreClamped) {
  // 0 workers is raised to 1 and -1 capacity to 0, readable before Start().
  auto pool = WorkPool::New(0, -1);
  EXPECT_EQ(pool->worker_count(), 1);
  EXPECT_EQ(pool->capacity(), 0);
  pool->Start();
  std::promise<void> ran;
  pool->PushTaskFunc([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  pool->EndWhenDrained();
  pool->Join();
}

TEST(WorkPoolTest, ManyProducersEveryTaskRunsOnce) {
  // Four workers and a queue of 2 make eight producers contend. Each k = p * 500 + i is unique,
  // covering 0 to 3999.
  auto pool = WorkPool::New(4, 2)->Start();
  constexpr int kProducers = 8, kTasks = 500;
  std::vector<std::atomic<int>> runs(kProducers * kTasks);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) pool->PushTaskFunc([&runs](int k) { ++runs[k]; }, p * kTasks + i);
    });
  }
  for (auto& t : producers) t.join();
  pool->EndWhenDrained();
  pool->Join();
  // Exactly one run per index shows that no task is lost or run twice.
  for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
}

TEST(WorkPoolTest, EndWhenDrainedRunsWhatIsQueued) {
  auto pool = WorkPool::New(2, 10)->Start();
  std::atomic<int> n{0};
  for (int i = 0; i < 5; ++i) pool->PushTaskFunc([&] { ++n; });
  // Queued tasks still run after EndWhenDrained(); Join() waits for the workers, so all five
  // count.
  pool->EndWhenDrained();
  pool->Join();
  EXPECT_EQ(n, 5);
}

}  // namespace
}  // namespace robot::watch
