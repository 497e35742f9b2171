// Subscriptions: raw (payload bytes) and typed (a message type's decoder).
//
// A callback runs on the thread that spins the node, once per sample. A sample
// that cannot be taken or decoded still reaches the callback: with the message
// at its defaults and the error; the subscription stays in place. A sample
// without data (a writer leaving) is skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "robotlib/base/error.h"
#include "ros2/node.h"
#include "ros2/qos.h"

namespace robot::ros2 {

struct MessageInfo {
  std::chrono::system_clock::time_point source_timestamp{};
  std::chrono::system_clock::time_point received_timestamp{};
  bool from_intra_process = false;
};

struct SubscriptionOptions {
  Qos qos = DefaultQos();
};

// The payload (encapsulation header included), its information, and a take
// error (the payload is empty then).
using RawSubscriptionCallback =
    std::function<void(std::span<const uint8_t> payload, const MessageInfo& info, const Error& err)>;

// Owned by its node; removed when the node closes.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // The DDS topic ("rt/x").
  virtual const std::string& dds_topic() const = 0;
};

// Subscribes `node` to `topic` (a ROS name) of type `ros_type`
// ("pkg/msg/T"). Fails on a bad name or when DDS refuses.
Result<Subscription*> NewRawSubscription(Node& node, std::string_view topic, std::string_view ros_type,
                                         const SubscriptionOptions& options, RawSubscriptionCallback callback);

// What a typed subscription or publisher needs to know of a message type.
template <typename T>
struct MessageTypeSupport {
  const char* ros_type;  // "pkg/msg/T"
  Error (*decode)(std::span<const uint8_t> payload, T& out);
  Result<std::vector<uint8_t>> (*encode)(const T& msg);
};

// The callback owns the message it is given: a fresh one per delivery.
template <typename T>
using SubscriptionCallback = std::function<void(T msg, const MessageInfo& info, const Error& err)>;

template <typename T>
Result<Subscription*> NewSubscription(Node& node, std::string_view topic, const MessageTypeSupport<T>& type,
                                      const SubscriptionOptions& options, SubscriptionCallback<T> callback) {
  auto decode = type.decode;
  return NewRawSubscription(
      node, topic, type.ros_type, options,
      [decode, cb = std::move(callback)](std::span<const uint8_t> payload, const MessageInfo& info, const Error& err) {
        if (err) {
          cb(T{}, MessageInfo{}, err);
          return;
        }
        T msg{};
        if (Error e = decode(payload, msg)) {
          cb(T{}, MessageInfo{}, e);
          return;
        }
        cb(std::move(msg), info, Error{});
      });
}

}  // namespace robot::ros2
