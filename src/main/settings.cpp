/*
 * Copies the configuration fields that the watcher, the meta listing and the meta operations need
 * into each component's own settings struct, so those components take plain values instead of the
 * configuration.
 */
#include "main/settings.h"

namespace robot::app {

watch::WatchSettings WatchSettingsOf(const conf::Config& config,
                                     const std::unordered_set<std::string>& auto_upload_set) {
  watch::WatchSettings s;
  s.automatic_pictures = config.AutoUpload.On;
  s.automatic_descriptions = auto_upload_set;
  s.worker_count = config.Workerpool.WorkerCount;
  s.queue_length = config.Workerpool.PoolLen;
  return s;
}

utils::DatapathSettings DatapathSettingsOf(const conf::Config& config) {
  // Braced in field order: meta, dirty, then retry directory.
  return {config.Datapath.Meta, config.Datapath.Dirty, config.Datapath.Retry};
}

watch::MetaOpsOptions MetaOpsOptionsOf(const conf::Config& config) {
  watch::MetaOpsOptions o;
  o.meta_url = config.MetaServer.Addr.Url;
  o.s3_server_key = config.Server.S3ServerKey;
  return o;
}

}  // namespace robot::app
