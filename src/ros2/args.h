// ROS 2 command-line arguments.
//
// A ROS section starts at "--ros-args" and ends at "--" (or at the end); what
// lies outside is not ROS's and is set aside. Inside a section these are
// understood: --log-level LEVEL|name:=LEVEL, -r/--remap FROM:=TO,
// -p/--param NAME:=VALUE, --params-file FILE, -e/--enclave PATH,
// --log-config-file FILE, and the switches --enable-/--disable- of
// rosout-logs, stdout-logs and external-lib-logs. Anything else inside a
// section, or an option without its value, is an error.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "robotlib/base/error.h"

namespace robot::ros2 {

struct Arguments {
  // The last --log-level value as given ("INFO"); empty when none was given.
  std::string log_level;
  // Arguments outside every ROS section, in order.
  std::vector<std::string> non_ros;
};

Result<Arguments> ParseArguments(std::span<const std::string> args);

}  // namespace robot::ros2
