// A thin wrapper over Linux inotify: one watch per directory, creations and
// moves-in reported with the watched directory's path joined to the name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "robotlib/base/error.h"
#include "robotlib/base/unique_fd.h"

namespace robot::watch {

struct FsEvent {
  std::string path;       // watched directory + "/" + name (the directory itself for IN_IGNORED)
  uint32_t mask = 0;      // inotify mask bits
  bool overflow = false;  // the kernel queue overflowed: events were lost
};

class Inotify {
 public:
  // What the watcher acts on: creations, moves-in, and the close after a write.
  static constexpr uint32_t kMask = 0x100 /*IN_CREATE*/ | 0x80 /*IN_MOVED_TO*/ | 0x8 /*IN_CLOSE_WRITE*/;

  // inotify_init1(IN_CLOEXEC); errors read "inotify_init1: too many open files".
  static Result<std::unique_ptr<Inotify>> New();
  ~Inotify();
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  // Watches one directory (not its sub-directories). Thread-safe against Read:
  // the watch and its directory are known before any of its events is read.
  Error AddWatch(const std::string& dir);

  // Blocks until events arrive and returns them in order (EINTR retried).
  // A watch whose directory went away is forgotten at its IN_IGNORED event.
  // An error here is unexpected and ends the watcher.
  Result<std::vector<FsEvent>> Read();

 private:
  explicit Inotify(int fd) : fd_(fd) {}

  UniqueFd fd_;
  std::mutex mu_;
  std::map<int, std::string> dirs_;  // wd -> directory
  std::vector<char> buf_;
};

}  // namespace robot::watch
