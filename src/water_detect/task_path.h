// The task id as one path element of a task tree, and back.
//
// A task id comes from any publisher on the robot's ROS domain; written into a
// path as it is, "../../x" would leave Datapath.Dirty, and the archive and
// clean-up tasks would then remove directories outside it.
#pragma once

#include <string>
#include <string_view>

namespace robot::water_detect {

// Bytes in [A-Za-z0-9._-] stay; every other byte becomes "%XX" (upper-case
// hex). "." and ".." become "%2E" and "%2E%2E". A UUID or "task-1" is unchanged.
std::string TaskIdPathElement(std::string_view task_id);

// The task id of a task path element: every "%XX" (either hex case) back to
// its byte, then the text after the last "/".
std::string TaskIdFromPathElement(std::string_view element);

}  // namespace robot::water_detect
