// A bounded FIFO task queue served by a fixed number of worker threads.
//
// Producers on any thread queue tasks; a full queue makes them wait, for good
// or until their stop token is requested (PushTaskFuncUntil). Workers are
// detached and hold the pool, so a pool lives as long as its workers:
// production pools are never stopped and live until the process ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <tuple>
#include <utility>

namespace robot::watch {

// A task function with its arguments bound (decayed copies: the producer's
// frame is gone when the task runs).
using TaskFunc = std::function<void()>;

struct Task {
  TaskFunc f;
  void Execute() const { f(); }
};

class WorkPool : public std::enable_shared_from_this<WorkPool> {
 public:
  // A worker count below 1 runs as 1 and a queue length below 0 as 0: a pool
  // without workers would hold its producers for good. (main reports such
  // configuration values once at start-up.)
  static std::shared_ptr<WorkPool> New(int64_t worker_count, int64_t pool_len);

  // Starts the workers and returns the same pool at once, without waiting for
  // them: New(2, 30)->Start().
  std::shared_ptr<WorkPool> Start();

  // Queues f(args...) with copies of the arguments. With a queue length c > 0
  // it waits while c tasks are waiting; with 0 it returns only once a worker
  // has taken this very task. Never fails.
  template <typename F, typename... Args>
  void PushTaskFunc(F&& f, Args&&... args) {
    PushTask(MakeTask(std::forward<F>(f), std::forward<Args>(args)...));
  }
  void PushTask(Task task);

  // As PushTaskFunc, but the wait also ends when `stop` is requested: true
  // once the task is queued (with a queue length of 0: once a worker took
  // it); false when it was given up, and then it never runs. A stop already
  // requested gives up at once, room or not. A hand-over task that no worker
  // took yet is withdrawn, never both given up and run.
  template <typename F, typename... Args>
  [[nodiscard]] bool PushTaskFuncUntil(std::stop_token stop, F&& f, Args&&... args) {
    return PushTaskUntil(std::move(stop), MakeTask(std::forward<F>(f), std::forward<Args>(args)...));
  }
  [[nodiscard]] bool PushTaskUntil(std::stop_token stop, Task task);

  // Workers leave once the queue is empty; a push after it is never run.
  void EndWhenDrained();
  // Workers leave after their current task; queued tasks are dropped (tests).
  void Stop();
  // Waits until every worker has left (tests).
  void Join();

  int64_t worker_count() const { return worker_count_; }
  int64_t capacity() const { return capacity_; }

 private:
  WorkPool(int64_t workers, int64_t capacity) : worker_count_(workers), capacity_(capacity) {}
  template <typename F, typename... Args>
  static Task MakeTask(F&& f, Args&&... args) {
    return Task{
        [f = std::decay_t<F>(std::forward<F>(f)),
         tup = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...)]() mutable { std::apply(f, tup); }};
  }
  static void Work(std::shared_ptr<WorkPool> self);

  const int64_t worker_count_;
  const int64_t capacity_;
  std::mutex mu_;
  std::condition_variable task_ready_;           // workers wait here
  std::condition_variable_any room_;             // producers wait here, some also on a stop token
  std::condition_variable done_;                 // Join waits here
  std::deque<std::pair<uint64_t, Task>> queue_;  // in sequence order, withdrawn tasks aside
  uint64_t pushed_ = 0;                          // sequence number of the last queued task
  int64_t running_ = 0;                          // workers alive
  bool stopping_ = false;
  bool draining_ = false;
};

}  // namespace robot::watch
