// Meta files (the JSON description of one item of debug data) and the
// process-wide registry of items waiting for automatic upload.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "robotlib/base/error.h"
#include "robotlib/base/file.h"

namespace robot::utils {

// The one item kind the registry and the watcher compare with (exactly).
inline constexpr const char* PictureFileType = "PICTURE";

// Meta files are far smaller; the bound keeps a data file left in the meta
// tree from being read whole into memory.
inline constexpr size_t kMaxMetaFileSize = 16u << 20;

struct MetaFileInfo {
  std::string FileType;     // "type"
  std::string Description;  // "description"
  std::string CollectTime;  // "collect_time", "2006-01-02 15:04:05" (UTC)
  std::string Path;         // "path": the data file, used as written
  std::string MapId;        // "map_id"
  // Not a JSON member: the meta file this record was read from, so that a
  // file later put under the same name is never taken for it.
  FileIdentity MetaIdentity;
};

using MetaFilePtr = std::shared_ptr<const MetaFileInfo>;

// Reads one meta file: exactly one JSON object with white space around it.
// A member fills a field when its name equals the field's JSON name, or else
// equals it ignoring ASCII case; the last such member wins. Unknown members
// are ignored, null leaves a field empty, any other non-string value for a
// known member makes the file unreadable. Files over 16 MiB are refused, and
// so is anything but a regular file ("read <path>: not a regular file"); a
// FIFO or device never holds the reader.
// Errors name the file. Every call makes a new record. Thread-safe.
Result<MetaFilePtr> ReadMetaFile(const std::string& path);

// The decoding half of ReadMetaFile: fills `out` from a meta file's text by the
// rules above; `path` only names the file in the error. `out` is unspecified
// on failure.
Error DecodeMetaFile(const std::string& path, std::string_view text, MetaFileInfo& out);

// A concurrent map from meta-file path to its record. Every operation is
// safe against every other.
class MetaRegistry {
 public:
  void Store(const std::string& key, MetaFilePtr value);
  // Null when absent.
  MetaFilePtr Load(const std::string& key) const;
  void Delete(const std::string& key);
  // Removes the entry only while it still holds `expected` (the same record
  // object), so that a newer item reusing the name keeps its entry.
  // Returns whether it removed it.
  bool CompareAndDelete(const std::string& key, const MetaFilePtr& expected);
  // Visits a copy of the entries without holding the lock: the visitor may
  // block, store or delete. Returning false stops the visit.
  void Range(const std::function<bool(const std::string& key, const MetaFilePtr& value)>& visit) const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, MetaFilePtr> entries_;
};

// The process's registry of pending automatic uploads; never destroyed.
MetaRegistry& PictureMetaMap();

// Makes the meta and dirty-data directories when missing (up to
// Datapath.Retry attempts), then reads every file under Datapath.Meta and
// keeps the "PICTURE" ones in `registry` under their walk paths. Logs every
// failure; reports nothing. A root that is a link to a directory is followed;
// links below it are not.
void ListMeta(MetaRegistry& registry = PictureMetaMap());
void checkDirAndCreate();

}  // namespace robot::utils
