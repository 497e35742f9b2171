// Meta files: the JSON description of one item of debug data.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "robotlib/base/error.h"
#include "robotlib/base/file.h"

namespace robot::utils {

// The one item kind the registry and the watcher compare with (exactly).
inline constexpr const char* kPictureFileType = "PICTURE";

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

}  // namespace robot::utils
