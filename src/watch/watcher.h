// The directory watcher: meta files created in, or moved into, a directory
// that existed under Datapath.Meta when the watcher started are registered
// with the cloud, or uploaded at once when they are automatic items.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "robotlib/base/error.h"
#include "utils/meta_file.h"
#include "watch/inotify.h"
#include "watch/workpool.h"

namespace robot::watch {

// The hand-over of the error that ended a watcher: one slot, so that the
// watcher never waits for a reader.
class WatchErrors {
 public:
  // Keeps the newest error.
  void Put(Error err);
  // Waits for an error and takes it.
  Error Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> slot_;
};

// What the watcher calls; tests replace the cloud-facing steps.
struct WatchDeps {
  utils::MetaRegistry* registry = nullptr;  // default: PictureMetaMap()
  // Registration of a registration-only item (default: PreUploadRosbagFile).
  std::function<Error(const std::string& meta_path)> preUpload;
  // The upload task of an automatic item, run on the watcher's pool
  // (default: autoUploadTask).
  std::function<void(const std::string& meta_path)> autoUpload;
  // Creates the inotify instance (default: Inotify::New).
  std::function<Result<std::unique_ptr<Inotify>>()> makeInotify;
  // Called once every directory of the walk is watched (tests wait for it).
  std::function<void()> watching;
};

// True when the path ends with a dot followed by "meta".
bool IsMetaFileName(const std::string& path);

// Makes the watcher's pool (Workerpool sizes), the inotify instance (a failure
// is fatal: exit status 1), watches every directory below each path (the
// path's own link followed, no other link), and serves events on its own
// thread. Returns only when the event loop ended (an unexpected read error),
// after handing that error to `watchErrors`; the caller may start it again.
Error WatchPath(const std::vector<std::string>& paths, WatchErrors& watchErrors, const WatchDeps& deps = {});

}  // namespace robot::watch
