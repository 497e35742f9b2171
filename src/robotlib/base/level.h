// Log levels, most severe first, numbered as the logger numbers them.
#pragma once

namespace robot {

enum class Level { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

}  // namespace robot
