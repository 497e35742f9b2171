// The process-wide registry of items waiting for automatic upload, keyed by
// the path of their meta file. Every operation is thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "utils/meta_file.h"

namespace robot::utils {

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

}  // namespace robot::utils
