/*
 * Builds the ROS 2 context that both nodes use. Domain and localhost settings come from the
 * environment through two strict text parsers. Fixed logging arguments pass through ParseArgsMust,
 * which ends the process instead of returning an error.
 */
#include "watch/ros_context.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace robot::watch {

uint32_t DomainIdFromText(const char* value) {
  if (value == nullptr || *value == '\0') return 0;
  uint32_t id = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    // Every character is checked before any arithmetic, so "12a" gives 0 rather than 12.
    if (*p < '0' || *p > '9') return 0;
  }
  for (const char* p = value; *p != '\0'; ++p) {
    id = id * 10 + static_cast<uint32_t>(*p - '0');
    // Saturation is checked after each digit, so id stays small: "300" goes 3, 30, 300 and returns
    // 255.
    if (id > 255) return 255;
  }
  return id;
}

bool LocalhostOnlyFromText(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

Result<std::shared_ptr<ros2::Context>> NewDefaultRCLContext() {
  ros2::ContextOptions options;
  options.clock_type = ros2::ClockType::kRosTime;
  options.domain_id = DomainIdFromText(std::getenv("ROS_DOMAIN_ID"));
  options.localhost_only = LocalhostOnlyFromText(std::getenv("ROS_LOCALHOST_ONLY"));
  const std::vector<std::string> args = {"--ros-args", "--log-level", "INFO"};
  options.arguments = ParseArgsMust(args);
  return ros2::Context::New(std::move(options));
}

ros2::Arguments ParseArgsMust(std::span<const std::string> args) {
  auto parsed = ros2::ParseArguments(args);
  if (parsed.ok()) {
    parsed->non_ros.clear();
    return std::move(parsed).value();
  }
  std::string line = "failed to parse args: " + parsed.error().message() + "\n";
  // Stdio buffers are flushed first because _Exit skips that. The message is then written raw to
  // descriptor 2, looping over partial writes and stopping on error.
  std::fflush(nullptr);
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::_Exit(2);
}

}  // namespace robot::watch
