#include "watch/workpool.h"

#include <exception>
#include <thread>

#include "robotlib/log/log.h"

namespace robot::watch {

std::shared_ptr<WorkPool> WorkPool::New(int64_t worker_count, int64_t pool_len) {
  return std::shared_ptr<WorkPool>(new WorkPool(worker_count < 1 ? 1 : worker_count, pool_len < 0 ? 0 : pool_len));
}

std::shared_ptr<WorkPool> WorkPool::Start() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    running_ += worker_count_;
  }
  for (int64_t i = 0; i < worker_count_; ++i) std::thread(Work, self).detach();
  return self;
}

// A token that is never requested: the plain push waits for good.
void WorkPool::PushTask(Task task) { (void)PushTaskUntil(std::stop_token(), std::move(task)); }

bool WorkPool::PushTaskUntil(std::stop_token stop, Task task) {
  std::unique_lock lock(mu_);
  if (capacity_ > 0) {
    (void)room_.wait(lock, stop, [&] { return static_cast<int64_t>(queue_.size()) < capacity_; });
  }
  if (stop.stop_requested()) return false;
  const uint64_t seq = ++pushed_;
  queue_.emplace_back(seq, std::move(task));
  task_ready_.notify_one();
  if (capacity_ > 0) return true;
  // A queue of length 0 is a hand-over: wait until a worker took this task.
  // Tasks leave in sequence order, so it is taken once nothing at or before
  // it is left.
  auto taken = [&] { return queue_.empty() || queue_.front().first > seq; };
  if (room_.wait(lock, stop, taken)) return true;
  // Still queued, and workers take tasks only under mu_: withdrawn here, it never runs.
  std::erase_if(queue_, [&](const auto& entry) { return entry.first == seq; });
  return false;
}

void WorkPool::Work(std::shared_ptr<WorkPool> self) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(self->mu_);
      self->task_ready_.wait(lock, [&] { return self->stopping_ || !self->queue_.empty() || self->draining_; });
      if (self->stopping_ || self->queue_.empty()) {
        if (--self->running_ == 0) self->done_.notify_all();
        return;
      }
      task = std::move(self->queue_.front().second);
      self->queue_.pop_front();
      self->room_.notify_all();
    }
    // A task that throws must not take the service down with std::terminate.
    try {
      task.Execute();
    } catch (const std::exception& e) {
      log::Errorf("task failed: %s", std::string(e.what()));
    } catch (...) {
      log::Errorf("task failed: %s", std::string("unknown exception"));
    }
  }
}

void WorkPool::EndWhenDrained() {
  std::lock_guard lock(mu_);
  draining_ = true;
  task_ready_.notify_all();
}

void WorkPool::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  task_ready_.notify_all();
}

void WorkPool::Join() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace robot::watch
