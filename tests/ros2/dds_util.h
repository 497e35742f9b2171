// Helpers of the DDS tests: a spin thread per node, a mailbox for callbacks,
// and the fixture that refuses to run outside the private network.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "peers/dds_peers.h"
#include "ros2/context.h"
#include "ros2/node.h"

namespace robot::testing {

// Spins `node` on its own thread until destroyed; Stop() returns Spin's result.
class Spinner {
 public:
  explicit Spinner(ros2::Node& node) : node_(node) {
    std::promise<std::thread::id> id;
    auto started = id.get_future();
    done_ = std::async(std::launch::async, [this, &id] {
      id.set_value(std::this_thread::get_id());
      return node_.Spin();
    });
    thread_id_ = started.get();
  }
  ~Spinner() { (void)Stop(); }
  Error Stop() {
    if (!done_.valid()) return {};
    node_.Stop();
    return done_.get();
  }
  std::thread::id thread_id() const { return thread_id_; }

 private:
  ros2::Node& node_;
  std::future<Error> done_;
  std::thread::id thread_id_;
};

// Collects what callbacks deliver; waits are capped.
template <typename T>
class Inbox {
 public:
  void Push(T item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // Waits until `n` items arrived; returns all so far.
  std::vector<T> WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
    return {items_.begin(), items_.end()};
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// Base fixture: private network checked, a context on the test domain.
class DdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem = PrivateNetworkProblem();
    ASSERT_EQ(problem, "");
    domain_ = TestDomain();
    context_ = NewContext(domain_);
  }

  static std::shared_ptr<ros2::Context> NewContext(uint32_t domain, bool localhost_only = false) {
    ros2::ContextOptions o;
    o.domain_id = domain;
    o.localhost_only = localhost_only;
    auto c = ros2::Context::New(o);
    EXPECT_TRUE(c.ok());
    return *c;
  }

  std::unique_ptr<ros2::Node> NewNode(const std::string& name, std::shared_ptr<ros2::Context> context = nullptr) {
    auto n = ros2::Node::New(context ? context : context_, name);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? std::move(*n) : nullptr;
  }

  uint32_t domain_ = 0;
  std::shared_ptr<ros2::Context> context_;
};

}  // namespace robot::testing
