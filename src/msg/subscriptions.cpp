/*
 * Creates typed ROS 2 subscriptions for the three detection messages. Each one passes the node,
 * topic, options and callback to ros2::NewSubscription, together with that message's type support
 * from the codec.
 */
#include "msg/subscriptions.h"

#include "msg/codec.h"

namespace robot::msg {

Result<ros2::Subscription*> NewDirtyRecognitionSubscription(ros2::Node& node, std::string_view topic,
                                                            const SubscriptionOptions& options,
                                                            DirtyRecognitionSubscriptionCallback callback) {
  // Returns whatever NewSubscription returns, either the subscription pointer or its error; the
  // callback is moved into it.
  return ros2::NewSubscription<DirtyRecognition>(node, topic, kDirtyRecognitionTypeSupport, options,
                                                 std::move(callback));
}

Result<ros2::Subscription*> NewInternvlDetectSubscription(ros2::Node& node, std::string_view topic,
                                                          const SubscriptionOptions& options,
                                                          InternvlDetectSubscriptionCallback callback) {
  // Differs from the other two only in the message type and its type support.
  return ros2::NewSubscription<InternvlDetect>(node, topic, kInternvlDetectTypeSupport, options, std::move(callback));
}

Result<ros2::Subscription*> NewTaskAndMapIdSubscription(ros2::Node& node, std::string_view topic,
                                                        const SubscriptionOptions& options,
                                                        TaskAndMapIdSubscriptionCallback callback) {
  return ros2::NewSubscription<TaskAndMapId>(node, topic, kTaskAndMapIdTypeSupport, options, std::move(callback));
}

}  // namespace robot::msg
