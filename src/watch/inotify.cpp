/*
 * Wraps an inotify descriptor. New opens it close-on-exec, AddWatch records each watch
 * descriptor's directory in dirs_, and Read turns the kernel's packed event records into FsEvents
 * whose paths come from dirs_. AddWatch and Read both hold mu_ while they use dirs_.
 */
#include "watch/inotify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "robotlib/base/file.h"

namespace robot::watch {

// Ties the header's literal mask bits to the system constants, so a mismatch fails to compile.
static_assert(Inotify::kMask == (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE));

Result<std::unique_ptr<Inotify>> Inotify::New() {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return Error("inotify_init1: " + ErrnoText(errno));
  return std::unique_ptr<Inotify>(new Inotify(fd));
}

Inotify::~Inotify() = default;

Error Inotify::AddWatch(const std::string& dir) {
  auto sys_dir = SysPath("inotify_add_watch", dir);
  if (!sys_dir.ok()) return sys_dir.error();
  // The lock covers the syscall as well as the map store. A Read that has already picked up this
  // watch's first events therefore waits until dirs_ knows the directory.
  std::lock_guard lock(mu_);
  const int wd = ::inotify_add_watch(fd_.Get(), *sys_dir, kMask);
  if (wd < 0) return OsError("inotify_add_watch", dir, errno);
  dirs_[wd] = dir;
  return Error();
}

Result<std::vector<FsEvent>> Inotify::Read() {
  // A named event needs room for NAME_MAX; a smaller buffer fails with EINVAL.
  constexpr size_t kSize = 64 * 1024;
  static_assert(kSize >= sizeof(inotify_event) + NAME_MAX + 1);
  if (buf_.empty()) buf_.resize(kSize);
  ssize_t n;
  do {
    n = ::read(fd_.Get(), buf_.data(), buf_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error("read inotify: " + ErrnoText(errno));
  if (n == 0) return Error("read inotify: end of file");

  std::vector<FsEvent> events;
  std::lock_guard lock(mu_);
  // Each record is a fixed header followed by ev.len bytes of NUL-padded name. off advances by
  // both, and the loop stops once a whole header no longer fits in the n bytes read.
  for (size_t off = 0; off + sizeof(inotify_event) <= static_cast<size_t>(n);) {
    inotify_event ev;
    std::memcpy(&ev, buf_.data() + off, sizeof ev);
    const char* name = buf_.data() + off + sizeof ev;
    off += sizeof ev + ev.len;
    FsEvent out;
    out.mask = ev.mask;
    // An overflow record belongs to no watch and carries no name, so it is reported without a
    // path.
    if (ev.mask & IN_Q_OVERFLOW) {
      out.overflow = true;
      events.push_back(std::move(out));
      continue;
    }
    auto it = dirs_.find(ev.wd);
    // Events for a watch descriptor that is not in dirs_ are dropped.
    if (it == dirs_.end()) continue;
    out.path = it->second;
    if (ev.len > 0) {
      out.path += "/";
      // strnlen trims the NUL padding, so the path ends at the real name.
      out.path += std::string(name, ::strnlen(name, ev.len));
    }
    if (ev.mask & IN_IGNORED) dirs_.erase(it);  // never added back
    events.push_back(std::move(out));
  }
  return events;
}

}  // namespace robot::watch
