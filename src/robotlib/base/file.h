// Whole-file reads, and the opening of files named by someone else (meta and
// data files dropped by other programs), which must not hang on a FIFO or a
// device and must be recognisable again when the time comes to remove them.
//
// Errors read like Go's os package ("open <path>: ...", "read <path>: ...").
// Everything here is thread-safe; an open file is used by one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "robotlib/base/error.h"
#include "robotlib/base/unique_fd.h"

namespace robot {

// A path from outside input (a DDS message, a meta file, a tunnel request, a
// directory listing) that holds a NUL byte names no file: a system call would
// see only the text before the NUL. Every system call on such a path takes it
// from here. Returns the path as the call takes it, or, for a path holding a
// NUL, the error "<op> <path>: invalid argument" with the path quoted as %q
// prints it (its sys_errno() is EINVAL).
Result<const char*> SysPath(std::string_view op, const std::string& path);

// Reads a whole file as Go's os.ReadFile does: errors read "open <path>: ..." or
// "read <path>: ..." (a directory opens, then fails with "is a directory").
// A file larger than `limit` bytes fails with "read <path>: file too large",
// checked on the reported size and again while reading.
Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);

// A file as fstat saw it on an open descriptor. A later file at the same path
// is the same one only when device, inode, size and modification time all
// match; for a directory device and inode suffice.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};
  bool directory = false;
  bool known = false;  // false: nothing was read, so nothing matches it
};

FileIdentity IdentityOf(const struct stat& st);

// Whether two identities are of one file by the rule above; an identity that
// is not known matches nothing.
bool SameFile(const FileIdentity& a, const FileIdentity& b);

// What is at `path` now (links followed) compared with `id`. A path that
// holds a NUL byte is kOther: it names nothing, so nothing is removed for it.
enum class FileMatch { kSame, kMissing, kOther };
FileMatch MatchFile(const std::string& path, const FileIdentity& id);

// A file named by someone else, opened O_RDONLY|O_NONBLOCK|O_CLOEXEC (links
// followed; the open never waits for a FIFO's writer) and fstat'ed. What a
// stat shows to be neither a regular file nor a directory is not opened at
// all: "read <path>: not a regular file".
struct ForeignFile {
  UniqueFd fd;
  struct stat st {};
};
Result<ForeignFile> OpenForeignFile(const std::string& path);

// The error for anything but a regular file: "read <path>: not a regular file".
Error NotRegularFileError(const std::string& path);

// Reads a regular file named by someone else: exactly the size fstat gave
// when it was opened. A file that grew meanwhile is cut there; one that shrank
// fails with "read <path>: unexpected EOF". Anything but a regular file fails
// before a byte is read; so does a size over `limit` ("file too large").
// `identity`, when given, receives the file's identity.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit, FileIdentity* identity = nullptr);

}  // namespace robot
