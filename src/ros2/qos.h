// Quality of service of one ROS 2 endpoint, with ROS 2's defaults.
//
// Every policy is set explicitly on the DDS entity: DDS vendors' defaults are
// not ROS's (a Fast DDS writer is transient-local, keep-last 1 by default).
#pragma once

#include <chrono>

namespace robot::ros2 {

struct Qos {
  enum class History { kKeepLast, kKeepAll };
  enum class Reliability { kReliable, kBestEffort };
  enum class Durability { kVolatile, kTransientLocal };
  enum class Liveliness { kSystemDefault, kAutomatic };

  History history = History::kKeepLast;
  int depth = 10;  // keep-last only; 0 or less counts as 1
  Reliability reliability = Reliability::kReliable;
  Durability durability = Durability::kVolatile;
  std::chrono::nanoseconds deadline{0};                // 0: none
  std::chrono::nanoseconds lifespan{0};                // 0: none
  Liveliness liveliness = Liveliness::kSystemDefault;  // automatic
  std::chrono::nanoseconds liveliness_lease{0};        // 0: infinite
  // When set, names are used as DDS names as they are (no "rt/" prefix).
  bool avoid_ros_namespace_conventions = false;
};

// ROS 2's default profile for topics: keep last 10, reliable, volatile.
inline Qos DefaultQos() { return Qos{}; }
// ROS 2's services profile: the same values as the topic default.
inline Qos ServicesQos() { return Qos{}; }

}  // namespace robot::ros2
