/*
 * Prunes the empty directories of one task tree. RemoveEmptySubDirs walks the tree and hands each
 * directory other than the root to DeleteEmptyDirs. The root itself is tried only when the walk
 * met no file.
 */
#include "water_detect/tree_cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "robotlib/log/log.h"
#include "utils/paths.h"

namespace robot::water_detect {

Error DeleteEmptyDirs(const std::string& dir) {
  auto empty = utils::IsEmptyDir(dir);
  if (!empty.ok()) return empty.error();
  if (!empty.value()) {
    log::Infof("Directory '%s' is not empty.\n", dir);
    return Error();
  }
  // rmdir rather than a recursive removal: it fails instead of deleting anything that appeared
  // after the listing.
  if (::rmdir(dir.c_str()) != 0) return OsError("remove", dir, errno);
  return Error();
}

Error RemoveEmptySubDirs(const std::string& root) {
  bool no_file = true;
  const Error err = utils::Walk(root, [&](const std::string& path, const struct stat* info, const Error& walk_err) {
    if (walk_err) return walk_err;
    if (!S_ISDIR(info->st_mode)) {
      no_file = false;
      return Error();
    }
    // The root is listed before its children are visited, so it is judged after the walk instead.
    if (path == root) return Error();
    return DeleteEmptyDirs(path);
  });
  // This result is dropped; only the walk's own error is returned.
  if (no_file) (void)DeleteEmptyDirs(root);
  return err;
}

void DelBaseMetaDir(std::string root) {
  // A missing root is logged and not walked; any error from the walk is dropped.
  if (utils::NotExist(root)) {
    log::Infof("The path '%s' does not exist.\n", root);
    return;
  }
  (void)RemoveEmptySubDirs(root);
}

std::function<void(std::string)> MakeCleanupTask() {
  return [](std::string root) { DelBaseMetaDir(std::move(root)); };
}

}  // namespace robot::water_detect
