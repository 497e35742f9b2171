// The process-wide registry of items waiting for automatic upload, keyed by
// the path of their meta file, and the claims of the tasks uploading them.
// Every operation is thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "utils/meta_file.h"

namespace robot::utils {

// The entries that upload tasks hold, under their own lock.
class MetaClaims {
 public:
  // False when the entry is claimed already.
  bool TryClaim(const std::string& key, const MetaFilePtr& record);
  void Release(const std::string& key, const MetaFilePtr& record);

 private:
  std::mutex mu_;
  std::set<std::pair<std::string, MetaFilePtr>> claimed_;  // guarded by mu_
};

// One task's claim of an entry, released when the last copy goes: at the
// task's end, or with the task when it is dropped unrun. It keeps the claim
// set alive, so that a task may end after its registry.
class MetaClaim {
 public:
  MetaClaim(std::shared_ptr<MetaClaims> claims, std::string key, MetaFilePtr record)
      : claims_(std::move(claims)), key_(std::move(key)), record_(std::move(record)) {}
  ~MetaClaim();
  MetaClaim(const MetaClaim&) = delete;
  MetaClaim& operator=(const MetaClaim&) = delete;

  const std::string& key() const { return key_; }
  const MetaFilePtr& record() const { return record_; }

 private:
  const std::shared_ptr<MetaClaims> claims_;
  const std::string key_;
  const MetaFilePtr record_;
};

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

  // An entry (a key with the record stored under it) is uploaded by at most
  // one task at a time, whichever kind started it. Claim takes the entry for
  // one task: null when another task holds it. A newer record under the same
  // key is another entry. Claims are independent of the entries: an entry
  // removed while claimed stays claimed until its claim goes.
  std::shared_ptr<const MetaClaim> Claim(const std::string& key, const MetaFilePtr& record);

 private:
  mutable std::mutex mu_;
  std::map<std::string, MetaFilePtr> entries_;  // guarded by mu_
  const std::shared_ptr<MetaClaims> claims_ = std::make_shared<MetaClaims>();
};

// The process's registry of pending automatic uploads; never destroyed.
MetaRegistry& PictureMetaMap();

}  // namespace robot::utils
