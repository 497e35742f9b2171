// The collector node's ROS 2 side, behind a small interface so that its
// set-up and spin can fail on purpose in tests.
//
// One object serves one run of the node: the context, then the node on it,
// then its subscriptions, then the spin, in that order, all on the thread
// that runs the collector. Each step returns the layer's error.
#pragma once

#include <memory>
#include <string_view>

#include "msg/subscriptions.h"
#include "robotlib/base/error.h"
#include "ros2/context.h"
#include "ros2/node.h"

namespace robot::water_detect {

class CollectorRos {
 public:
  virtual ~CollectorRos() = default;

  virtual Error NewContext() = 0;
  virtual Error NewNode(std::string_view name, std::string_view ns) = 0;
  virtual Error NewInternvlDetectSubscription(std::string_view topic,
                                              msg::InternvlDetectSubscriptionCallback callback) = 0;
  virtual Error NewDirtyRecognitionSubscription(std::string_view topic,
                                                msg::DirtyRecognitionSubscriptionCallback callback) = 0;
  virtual Error NewTaskAndMapIdSubscription(std::string_view topic, msg::TaskAndMapIdSubscriptionCallback callback) = 0;
  // Runs the callbacks on this thread until waiting fails.
  virtual Error Spin() = 0;
  // Closes the node with its subscriptions; a no-op without a node.
  virtual void CloseNode() = 0;
};

// The real thing: NewDefaultRCLContext, ros2::Node::New, the msg bindings
// with default options, Node::Spin. The context is kept for ever, as the
// node's process keeps it.
class DefaultCollectorRos : public CollectorRos {
 public:
  Error NewContext() override;
  Error NewNode(std::string_view name, std::string_view ns) override;
  Error NewInternvlDetectSubscription(std::string_view topic,
                                      msg::InternvlDetectSubscriptionCallback callback) override;
  Error NewDirtyRecognitionSubscription(std::string_view topic,
                                        msg::DirtyRecognitionSubscriptionCallback callback) override;
  Error NewTaskAndMapIdSubscription(std::string_view topic, msg::TaskAndMapIdSubscriptionCallback callback) override;
  Error Spin() override;
  void CloseNode() override;

 protected:
  // The node once made (tests stop its spin with Node::Stop from another
  // thread); null before and after.
  ros2::Node* node() const { return node_.get(); }

 private:
  std::shared_ptr<ros2::Context> context_;
  std::unique_ptr<ros2::Node> node_;
};

}  // namespace robot::water_detect
