#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "robotlib/base/error.h"

namespace robot {

// Reads a whole file as Go's os.ReadFile does: errors read "open <path>: ..." or
// "read <path>: ..." (a directory opens, then fails with "is a directory").
// A file larger than `limit` bytes fails with "read <path>: file too large",
// checked on the reported size and again while reading.
Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);

}  // namespace robot
