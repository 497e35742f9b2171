/*
 * Wraps open, stat and read for whole-file reads and for files that other programs drop. Every
 * path passes through SysPath first. OpenForeignFile screens out devices and FIFOs and opens
 * non-blocking. ReadRegularFile reads the fixed fstat size and can record a FileIdentity.
 * MatchFile later compares what a path holds now with that identity.
 */
#include "robotlib/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "robotlib/base/gofmt.h"

namespace robot {

Result<const char*> SysPath(std::string_view op, const std::string& path) {
  if (path.find('\0') != std::string::npos) return OsError(op, Sprintf("%q", path), EINVAL);
  // The pointer points into the caller's string, so it is valid only while that string lives
  // unchanged.
  return path.c_str();
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  auto sys_path = SysPath("open", path);
  if (!sys_path.ok()) return sys_path.error();
  const UniqueFd fd(::open(*sys_path, O_RDONLY | O_CLOEXEC));
  if (!fd) return OsError("open", path, errno);
  std::string data;
  struct stat st {};
  // The reported size is trusted only for a regular file, both to refuse early and to reserve
  // space; a pipe or device is simply read to EOF.
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > limit) return OsError("read", path, EFBIG);
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    if (n == 0) break;
    // The reported size may be wrong (procfs, a growing file): check as we go.
    if (data.size() + static_cast<size_t>(n) > limit) return OsError("read", path, EFBIG);
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.directory = S_ISDIR(st.st_mode);
  id.known = true;
  return id;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  if (!a.known || !b.known || a.device != b.device || a.inode != b.inode) return false;
  if (a.directory != b.directory) return false;
  if (a.directory) return true;
  return a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

FileMatch MatchFile(const std::string& path, const FileIdentity& id) {
  auto sys_path = SysPath("stat", path);
  if (!sys_path.ok()) return FileMatch::kOther;
  struct stat st {};
  // Only ENOENT counts as missing; any other stat failure, such as a permission error, is kOther,
  // so nothing is treated as gone.
  if (::stat(*sys_path, &st) != 0) return errno == ENOENT ? FileMatch::kMissing : FileMatch::kOther;
  return SameFile(IdentityOf(st), id) ? FileMatch::kSame : FileMatch::kOther;
}

Result<ForeignFile> OpenForeignFile(const std::string& path) {
  // Opening a device may act (a watchdog arms, a tape rewinds): what is known
  // not to be a file or directory is refused unopened. The fstat below still
  // decides, since the name may change between the two.
  auto sys_path = SysPath("open", path);
  if (!sys_path.ok()) return sys_path.error();
  struct stat seen {};
  // When this stat fails, the path is not refused here; the open below then reports the error.
  if (::stat(*sys_path, &seen) == 0 && !S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) {
    return NotRegularFileError(path);
  }
  ForeignFile file;
  // If a FIFO replaces the name after the stat, O_NONBLOCK lets the open return at once. The
  // fstat, and then the S_ISREG check in ReadRegularFile, refuse it.
  file.fd = UniqueFd(::open(*sys_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd) return OsError("open", path, errno);
  if (::fstat(file.fd.Get(), &file.st) != 0) return OsError("stat", path, errno);
  return file;
}

Error NotRegularFileError(const std::string& path) { return Error("read " + path + ": not a regular file"); }

Result<std::string> ReadRegularFile(const std::string& path, size_t limit, FileIdentity* identity) {
  auto opened = OpenForeignFile(path);
  if (!opened.ok()) return opened.error();
  const ForeignFile& file = opened.value();
  if (!S_ISREG(file.st.st_mode)) return NotRegularFileError(path);
  const auto size = static_cast<uint64_t>(file.st.st_size);
  if (size > limit) return OsError("read", path, EFBIG);
  // The buffer is sized once from the open-time fstat. An empty file skips the loop and returns
  // empty, and bytes appended later are never read.
  std::string data(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(file.fd.Get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    if (n == 0) return Error("read " + path + ": unexpected EOF");
    got += static_cast<size_t>(n);
  }
  // The identity comes from the same fstat as the size that was read, so it describes the file as
  // it was opened.
  if (identity != nullptr) *identity = IdentityOf(file.st);
  return data;
}

}  // namespace robot
