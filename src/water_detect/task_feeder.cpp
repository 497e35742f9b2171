/*
 * Push appends under the mutex and wakes the single feeder thread. That thread takes tasks from
 * the front one at a time and hands each to the pool's waiting push. It holds a shared_ptr to the
 * feeder, so the queue and mutex outlive every caller.
 */
#include "water_detect/task_feeder.h"

#include <thread>
#include <utility>

namespace robot::water_detect {

std::shared_ptr<TaskFeeder> TaskFeeder::Start(std::shared_ptr<watch::WorkPool> pool) {
  std::shared_ptr<TaskFeeder> feeder(new TaskFeeder(std::move(pool)));
  std::thread(Feed, feeder).detach();
  return feeder;
}

void TaskFeeder::Push(watch::TaskFunc task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  ready_.notify_one();
}

void TaskFeeder::Feed(std::shared_ptr<TaskFeeder> self) {
  for (;;) {
    watch::TaskFunc task;
    {
      std::unique_lock lock(self->mu_);
      // The predicate covers spurious wake-ups and a notify sent before the thread began to wait.
      self->ready_.wait(lock, [&] { return !self->queue_.empty(); });
      task = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    // Outside the lock: this is the push that may wait for room.
    self->pool_->PushTask(watch::Task{std::move(task)});
  }
}

}  // namespace robot::water_detect
