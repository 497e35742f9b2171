/*
 * Go-style path utilities over POSIX calls: lexical cleaning and joining, existence checks and
 * mkdir -p, directory listing, recursive removal, and a sorted walk. Each helper that touches the
 * file system first converts its path with SysPath, and reports failures as OsError values naming
 * the operation and path. Walk lstats the root and passes it to WalkDir. WalkDir lists a
 * directory, visits it, then recurses into each entry after a fresh lstat.
 */
#include "utils/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "robotlib/base/file.h"
#include "robotlib/base/unique_fd.h"

namespace robot::utils {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view elem = path.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the previous element unless that element is itself "..". At the root it is
      // dropped, and in a relative path with nothing to remove it is kept: "a/../../b" becomes
      // "../b", while "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A relative path that cancels out, such as "a/..", leaves no parts and gives ".".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Both empty gives "" rather than ".", as Go's Join does.
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  // Starts with a 4096-byte buffer and doubles it for as long as getcwd reports ERANGE.
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return OsError("getwd", "", errno);
    cwd.resize(cwd.size() * 2);
  }
  // Trims the buffer to the NUL-terminated length that getcwd wrote.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return JoinPath(cwd, path);
}

bool NotExist(const std::string& path) {
  auto sys_path = SysPath("stat", path);
  if (!sys_path.ok()) return false;  // names no file, but is not known to be missing either
  struct stat st {};
  // errno is read only after stat has failed, so it describes this call.
  return ::stat(*sys_path, &st) != 0 && errno == ENOENT;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  auto sys_path = SysPath("mkdir", path);
  if (!sys_path.ok()) return sys_path.error();
  struct stat st {};
  // An existing path ends the recursion: a directory is success, and anything else fails with
  // ENOTDIR.
  if (::stat(*sys_path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, ENOTDIR);
  }
  // Parents first, from the longest existing prefix.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Trailing slashes are skipped before looking for the parent: for "/a/b/", end is 4, slash is 2,
  // and the parent is "/a". slash > 0 keeps "/" from being made.
  const size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(*sys_path, mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::lstat(*sys_path, &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, err);
  }
  return Error();
}

namespace {

// lstat through SysPath: "lstat <path>: <reason>".
Error Lstat(const std::string& path, struct stat& st) {
  auto sys_path = SysPath("lstat", path);
  if (!sys_path.ok()) return sys_path.error();
  if (::lstat(*sys_path, &st) != 0) return OsError("lstat", path, errno);
  return Error();
}

}  // namespace

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  auto sys_path = SysPath("open", path);
  if (!sys_path.ok()) return sys_path.error();
  UniqueDir dir(::opendir(*sys_path));
  if (!dir) return OsError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first; only errno
    // tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return OsError("readdirent", path, errno);
  return names;
}

Result<bool> IsEmptyDir(const std::string& dir) {
  auto sys_path = SysPath("open", dir);
  if (!sys_path.ok()) return sys_path.error();
  UniqueDir d(::opendir(*sys_path));
  if (!d) return OsError("open", dir, errno);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    // The first real entry settles the answer, so the rest are not read.
    if (name != "." && name != "..") return false;
  }
  if (errno != 0) return OsError("readdirent", dir, errno);
  return true;
}

Error RemoveAll(const std::string& path) {
  struct stat st {};
  // A path holding a NUL fails here: cut short, it would name another file.
  if (Error err = Lstat(path, st)) return err.sys_errno() == ENOENT ? Error() : err;
  const char* sys_path = path.c_str();  // checked by Lstat
  if (S_ISDIR(st.st_mode)) {
    auto names = ReadDirNames(path);
    if (!names.ok()) return names.error();
    for (const auto& name : names.value()) {
      // Children are removed depth-first, and the first failure stops the removal, leaving the
      // remaining entries in place.
      if (Error err = RemoveAll(path + "/" + name)) return err;
    }
    // ENOENT is ignored, so a path removed concurrently still counts as removed.
    if (::rmdir(sys_path) != 0 && errno != ENOENT) return OsError("unlinkat", path, errno);
    return Error();
  }
  if (::unlink(sys_path) != 0 && errno != ENOENT) return OsError("unlinkat", path, errno);
  return Error();
}

namespace {

Error WalkDir(const std::string& path, const struct stat& info, const WalkFunc& visit) {
  // `info` comes from lstat, so links, even links to directories, are visited here and never
  // entered.
  if (!S_ISDIR(info.st_mode)) return visit(path, &info, Error());
  // Listed first, then visited once with the listing error if any: a visitor
  // may remove the directory it is given. The names read before a failure are
  // not walked.
  auto names = ReadDirNames(path);
  // An error from the visitor ends the walk before any child. After a listing failure the entries
  // are skipped, but the walk goes on.
  if (Error err = visit(path, &info, names.error())) return err;
  if (!names.ok()) return Error();
  // Sorting by bytes makes the walk order independent of the order readdir returns.
  std::sort(names.value().begin(), names.value().end());
  for (const auto& name : names.value()) {
    const std::string child = JoinPath(path, name);
    struct stat st {};
    // A child that cannot be examined is reported with a null `info`; the walk continues unless
    // the visitor returns an error.
    if (Error err = Lstat(child, st)) {
      if (Error v = visit(child, nullptr, err)) return v;
      continue;
    }
    if (Error err = WalkDir(child, st, visit)) return err;
  }
  return Error();
}

}  // namespace

Error Walk(const std::string& root, const WalkFunc& visit, bool follow_root_link) {
  struct stat st {};
  // A root that cannot be examined is reported to the visitor alone, and the visitor's return
  // value is the result.
  if (Error err = Lstat(root, st)) return visit(root, nullptr, err);
  if (follow_root_link && S_ISLNK(st.st_mode)) {
    struct stat target {};  // the root's text was checked by Lstat
    // Only a link that resolves to a directory replaces the lstat result. A dangling link, or a
    // link to a file, is walked as the link itself.
    if (::stat(root.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) st = target;
  }
  return WalkDir(root, st, visit);
}

}  // namespace robot::utils
