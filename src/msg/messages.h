// The robot's own ROS 2 detection messages (interface package
// kestrune_protocol) and the public Humble types they nest, as plain values.
//
// A new message is `T{}` (every field at its default), a reset is `msg = {}`,
// a deep copy is a copy. Texts are byte strings as received: no UTF-8 check
// and no length bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace robot::msg {

namespace builtin_interfaces {
// builtin_interfaces/msg/Time
struct Time {
  int32_t sec = 0;
  uint32_t nanosec = 0;
  bool operator==(const Time&) const = default;
};
}  // namespace builtin_interfaces

namespace std_msgs {
// std_msgs/msg/Header
struct Header {
  builtin_interfaces::Time stamp;
  std::string frame_id;
  bool operator==(const Header&) const = default;
};
}  // namespace std_msgs

namespace geometry_msgs {
// geometry_msgs/msg/Point32
struct Point32 {
  float x = 0;
  float y = 0;
  float z = 0;
  bool operator==(const Point32&) const = default;
};
// geometry_msgs/msg/Polygon
struct Polygon {
  std::vector<Point32> points;
  bool operator==(const Polygon&) const = default;
};
}  // namespace geometry_msgs

// kestrune_protocol/msg/DirtyRecognition: one dirty-recognition result for
// one picture.
struct DirtyRecognition {
  std::vector<geometry_msgs::Polygon> dirty_zones;
  std::string result_source;
  std::string picture_path;
  std::string result;
  int64_t time_sec = 0;
  bool operator==(const DirtyRecognition&) const = default;
};

// kestrune_protocol/msg/InternvlDetect: one InternVL detection result for one
// picture.
struct InternvlDetect {
  std::string picture_path;
  std::string result;
  int64_t time_sec = 0;
  bool operator==(const InternvlDetect&) const = default;
};

// kestrune_protocol/msg/TaskAndMapId: the current cleaning task.
struct TaskAndMapId {
  std_msgs::Header header;
  std::string task_id;
  std::string map_id;
  std::string sub_task_id;
  bool operator==(const TaskAndMapId&) const = default;
};

}  // namespace robot::msg
