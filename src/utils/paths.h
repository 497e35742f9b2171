// Path helpers with Go's semantics: lexical cleaning, a mkdir-all that names
// the component that failed, and a sorted depth-first walk.
//
// Every helper that reaches the file system takes its path through SysPath
// (robotlib/base/file.h): a path holding a NUL byte names no file, and fails
// with "<op> <%q path>: invalid argument" before any system call.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "robotlib/base/error.h"

namespace robot::utils {

// Lexical cleaning as Go's path.Clean: no doubled "/", no "." elements, ".."
// resolved against what precedes it; "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins with "/" and cleans (Go's filepath.Join; empty elements are skipped).
std::string JoinPath(std::string_view a, std::string_view b);

// The absolute, cleaned form of `path` (joined to the working directory when
// relative).
Result<std::string> AbsPath(std::string_view path);

// True only when stat() fails with ENOENT: ENOTDIR, EACCES and any other
// failure count as "exists", as the start-up checks want; so does a path
// holding a NUL byte, which is never examined.
bool NotExist(const std::string& path);

// mkdir -p with mode 0755 per component; an existing directory is success.
// Errors read "mkdir <component>: <reason>".
Error MkdirAll(const std::string& path, mode_t mode = 0755);

// The entries of a directory but "." and "..", in the order the system gives
// them. An error opening or reading it is returned as such ("open <path>: …",
// "readdirent <path>: …"): a walk never ends short without saying so.
Result<std::vector<std::string>> ReadDirNames(const std::string& path);

// Whether a directory has no entries but "." and ".."; errors read
// "open <dir>: <reason>" or "readdirent <dir>: <reason>".
Result<bool> IsEmptyDir(const std::string& dir);

// Removes a path and everything below it; a missing path is success.
// Errors read "lstat <path>: <reason>", "unlinkat <path>: <reason>",
// "open <dir>: <reason>" or "readdirent <dir>: <reason>" (a directory that
// fails while it is listed).
Error RemoveAll(const std::string& path);

// Go's filepath.Walk: `root` first, then depth-first, links never entered.
// A directory's names are read and byte-sorted before it is visited, once,
// with the listing error if any ("open <dir>: ..." or "readdirent <dir>:
// ..."; its entries are then skipped); then each entry is taken afresh with
// lstat and visited. So a visitor may remove the directory it is given.
// `info` is the entry's lstat result (for the root: stat when it is a link to
// a directory and `follow_root_link`). An entry that cannot be examined is
// reported with that error. Whatever the visitor returns decides: an error
// ends the walk and is returned, nil goes on.
using WalkFunc = std::function<Error(const std::string& path, const struct stat* info, const Error& err)>;
Error Walk(const std::string& root, const WalkFunc& visit, bool follow_root_link = false);

}  // namespace robot::utils
