/*
 * Splits a command line into ROS sections and everything else in one left-to-right pass, checking
 * each ROS option and its value as it goes. IsLogLevel and HasAssignment are the value checks.
 * ParseArguments returns at the first bad argument with an error; otherwise it keeps the non-ROS
 * arguments and the last bare --log-level.
 */
#include "ros2/args.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "robotlib/base/gofmt.h"

namespace robot::ros2 {

namespace {

bool IsLogLevel(std::string_view level) {
  static constexpr std::array<std::string_view, 6> kLevels = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL", "UNSET"};
  std::string upper(level);
  // The comparison ignores case, so "info" and "Info" both pass; passing each char as unsigned
  // char keeps toupper defined for bytes above 127.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return std::find(kLevels.begin(), kLevels.end(), upper) != kLevels.end();
}

bool HasAssignment(std::string_view v) {
  size_t at = v.find(":=");
  // The name before ":=" must be non-empty: ":=x" fails, while "a:=" passes because the value may
  // be empty.
  return at != std::string_view::npos && at > 0;
}

}  // namespace

Result<Arguments> ParseArguments(std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 6> kSwitches = {
      "--enable-rosout-logs",  "--disable-rosout-logs",      "--enable-stdout-logs",
      "--disable-stdout-logs", "--enable-external-lib-logs", "--disable-external-lib-logs"};
  Arguments out;
  bool in_ros = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A repeated --ros-args inside a section is just consumed, and one after "--" opens a new
    // section.
    if (a == "--ros-args") {
      in_ros = true;
      continue;
    }
    if (!in_ros) {
      out.non_ros.push_back(a);
      continue;
    }
    if (a == "--") {
      in_ros = false;
      continue;
    }
    if (std::find(kSwitches.begin(), kSwitches.end(), a) != kSwitches.end()) continue;
    const bool takes_value = a == "--log-level" || a == "-r" || a == "--remap" || a == "-p" || a == "--param" ||
                             a == "--params-file" || a == "-e" || a == "--enclave" || a == "--log-config-file";
    if (!takes_value) return Errorf("unknown ROS argument %q", a);
    if (i + 1 >= args.size()) return Errorf("ROS argument %s needs a value", a);
    // The next argument is always taken as the value, even when it is "--" or "--ros-args".
    const std::string& v = args[++i];
    if (a == "--log-level") {
      std::string_view level = v;
      // rfind uses the last ":=", so "a:=b:=INFO" checks "INFO".
      if (size_t at = level.rfind(":="); at != std::string_view::npos) {
        if (at == 0) return Errorf("log level %q has an empty logger name", v);
        level = level.substr(at + 2);
      }
      if (!IsLogLevel(level)) return Errorf("log level %q is not one of DEBUG, INFO, WARN, ERROR, FATAL, UNSET", v);
      // Only a bare level is stored: "INFO" sets log_level, while "rclcpp:=DEBUG" is checked but
      // leaves any earlier value in place.
      if (level.size() == v.size()) out.log_level = v;
    } else if ((a == "-r" || a == "--remap" || a == "-p" || a == "--param") && !HasAssignment(v)) {
      return Errorf("ROS argument %s %q is not of the form name:=value", a, v);
    } else if (v.empty()) {
      return Errorf("ROS argument %s needs a non-empty value", a);
    }
  }
  return out;
}

}  // namespace robot::ros2
