// A publisher, for tests and benchmarks: the robot's nodes publish nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "robotlib/base/error.h"
#include "ros2/node.h"
#include "ros2/qos.h"
#include "ros2/subscription.h"

namespace robot::ros2 {

// Owned by its node; removed when the node closes. Thread-safe.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual const std::string& dds_topic() const = 0;
  // Writes one serialized payload (encapsulation header included).
  virtual Error Publish(std::span<const uint8_t> payload) = 0;
  // Matched readers right now.
  virtual int MatchedReaders() const = 0;
  // Waits until every matched reliable reader acknowledged what was written.
  virtual Error WaitForAcknowledgments(std::chrono::milliseconds timeout) = 0;
};

Result<Publisher*> NewPublisher(Node& node, std::string_view topic, std::string_view ros_type, const Qos& qos);

template <typename T>
Error Publish(Publisher& publisher, const MessageTypeSupport<T>& type, const T& msg) {
  auto bytes = type.encode(msg);
  if (!bytes.ok()) return bytes.error();
  return publisher.Publish(*bytes);
}

}  // namespace robot::ros2
