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

void WorkPool::PushTask(Task task) {
  std::unique_lock lock(mu_);
  if (capacity_ > 0) room_.wait(lock, [&] { return static_cast<int64_t>(queue_.size()) < capacity_; });
  const uint64_t seq = ++pushed_;
  queue_.emplace_back(seq, std::move(task));
  task_ready_.notify_one();
  // A queue of length 0 is a hand-over: wait until a worker took this task.
  if (capacity_ == 0) room_.wait(lock, [&] { return taken_ >= seq; });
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
      ++self->taken_;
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
