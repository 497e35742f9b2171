// A ROS 2 node: a name in a namespace on a context, the endpoints made on it
// (subscription.h, service.h, publisher.h), and the single-thread spin that
// runs their callbacks.
//
// Spin() runs on the caller's thread: it waits on every reader of the node at
// once and, per wake-up, takes one sample from each ready reader and runs its
// callback to the end. Callbacks never run on DDS threads and never two at a
// time. A node is announced on "ros_discovery_info" so that `ros2 node list`
// shows it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "robotlib/base/error.h"
#include "ros2/context.h"

namespace robot::ros2 {

class Node {
 public:
  // Makes the node, and the context's DDS participant when it is the first
  // node. Fails on a bad name or namespace, or when DDS refuses (for instance
  // a domain whose ports do not exist).
  static Result<std::unique_ptr<Node>> New(const std::shared_ptr<Context>& context, std::string_view name,
                                           std::string_view ns = "/");

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();  // Close(), errors ignored

  // Removes every endpoint of the node and its graph entry; deletes the
  // participant when this was the context's last node. Idempotent. Must not
  // run while Spin() runs on another thread.
  Error Close();

  const std::string& name() const;
  const std::string& ns() const;
  const std::shared_ptr<Context>& context() const;

  // Runs callbacks on this thread until Stop() is called (returns its reason)
  // or waiting fails (returns that error).
  Error Spin();
  // Makes Spin() return `reason` (nil: no error) at its next wake-up, or at
  // once when it is called before Spin(). Any thread.
  void Stop(Error reason = {});

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit Node(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace robot::ros2
