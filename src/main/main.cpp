#include <cstdio>

#include "client/dirty_detect_client.h"
#include "conf/config.h"
#include "main/flags.h"
#include "main/settings.h"
#include "main/startup.h"
#include "main/tunnel_server.h"
#include "proto/schemas.h"
#include "robotlib/base/env.h"
#include "robotlib/log/library_log.h"
#include "robotlib/log/log.h"
#include "s3/s3.h"
#include "utils/list_meta.h"
#include "watch/upload_node.h"
#include "watch/upload_pool.h"
#include "watch/watcher.h"
#include "water_detect/collector.h"
#include "water_detect/result_upload.h"
#include "water_detect/tree_cleanup.h"

int main(int argc, char** argv) {
  // gRPC's and libprotobuf's own lines go to our console format and the
  // journal. This logs nothing, so "Use config file" stays the first line.
  robot::log::RouteLibraryLogs();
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
  const robot::conf::Config& config = robot::conf::CurrentConfig;
  robot::watch::InstallDefaultMetaOps(robot::app::MetaOpsOptionsOf(config));

  robot::app::Startup startup;
  startup.check_config = robot::app::WarnUnusableWorkerpool;
  startup.list_meta = [&config] { robot::utils::ListMeta(robot::app::DatapathSettingsOf(config)); };
  startup.initialize_board_info_server_client = [&config] {
    return robot::client::InitializeBoardInfoServerClient(config.GormServer.Addr, robot::Env::Default());
  };
  startup.watcher = [&config](const std::vector<std::string>& watch_list) {
    // Built at the first run: the automatic-upload set exists only once the
    // start-up steps before the watcher have run.
    static const auto* settings =
        new robot::watch::WatchSettings(robot::app::WatchSettingsOf(config, robot::conf::AutoUploadSet));
    return robot::watch::WatchPath(watch_list, *settings);
  };
  startup.tunnel = [](const robot::app::Running& running) {
    robot::app::TunnelSettings settings;
    settings.target = robot::conf::CurrentConfig.Tunnel.Addr.Url;
    return robot::app::TunnelServer(settings, running);
  };
  // The collector lives as long as the process: its pool's workers and the
  // node's callbacks hold it.
  static auto* collector = [] {
    const auto& c = robot::conf::CurrentConfig;
    robot::water_detect::CollectorOptions options;
    options.settings = {c.CamList, c.Datapath.Dirty, c.Workerpool.WorkerCount, c.Workerpool.PoolLen};
    robot::water_detect::UploadOptions upload;
    upload.s3_server = c.S3Server;
    upload.gorm_endpoint = c.GormServer.Addr;
    options.upload_dir = robot::water_detect::MakeUploadTask(std::move(upload));
    options.clean_tree = robot::water_detect::MakeCleanupTask();
    return new robot::water_detect::Collector(std::move(options));
  }();
  startup.collector_init = [] { collector->Init(); };
  startup.collector_ros_service = [] { return collector->RosService(); };
  startup.upload_node = [](const robot::app::Running& running) {
    return robot::watch::DefaultUploadNode().RosService(running);
  };
  const int status = robot::app::RunMain(startup);
  // Detached task threads are still running: end without static destructors.
  robot::log::Logger::Exit(status);
}
