// The ROS 2 context of one node run (both nodes make theirs the same way).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "robotlib/base/error.h"
#include "ros2/args.h"
#include "ros2/context.h"

namespace robot::watch {

// ROS_DOMAIN_ID as the system reads it (nullptr: unset): a plain run of ASCII
// digits gives its value, saturating at 255; anything else gives 0 (empty, a
// sign, blanks, "0x10", "1_0", ...). Never strtoul & co: they skip blanks,
// accept signs and wrap.
uint32_t DomainIdFromText(const char* value);

// ROS_LOCALHOST_ONLY as Humble reads it: only the exact text "1" restricts DDS
// to 127.0.0.1.
bool LocalhostOnlyFromText(const char* value);

// A new context: ROS time, "--ros-args --log-level INFO", the domain from
// ROS_DOMAIN_ID and the restriction from ROS_LOCALHOST_ONLY, both read now.
// The caller owns the context.
Result<std::shared_ptr<ros2::Context>> NewDefaultRCLContext();

// Parses ROS 2 arguments; arguments outside the ROS sections are dropped. On
// failure writes "failed to parse args: <error>" to standard error and ends
// the process with exit status 2 (no logger, no destructors).
ros2::Arguments ParseArgsMust(std::span<const std::string> args);

}  // namespace robot::watch
