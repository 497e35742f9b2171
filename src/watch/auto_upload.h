// What happens to a meta file the watcher picked up: registration only
// (PreUploadRosbagFile), or a complete automatic upload (UploadPictureFile,
// then the files are removed). The upload-control node retries pending
// items with the same operations.
#pragma once

#include <string>

#include "s3/s3.h"
#include "utils/meta_registry.h"
#include "watch/meta_ops.h"

namespace robot::watch {

// Seams; the defaults are the production values.
struct AutoUploadOptions {
  utils::MetaRegistry* registry = nullptr;  // PictureMetaMap()
  const MetaOps* ops = nullptr;             // DefaultMetaOps()
  s3::ClientOptions s3;
};

// Registers the item under a new random meta id, over a connection of its
// own; the storage credentials the cloud returns are dropped.
Error PreUploadRosbagFile(const std::string& meta_path, const AutoUploadOptions& options = {});

// An uploaded item: the record (which knows the meta file it was read from)
// and the data file as it was when its bytes were read.
struct UploadedItem {
  utils::MetaFilePtr record;
  FileIdentity data;
};

// Registers and uploads the item, reads the stored object back and reports
// completion, all over one metadata-service connection. Returns what it
// uploaded. A failure sends no state report.
Result<UploadedItem> UploadPictureFile(const std::string& meta_path, const AutoUploadOptions& options = {});

// UploadPictureFile of a record the caller has just read from `meta_path`
// (and checked): the meta file is not read again.
Result<UploadedItem> UploadPictureRecord(const std::string& meta_path, utils::MetaFilePtr record,
                                         const AutoUploadOptions& options = {});

// Removes the uploaded item's data path (a file or a whole tree; "/", "." and
// "" are refused) and then the meta file, each only while it is still the
// file that was read: another item may have taken the name meanwhile. A file
// kept for that reason costs one warning line; so does a data path that the
// meta file now at `meta_path` names. A data-path failure is logged and the meta
// file still removed; a meta-file failure is logged and returned.
Error DeleteFile(const std::string& meta_path, const UploadedItem& uploaded);

// What follows a successful upload of the item that the registry held as
// `expected` (null: none): when the entry still holds it, the entry and both
// files go (deleteFile); when a newer item has replaced the entry meanwhile,
// only the uploaded data file goes, and only when the newer item does not use it.
void RemoveAfterUpload(utils::MetaRegistry& registry, const std::string& meta_path, const utils::MetaFilePtr& expected,
                       const UploadedItem& uploaded);

// The watcher's upload task: UploadPictureFile, then, only when the registry
// entry still holds the record this task found there, removes the entry and
// both files (DeleteFile). When a newer item has replaced the entry meanwhile,
// only the uploaded data file goes, and only when the newer item does not use it.
void AutoUploadTask(const std::string& meta_path, const AutoUploadOptions& options = {});

}  // namespace robot::watch
