/*
 * Loads state at start-up. CheckDirAndCreate makes the meta and dirty directories first. ListMeta
 * then walks the meta tree, decodes every entry that is not a directory, and stores the picture
 * records in the registry under their walk paths. Failures are logged and never returned.
 */
#include "utils/list_meta.h"

#include <sys/stat.h>

#include "robotlib/base/gofmt.h"
#include "robotlib/log/log.h"
#include "utils/paths.h"

namespace robot::utils {

void CheckDirAndCreate(const DatapathSettings& dp) {
  bool meta_ok = false;
  bool dirty_ok = false;
  // Examined with links followed; only "does not exist" makes a directory.
  auto ensure = [](const std::string& dir, const char* name) {
    if (!NotExist(dir)) {
      log::Infof("%s exist", name);
      return true;
    }
    log::Infof("%s not exist, creating...", name);
    if (Error err = MkdirAll(dir, 0755)) {
      log::Errorln(Sprintf("create %s fail: ", name), err);
      return false;
    }
    log::Infof("%s create success", name);
    return true;
  };
  // Each directory keeps its own success flag, so a later attempt retries only the one that
  // failed. With retry at 0 or below, the loop does not run and nothing is made.
  for (int64_t attempt = 1; attempt <= dp.retry; ++attempt) {
    if (!meta_ok) meta_ok = ensure(dp.meta, "metaDir");
    if (!dirty_ok) dirty_ok = ensure(dp.dirty, "dirtyDir");
    if (meta_ok && dirty_ok) return;
  }
}

void ListMeta(const DatapathSettings& datapath, MetaRegistry& registry) {
  CheckDirAndCreate(datapath);
  const Error err = Walk(
      datapath.meta,
      [&](const std::string& path, const struct stat* info, const Error& walk_err) -> Error {
        // Checked before `info` is read, because `info` is null whenever an error is given.
        // Returning the error ends the walk, and Walk hands it back to be logged below.
        if (walk_err) return walk_err;
        if (S_ISDIR(info->st_mode)) return Error();
        auto meta = ReadMetaFile(path);
        // An unreadable meta file is logged and skipped, so one bad file does not stop the walk.
        if (!meta.ok()) {
          log::Errorln(meta.error());
          return Error();
        }
        if (meta.value()->FileType == kPictureFileType) registry.Store(path, meta.value());
        return Error();
      },
      /*follow_root_link=*/true);
  if (err) log::Errorln(err);
}

}  // namespace robot::utils
