// The task id as one path element of a task tree, and back.
//
// A task id comes from any publisher on the robot's ROS domain; written into a
// path as it is, "../../x" would leave Datapath.Dirty, and the archive and
// clean-up tasks would then remove directories outside it. And a name longer
// than 255 bytes cannot be made at all: the whole task would be lost.
#pragma once

#include <string>
#include <string_view>

namespace robot::water_detect {

// Bytes in [A-Za-z0-9._-] stay, and so does UTF-8 text beyond ASCII (its
// bytes can form neither "/" nor "." nor NUL, and it keeps its length); every
// other byte becomes "%XX" (upper-case hex), a byte that is not part of valid
// UTF-8 included. "." and ".." become "%2E" and "%2E%2E". A UUID or "task-1"
// is unchanged.
//
// An element still longer than 255 bytes cannot be made: it is cut to its
// first 200 bytes, back to the end of a whole character or %XX, followed by
// "~" and the first 16 hex digits of the SHA-256 of the raw id. Only such an
// element holds a raw "~" (an uncut one has "%7E").
std::string TaskIdPathElement(std::string_view task_id);

// The task id of a task path element: every "%XX" (either hex case) back to
// its byte, then the text after the last "/". A cut element (one holding "~")
// cannot be read back and is returned as it is.
std::string TaskIdFromPathElement(std::string_view element);

}  // namespace robot::water_detect
