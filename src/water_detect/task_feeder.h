// The collector's hand-over queue in front of its worker pool.
//
// The pool's push waits while the pool is full, and a node thread that waits
// there reads no samples: its readers keep only the last 10 of each topic, so
// results that arrive meanwhile are overwritten unseen. Tasks therefore go to
// this queue, whose push never waits, and one feeder thread pushes them into
// the pool in the order they came, with the pool's own waiting push; the pool,
// its sizes and the order in which tasks reach it stay as they were. The queue
// has no bound: a task change queues 13 tasks that each hold a path and a
// shared body.
//
// Threads: Push from any thread, the pool's workers included (a worker must
// never push into its own pool: with one worker it would wait for itself). The
// feeder thread is detached and holds the feeder, so, like the pool, it lives
// until the process ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "watch/workpool.h"

namespace robot::water_detect {

class TaskFeeder {
 public:
  // Starts the feeder thread for `pool` (already started) and returns at once.
  static std::shared_ptr<TaskFeeder> Start(std::shared_ptr<watch::WorkPool> pool);

  TaskFeeder(const TaskFeeder&) = delete;
  TaskFeeder& operator=(const TaskFeeder&) = delete;

  // Queues `task` behind the tasks already queued; never waits.
  void Push(watch::TaskFunc task);

 private:
  explicit TaskFeeder(std::shared_ptr<watch::WorkPool> pool) : pool_(std::move(pool)) {}
  static void Feed(std::shared_ptr<TaskFeeder> self);

  const std::shared_ptr<watch::WorkPool> pool_;
  std::mutex mu_;
  std::condition_variable ready_;      // the feeder thread waits here for a task
  std::deque<watch::TaskFunc> queue_;  // guarded by mu_
};

}  // namespace robot::water_detect
