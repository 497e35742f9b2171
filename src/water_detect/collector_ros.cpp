/*
 * Implements the ROS side of one collector run over the real context and node. Each step stores
 * what it made or returns the layer's error, and NewNode uses the context that NewContext stored,
 * so the calls must come in that order.
 */
#include "water_detect/collector_ros.h"

#include "watch/ros_context.h"

namespace robot::water_detect {

Error DefaultCollectorRos::NewContext() {
  auto context = watch::NewDefaultRCLContext();
  if (!context.ok()) return context.error();
  context_ = std::move(*context);
  return {};
}

Error DefaultCollectorRos::NewNode(std::string_view name, std::string_view ns) {
  auto node = ros2::Node::New(context_, name, ns);
  if (!node.ok()) return node.error();
  node_ = std::move(*node);
  return {};
}

Error DefaultCollectorRos::NewInternvlDetectSubscription(std::string_view topic,
                                                         msg::InternvlDetectSubscriptionCallback callback) {
  // Only the creation error is kept, and an empty one means the subscription was made; node_ must
  // already exist.
  return msg::NewInternvlDetectSubscription(*node_, topic, {}, std::move(callback)).error();
}

Error DefaultCollectorRos::NewDirtyRecognitionSubscription(std::string_view topic,
                                                           msg::DirtyRecognitionSubscriptionCallback callback) {
  return msg::NewDirtyRecognitionSubscription(*node_, topic, {}, std::move(callback)).error();
}

Error DefaultCollectorRos::NewTaskAndMapIdSubscription(std::string_view topic,
                                                       msg::TaskAndMapIdSubscriptionCallback callback) {
  return msg::NewTaskAndMapIdSubscription(*node_, topic, {}, std::move(callback)).error();
}

Error DefaultCollectorRos::Spin() { return node_->Spin(); }

void DefaultCollectorRos::CloseNode() {
  if (!node_) return;
  (void)node_->Close();
  node_.reset();
}

}  // namespace robot::water_detect
