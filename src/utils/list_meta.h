// The start-up walk: the data directories made, and the pictures left from
// an earlier run loaded into the registry. Runs on the main thread before the
// long-lived tasks start.
#pragma once

#include <cstdint>
#include <string>

#include "utils/meta_registry.h"

namespace robot::utils {

// Where the robot keeps its data (Datapath), as main hands it over.
struct DatapathSettings {
  std::string meta;   // Meta: the tree of meta files
  std::string dirty;  // Dirty: detection results
  int64_t retry = 0;  // Retry: attempts at making the two directories
};

// Makes the meta and dirty-data directories when missing (up to
// `datapath.retry` attempts), then reads every file under `datapath.meta` and
// keeps the "PICTURE" ones in `registry` under their walk paths. Logs every
// failure; reports nothing. A root that is a link to a directory is followed;
// links below it are not.
void ListMeta(const DatapathSettings& datapath, MetaRegistry& registry = PictureMetaMap());

// The directory step of ListMeta alone.
void CheckDirAndCreate(const DatapathSettings& datapath);

}  // namespace robot::utils
