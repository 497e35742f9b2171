// The directory watcher: meta files created in, or moved into, a directory
// that existed under Datapath.Meta when the watcher started are registered
// with the cloud, or uploaded at once when they are automatic items.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "robotlib/base/error.h"
#include "utils/meta_registry.h"
#include "watch/inotify.h"
#include "watch/workpool.h"

namespace robot::watch {

// What the watcher decides with, taken once when it starts.
struct WatchSettings {
  // Every "PICTURE" item is uploaded at once (AutoUpload.On).
  bool automatic_pictures = false;
  // Items whose description is listed are uploaded at once (AutoUploadList).
  std::unordered_set<std::string> automatic_descriptions;
  // The pool's sizes (Workerpool); WorkPool::New corrects unusable values.
  int64_t worker_count = 1;
  int64_t queue_length = 0;
};

// What the watcher calls; tests replace the cloud-facing steps.
struct WatchDeps {
  utils::MetaRegistry* registry = nullptr;  // default: PictureMetaMap()
  // Registration of a registration-only item (default: PreUploadRosbagFile).
  std::function<Error(const std::string& meta_path)> pre_upload;
  // The upload task of an automatic item, run on the watcher's pool
  // (default: AutoUploadTask). The registry entry is claimed for it
  // (MetaClaim) from its queuing to its end.
  std::function<void(const std::string& meta_path)> auto_upload;
  // Creates the inotify instance (default: Inotify::New).
  std::function<Result<std::unique_ptr<Inotify>>()> make_inotify;
  // Called once every directory of the walk is watched (tests wait for it).
  std::function<void()> watching;
};

// True when the path ends with a dot followed by "meta".
bool IsMetaFileName(const std::string& path);

// Makes the watcher's pool (the settings' sizes), the inotify instance (a failure
// is fatal: exit status 1), watches every directory below each path (the
// path's own link followed, no other link), and serves events on its own
// thread. Returns only when the event loop ended, with its error (an
// unexpected read error); the caller may start it again.
Error WatchPath(const std::vector<std::string>& paths, const WatchSettings& settings, const WatchDeps& deps = {});

}  // namespace robot::watch
