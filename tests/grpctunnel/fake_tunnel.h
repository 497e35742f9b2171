// A tunnel call without gRPC for dispatcher tests: the test plays the cloud,
// pushing ClientToServer frames and reading the ServerToClient frames the
// robot sent, and a task starter that lets a test wait for every call task.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grpctunnel/reverse_tunnel_server.h"
#include "grpctunnel/tunnel_stream.h"

namespace robot::grpctunnel::testing {

using namespace std::chrono_literals;
using Frame = tunnelpb::ClientToServer;
using Reply = tunnelpb::ServerToClient;

// All state sits behind mu_. Every change notifies the one cv_, so each waiter rechecks its own
// predicate. Frames pushed by the test are queued in inbox_ and handed out by Recv. Frames sent by
// the robot are kept in sent_ in send order for the waiting helpers to filter by stream id.
class FakeTunnel final : public TunnelStream {
 public:
  // Cloud side.
  void Push(Frame frame) {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(frame));
    cv_.notify_all();
  }
  // Ends the tunnel call with `end` as its status (nil: OK).
  void End(Error end = Error()) {
    std::lock_guard lock(mu_);
    // Recv still hands out frames queued before End, and returns false only once the inbox is
    // empty.
    ended_ = true;
    end_ = std::move(end);
    cv_.notify_all();
  }
  // Sends block until Unblock (a stalled transport).
  void BlockSends() {
    std::lock_guard lock(mu_);
    block_sends_ = true;
  }
  void Unblock() {
    std::lock_guard lock(mu_);
    block_sends_ = false;
    cv_.notify_all();
  }
  // Returns true as soon as any Send is waiting in its wait. With BlockSends set, that means a
  // sender has stalled. The result is false if the timeout passes first.
  bool WaitSendBlocked(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return blocked_senders_ > 0; });
  }
  // Every frame sent so far for `id`.
  std::vector<Reply> Sent(int64_t id) const {
    std::lock_guard lock(mu_);
    std::vector<Reply> out;
    for (const auto& r : sent_) {
      if (r.stream_id() == id) out.push_back(r);
    }
    return out;
  }
  // Waits until `id` has at least `n` frames; returns them.
  std::vector<Reply> WaitSent(int64_t id, size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return CountLocked(id) >= n; });
    // Sent locks mu_ again, and std::mutex is not recursive, so the lock must be dropped first.
    lock.unlock();
    return Sent(id);
  }
  // Waits for the `n`th close_stream of `id`; returns every frame of `id`.
  std::vector<Reply> WaitClosed(int64_t id, size_t n = 1, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mu_);
    // With n = 2, a second call on an id that was already closed once waits for its own close, not
    // the old one.
    cv_.wait_for(lock, timeout, [&] { return ClosesLocked(id) >= n; });
    lock.unlock();
    return Sent(id);
  }
  size_t Closes(int64_t id) const {
    std::lock_guard lock(mu_);
    return ClosesLocked(id);
  }
  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  // TunnelStream
  Result<bool> Recv(Frame& frame) override {
    std::unique_lock lock(mu_);
    // Wakes on a new frame, on End or on Cancel.
    cv_.wait(lock, [&] { return !inbox_.empty() || ended_ || cancelled_; });
    // Cancel drops frames still queued, while after End the queue is drained first.
    if (inbox_.empty() || cancelled_) return false;
    frame = std::move(inbox_.front());
    inbox_.pop_front();
    return true;
  }
  Error Send(const Reply& frame) override {
    std::unique_lock lock(mu_);
    // The count goes up and is notified before the wait, so WaitSendBlocked sees a sender that is
    // about to block.
    ++blocked_senders_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !block_sends_ || cancelled_ || finished_; });
    --blocked_senders_;
    // After Finish or Cancel, a blocked or late sender gets "EOF" and its frame is not recorded.
    if (finished_ || cancelled_) return Error("EOF");
    sent_.push_back(frame);
    cv_.notify_all();
    return Error();
  }
  Error CloseSend() override { return Error(); }
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  Error Finish() override {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
    // A cancel reports code 1 whatever status End gave. Otherwise the status given to End is
    // returned, nil meaning OK.
    return cancelled_ ? Error::WithCode(1, "rpc error: code = Canceled desc = context canceled") : end_;
  }

 private:
  // Caller holds mu_. Counts only close_stream frames of the id.
  size_t ClosesLocked(int64_t id) const {
    size_t n = 0;
    for (const auto& r : sent_) n += r.stream_id() == id && r.has_close_stream() ? 1 : 0;
    return n;
  }
  size_t CountLocked(int64_t id) const {
    size_t n = 0;
    for (const auto& r : sent_) n += r.stream_id() == id ? 1 : 0;
    return n;
  }

  // Mutable so the const waiting helpers can lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Frame> inbox_;
  std::vector<Reply> sent_;
  bool ended_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  bool block_sends_ = false;
  int blocked_senders_ = 0;
  Error end_;
};

// Starts call tasks on threads it joins; optionally refuses to start one.
class TaskStarter {
 public:
  // Joins every started thread, so no task outlives the bench's services.
  ~TaskStarter() { JoinAll(); }
  // The returned callable captures this, so the TaskStarter must outlive every call to it. The
  // refusal is thrown inside the caller's start request, and it happens only once per FailNext.
  ThreadStarter Starter() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      if (fail_next_) {
        fail_next_ = false;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      // done_ rises only after the task has returned, so WaitDone(n) means n tasks have fully
      // ended.
      threads_.emplace_back([this, task = std::move(task)] {
        task();
        std::lock_guard lock(mu_);
        ++done_;
        cv_.notify_all();
      });
    };
  }
  // Waits until `n` tasks have ended.
  bool WaitDone(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_ >= n; });
  }
  void FailNext() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }
  void JoinAll() {
    // The threads are moved out under the lock and joined without it, since each finishing thread
    // takes mu_ to count itself. Joining under the lock would deadlock.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  int done_ = 0;
  bool fail_next_ = false;
};

// Frame builders.
inline Frame NewStream(int64_t id, const std::string& method, const rpc::Metadata& headers = {}) {
  Frame f;
  f.set_stream_id(id);
  f.mutable_new_stream()->set_method_name(method);
  if (!headers.empty()) {
    // Each header value is added as one more val under its key.
    for (const auto& [k, v] : headers) (*f.mutable_new_stream()->mutable_request_headers()->mutable_md())[k].add_val(v);
  }
  return f;
}
// Size and data are set independently, so tests can declare a size that does not match the data.
inline Frame Envelope(int64_t id, int32_t size, const std::string& data) {
  Frame f;
  f.set_stream_id(id);
  f.mutable_request_message()->set_size(size);
  f.mutable_request_message()->set_data(data);
  return f;
}
inline Frame More(int64_t id, const std::string& data) {
  Frame f;
  f.set_stream_id(id);
  f.set_more_request_data(data);
  return f;
}
inline Frame HalfClose(int64_t id) {
  Frame f;
  f.set_stream_id(id);
  f.mutable_half_close();
  return f;
}
inline Frame Cancel(int64_t id) {
  Frame f;
  f.set_stream_id(id);
  f.mutable_cancel();
  return f;
}
// Only the id is set, so the frame_case is FRAME_NOT_SET.
inline Frame NoMember(int64_t id) {
  Frame f;
  f.set_stream_id(id);
  return f;
}
// One whole message in one envelope.
inline Frame Message(int64_t id, const std::string& bytes) {
  // The declared size equals the byte count. The cast assumes the message fits in an int32.
  return Envelope(id, static_cast<int32_t>(bytes.size()), bytes);
}

}  // namespace robot::grpctunnel::testing
