// The configuration turned into the settings each component takes. main
// builds them once the configuration is read; below main nothing reads the
// configuration itself.
#pragma once

#include <string>
#include <unordered_set>

#include "conf/config.h"
#include "utils/list_meta.h"
#include "watch/meta_ops.h"
#include "watch/watcher.h"

namespace robot::app {

// Automatic pictures (AutoUpload.On), the listed descriptions (`auto_upload_set`,
// built from AutoUploadList) and the pool sizes (Workerpool).
watch::WatchSettings WatchSettingsOf(const conf::Config& config,
                                     const std::unordered_set<std::string>& auto_upload_set);

// Datapath's Meta, Dirty and Retry.
utils::DatapathSettings DatapathSettingsOf(const conf::Config& config);

// MetaServer.Addr.Url and Server.S3ServerKey; the seams keep their defaults.
watch::MetaOpsOptions MetaOpsOptionsOf(const conf::Config& config);

}  // namespace robot::app
