// Where the committed goldens are (ROBOT_GOLDEN_DIR, set by CMake).
#pragma once

#include <string>

namespace robot::testing {

inline std::string GoldenPath(const std::string& name) { return std::string(ROBOT_GOLDEN_DIR) + "/" + name; }

}  // namespace robot::testing
