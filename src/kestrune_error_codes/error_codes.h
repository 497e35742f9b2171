// Error codes of the robot platform, as the service reports them.
#pragma once

#include <cstdint>

namespace robot::kestrune_error_codes {

using ErrorCode = uint32_t;

// Reported with every dirty-detection summary line.
inline constexpr ErrorCode kDirtyDetectSummary = 102700001;

}  // namespace robot::kestrune_error_codes
