// main's start-up steps, in their fixed order, each a call into the module
// that owns it. A step left unset is skipped without a log line; an unset task
// starts no thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "main/supervise.h"
#include "robotlib/base/error.h"

namespace robot::app {

struct Startup {
  // After SetConfig, before ListMeta: reports unusable configuration values.
  std::function<void()> check_config;
  // 1. Make the meta and dirty-data directories, load pending pictures.
  std::function<void()> list_meta;
  // 3. The collector's Init: one empty directory set per camera.
  std::function<void()> collector_init;
  // 4. The long-lived dirty-detection data client; its result is not looked at.
  std::function<Error()> initialize_board_info_server_client;
  // 5-7. The watcher task, on its own thread: one run of the watcher over the
  // watch list, which ends only if the watcher breaks; then it is logged
  // ("WatchPath error: %v") and started again after the back-off.
  std::function<Error(const std::vector<std::string>& watch_list)> watcher;
  // 8. One tunnel attempt (superviseTunnel restarts it).
  Runner tunnel;
  // 9. One run of the upload-control node (superviseUploadNode restarts it).
  Runner upload_node;
  // 10. The collector node on the main thread.
  std::function<Error()> collector_ros_service;

  // Seams: how a task thread starts (default: a detached thread), the machine
  // the supervision loops wait on (it must outlive them), and how the main
  // thread waits while the collector is not built yet (default: pause() for ever).
  std::function<void(std::function<void()>)> start_thread;
  Env* env = &Env::Default();
  std::function<void()> wait_forever;
};

// One warning per Workerpool key that no pool can run with (a worker count
// below 1, a queue length below 0), naming the value used instead.
void WarnUnusableWorkerpool();

// Builds AutoUploadSet from the configuration's AutoUploadList.
void BuildAutoUploadSet();

// The watch list: Datapath.Meta, or nothing when it is empty.
std::vector<std::string> WatchList();

// Runs main's steps and returns the process's exit status: 0 when the
// collector's run ended cleanly, 1 when it returned an error.
int RunMain(const Startup& startup);

}  // namespace robot::app
