/*
 * Keeps TLS credentials per trust-store path and hands them out again while the file's stat
 * identity matches. Otherwise it rebuilds them through TlsCredentials under no lock, then records
 * or drops the entry.
 */
#include "robotlib/configure/credentials_cache.h"

#include <sys/stat.h>

#include "robotlib/configure/grpc_connection.h"

namespace robot::configure {

Result<std::shared_ptr<grpc::ChannelCredentials>> TlsCredentialsCache::Get(const std::string& path) {
  Kept kept;
  {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(path); it != kept_.end()) kept = it->second;
  }
  // The mutex is released here, so the file check and the rebuild run unlocked; two callers may
  // both rebuild, and the last one to store wins.
  if (kept.credentials != nullptr && MatchFile(path, kept.identity) == FileMatch::kSame) return kept.credentials;

  // Taken before the read: a file replaced during it is seen as changed next time.
  struct stat st {};
  auto sys_path = SysPath("stat", path);
  const bool known = sys_path.ok() && ::stat(*sys_path, &st) == 0;
  auto made = TlsCredentials(path);
  std::lock_guard lock(mu_);
  // Without a stat taken before the read, the result has no identity to compare later, so it is
  // returned but not kept.
  if (!made.ok() || !known) {
    kept_.erase(path);
  } else {
    kept_[path] = Kept{IdentityOf(st), made.value()};
  }
  return made;
}

TlsCredentialsCache& SharedTlsCredentials() {
  static auto* cache = new TlsCredentialsCache();
  return *cache;
}

}  // namespace robot::configure
