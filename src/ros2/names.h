// ROS 2 names and their DDS forms, as a Humble graph spells them.
//
//   topic "/x"             -> DDS topic "rt/x"
//   service "/s"           -> "rq/sRequest" (requests) and "rr/sReply" (replies)
//   type "pkg/msg/T"       -> "pkg::msg::dds_::T_"
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "robotlib/base/error.h"

namespace robot::ros2 {

// Checks a node name: non-empty, [A-Za-z_][A-Za-z0-9_]*.
Error ValidateNodeName(std::string_view name);
// Checks a namespace: "/" or "/a/b" with tokens like node names; "" means "/".
Error ValidateNamespace(std::string_view ns);

// The fully qualified form of a topic or service name: absolute names stay,
// relative ones are put under the namespace, "~" stands for the node's own
// fully qualified name. Fails on an empty name, a trailing or doubled "/", a
// token starting with a digit, or characters other than [A-Za-z0-9_/~].
Result<std::string> ExpandName(std::string_view name, std::string_view node_name, std::string_view ns);

// DDS names of an expanded ROS name.
std::string DdsTopicName(std::string_view fq_topic);           // "rt" + name
std::string DdsRequestTopicName(std::string_view fq_service);  // "rq" + name + "Request"
std::string DdsReplyTopicName(std::string_view fq_service);    // "rr" + name + "Reply"

// "pkg/msg/T" -> "pkg::msg::dds_::T_" (also for "srv"); other forms are
// returned unchanged.
std::string DdsTypeName(std::string_view ros_type);

}  // namespace robot::ros2
