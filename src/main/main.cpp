#include <cstdio>

#include "conf/config.h"
#include "main/flags.h"
#include "main/startup.h"
#include "robotlib/log/log.h"
#include "utils/meta_file.h"
#include "watch/upload_pool.h"

int main(int argc, char** argv) {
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
  const int status = robot::app::RunMain(startup);
  // Detached task threads are still running: end without static destructors.
  robot::log::Logger::Exit(status);
}
