/*
 * Runs main's start-up from a Startup of optional callbacks. The configuration check, meta
 * listing, auto-upload set, collector init and board-info client run in that order on the calling
 * thread. Then the watcher, tunnel and upload-node tasks each start on their own thread under
 * Supervise. Last, the main thread runs the collector node or waits for ever.
 */
#include "main/startup.h"

#include <unistd.h>

#include <thread>

#include "conf/config.h"
#include "robotlib/log/log.h"

namespace robot::app {

void WarnUnusableWorkerpool() {
  const auto& wp = conf::CurrentConfig.Workerpool;
  if (wp.WorkerCount < 1) log::Warnf("Workerpool.WorkerCount is %d, using 1", wp.WorkerCount);
  if (wp.PoolLen < 0) log::Warnf("Workerpool.PoolLen is %d, using 0", wp.PoolLen);
}

void BuildAutoUploadSet() {
  // Cleared first, so a second call rebuilds the set instead of adding to it; duplicate list
  // entries collapse into one.
  conf::AutoUploadSet.clear();
  for (const auto& d : conf::CurrentConfig.AutoUploadList) conf::AutoUploadSet.insert(d);
}

std::vector<std::string> WatchList() {
  if (conf::CurrentConfig.Datapath.Meta.empty()) return {};
  return {conf::CurrentConfig.Datapath.Meta};
}

int RunMain(const Startup& s) {
  auto start = s.start_thread ? s.start_thread : [](std::function<void()> f) { std::thread(std::move(f)).detach(); };

  if (s.check_config) s.check_config();
  if (s.list_meta) s.list_meta();
  BuildAutoUploadSet();
  if (s.collector_init) s.collector_init();
  if (s.initialize_board_info_server_client) (void)s.initialize_board_info_server_client();

  if (s.watcher) {
    // The watch list is computed once, before the thread starts, and every restart by Supervise
    // passes that same list.
    start([watcher = s.watcher, list = WatchList(), env = s.env] {
      Supervise({[&](const Running&) { return watcher(list); },
                 [](const Error& err) { log::Errorf("WatchPath error: %v", err); }, env, nullptr});
    });
  }
  if (s.tunnel) {
    start([runner = s.tunnel, env = s.env] {
      Supervise({runner, [](const Error& err) { log::Errorf("TunnelServer error: %v", err); }, env, nullptr});
    });
  }
  if (s.upload_node) {
    start([runner = s.upload_node, env = s.env] {
      Supervise(
          {runner, [](const Error& err) { log::Errorf("ROS kestrune_upload_data error: %v", err); }, env, nullptr});
    });
  }

  if (!s.collector_ros_service) {
    // Until the collector exists the main thread holds its place; a signal's
    // default action ends the process.
    if (s.wait_forever) {
      s.wait_forever();
    } else {
      for (;;) ::pause();
    }
    return 0;
  }
  Error err;
  // An exception from the collector counts as a failure, so the process returns status 1 instead
  // of terminating.
  try {
    err = s.collector_ros_service();
  } catch (const std::exception& e) {
    err = Error(e.what());
  }
  if (err) {
    log::Errorf("ROS kestrune_water_detect error: %v", err);
    return 1;
  }
  return 0;
}

}  // namespace robot::app
