/*
 * Implements the registry as a mutex-guarded ordered map, and the claims as a separate
 * mutex-guarded set of key and record pairs. Claim inserts a pair into that set, and the MetaClaim
 * it returns removes the pair when it is destroyed. The claim set is held through a shared
 * pointer, so a claim can outlive the registry.
 */
#include "utils/meta_registry.h"

#include <utility>
#include <vector>

namespace robot::utils {

void MetaRegistry::Store(const std::string& key, MetaFilePtr value) {
  std::lock_guard lock(mu_);
  entries_[key] = std::move(value);
}

MetaFilePtr MetaRegistry::Load(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

void MetaRegistry::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

bool MetaRegistry::CompareAndDelete(const std::string& key, const MetaFilePtr& expected) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // This compares pointers, so only the same record object matches, not one with equal contents.
  if (it == entries_.end() || it->second != expected) return false;
  entries_.erase(it);
  return true;
}

void MetaRegistry::Range(const std::function<bool(const std::string&, const MetaFilePtr&)>& visit) const {
  // Entries are copied under the lock and visited after it is released, so a visitor that calls
  // back into the registry cannot deadlock. Visits run in key order.
  std::vector<std::pair<std::string, MetaFilePtr>> copy;
  {
    std::lock_guard lock(mu_);
    copy.assign(entries_.begin(), entries_.end());
  }
  for (const auto& [key, value] : copy) {
    if (!visit(key, value)) return;
  }
}

size_t MetaRegistry::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::shared_ptr<const MetaClaim> MetaRegistry::Claim(const std::string& key, const MetaFilePtr& record) {
  // This fails only when this exact key and record pair is already held. A different record under
  // the same key is a separate pair and can be claimed.
  if (!claims_->TryClaim(key, record)) return nullptr;
  return std::make_shared<const MetaClaim>(claims_, key, record);
}

bool MetaClaims::TryClaim(const std::string& key, const MetaFilePtr& record) {
  std::lock_guard lock(mu_);
  return claimed_.emplace(key, record).second;
}

void MetaClaims::Release(const std::string& key, const MetaFilePtr& record) {
  std::lock_guard lock(mu_);
  claimed_.erase({key, record});
}

MetaClaim::~MetaClaim() { claims_->Release(key_, record_); }

MetaRegistry& PictureMetaMap() {
  static auto* registry = new MetaRegistry();  // used by detached workers until _Exit
  return *registry;
}

}  // namespace robot::utils
