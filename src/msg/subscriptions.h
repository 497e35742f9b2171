// Typed subscriptions to the detection messages.
//
// Each callback runs on the thread that spins the node, with a fresh message
// it owns, the message information and no error; when the sample cannot be
// taken or decoded, with the message at its defaults, empty information and
// the error. The subscription belongs to the node and goes when it closes.
#pragma once

#include <functional>
#include <string_view>

#include "msg/messages.h"
#include "robotlib/base/error.h"
#include "ros2/node.h"
#include "ros2/subscription.h"

namespace robot::msg {

using ros2::MessageInfo;
using ros2::SubscriptionOptions;

using DirtyRecognitionSubscriptionCallback =
    std::function<void(DirtyRecognition msg, const MessageInfo& info, const Error& err)>;
using InternvlDetectSubscriptionCallback =
    std::function<void(InternvlDetect msg, const MessageInfo& info, const Error& err)>;
using TaskAndMapIdSubscriptionCallback =
    std::function<void(TaskAndMapId msg, const MessageInfo& info, const Error& err)>;

// Returns the subscription, or the layer's error (bad topic name, DDS refused).
Result<ros2::Subscription*> NewDirtyRecognitionSubscription(ros2::Node& node, std::string_view topic,
                                                            const SubscriptionOptions& options,
                                                            DirtyRecognitionSubscriptionCallback callback);
Result<ros2::Subscription*> NewInternvlDetectSubscription(ros2::Node& node, std::string_view topic,
                                                          const SubscriptionOptions& options,
                                                          InternvlDetectSubscriptionCallback callback);
Result<ros2::Subscription*> NewTaskAndMapIdSubscription(ros2::Node& node, std::string_view topic,
                                                        const SubscriptionOptions& options,
                                                        TaskAndMapIdSubscriptionCallback callback);

}  // namespace robot::msg
