#include <cstdio>

#include "client/dirty_detect_client.h"
#include "conf/config.h"
#include "main/flags.h"
#include "main/startup.h"
#include "proto/schemas.h"
#include "robotlib/log/log.h"
#include "s3/s3.h"
#include "utils/meta_file.h"
#include "watch/upload_node.h"
#include "watch/upload_pool.h"
#include "watch/watcher.h"

int main(int argc, char** argv) {
  // The version lookup and reflection read the compiled schemas; all of them
  // are in the descriptor pool before anything else happens.
  robot::schemas::RegisterSchemas();
  // libcurl's global set-up must not race a first upload: it runs before the
  // upload pool starts its workers.
  robot::s3::GlobalInit();
  // The upload-service pool exists before anything else, configuration or not.
  robot::watch::StartUploadFilePool();

  // "error occur" from upload workers must reach stdout even though the
  // process ends with _Exit, which flushes nothing.
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  const std::string config_file = robot::app::ParseCommandLineOrExit(argc, argv);
  robot::conf::SetConfig(config_file);

  robot::app::Startup startup;
  startup.CheckConfig = robot::app::WarnUnusableWorkerpool;
  startup.ListMeta = [] { robot::utils::ListMeta(); };
  startup.InitializeBoardInfoServerClient = [] { return robot::client::InitializeBoardInfoServerClient(); };
  startup.Watcher = [](const std::vector<std::string>& watch_list) {
    static auto* watchErrors = new robot::watch::WatchErrors();
    robot::watch::WatchPath(watch_list, *watchErrors);
    return watchErrors->Take();
  };
  startup.UploadNode = [](const robot::app::Running& running) {
    return robot::watch::DefaultUploadNode().RosService(running);
  };
  const int status = robot::app::RunMain(startup);
  // Detached task threads are still running: end without static destructors.
  robot::log::Logger::Exit(status);
}
