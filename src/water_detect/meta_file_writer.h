// Writing one result's meta file into its result directory.
//
// The file is written atomically: the data goes to a temporary file made by
// mkstemp(3) in the same directory (".tmp-XXXXXX", short, so that any final
// name that fits also gets its temporary one), which is then renamed over the
// final name, so a reader never sees a truncated document and an earlier file
// of that name stays whole when the write fails. A failed write leaves no
// temporary file behind.
//
// The picture path comes from a message anyone on the robot's ROS domain may
// send: a path holding a NUL byte names no file (every system call would see
// it cut short) and is refused before anything is touched.
//
// Thread-safe; two concurrent writes of one name leave one of the two.
#pragma once

#include <string>
#include <string_view>

#include "robotlib/base/error.h"

namespace robot::water_detect {

// The meta file's name for a picture: the path's last element (trailing "/"
// ignored, "." for an empty path) cut before its first ".", then ".yaml":
// "/a/b.c.jpg" gives "b.yaml", ".x.jpg" and "" give ".yaml".
std::string MetaFileName(std::string_view picture_path);

// Whether a base name is that of a temporary meta file, which a crash
// mid-write leaves behind: ".tmp-" and six letters or digits (mkstemp's), or
// ".<name>.yaml.tmp" as earlier versions named it.
bool IsMetaTempName(std::string_view base_name);

// Writes `data` as base_dir + "/" + MetaFileName(picture_path), mode 0644
// before the umask, replacing an existing file. Fails with "baseDir is empty"
// for an empty base_dir, and with "open <path as %q>: invalid argument" for a
// path holding a NUL byte; neither touches anything. A missing base_dir is
// made with its parents (0755); any other failure to inspect it is left to
// the write. Errors carry the operating system's text ("mkdir <dir>: ...",
// "open <dir>/.tmp-XXXXXX: ..." when no temporary file can be made,
// "write <tmp>: ...", "rename <tmp> <path>: ...").
Error WriteMetaFile(const std::string& base_dir, std::string_view picture_path, std::string_view data);

}  // namespace robot::water_detect
