// Registration-only throughput of the watcher: N ROS bag meta files moved
// into a watched directory, timed from the first move to the metadata fake's
// N-th PrepareUpload (each registration opens its own TLS connection). In the
// same run and against the same fake: N direct PreUploadRosbagFile calls, and
// N PrepareUpload calls on one held channel. Printed, never asserted.
//
//   watch_register [N]     (N below the kernel's max_queued_events)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "client/meta_client.h"
#include "peers/cloud_fakes.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "support/fake_env.h"
#include "utils/meta_file.h"
#include "watch/auto_upload.h"
#include "watch/watcher.h"

using namespace robot;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  char templ[] = "/tmp/watch-register-bench.XXXXXX";
  const std::string root = ::mkdtemp(templ);
  // The service's console log goes to a file, off the terminal.
  const std::string log_path = root + "/console.log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(log_fd, 2);

  testing::CallRecorder calls;
  testing::FakeMetaService meta(&calls);
  testing::PeerServer server(testing::PeerServerOptions().Serve(&meta));
  watch::MetaOpsOptions mo;
  mo.meta_url = server.target();
  static testing::FakeEnv env;
  env.trust_store = testing::TestPki::Get().ca_pem;
  mo.env = &env;
  mo.identity = [] { return Result<watch::Uuid>(watch::Uuid()); };
  const watch::MetaOps ops(mo);
  watch::AutoUploadOptions ao;
  ao.ops = &ops;

  const std::string watched = root + "/meta";
  std::filesystem::create_directories(watched);
  std::filesystem::create_directories(root + "/staging");
  for (int i = 0; i < n; ++i) {
    const std::string data = root + "/data" + std::to_string(i);
    std::ofstream(data) << "bag";
    std::ofstream(root + "/staging/" + std::to_string(i) + ".meta")
        << R"({"type":"ROSBAG","collect_time":"2024-07-04 10:05:19","path":")" << data << "\"}";
  }

  watch::WatchSettings settings;
  settings.worker_count = 1;
  settings.queue_length = 10;
  auto ready = std::make_shared<std::promise<void>>();
  watch::WatchDeps deps;
  deps.pre_upload = [ao](const std::string& p) { return watch::PreUploadRosbagFile(p, ao); };
  deps.watching = [ready] { ready->set_value(); };
  std::thread([deps, watched, settings] { (void)watch::WatchPath({watched}, settings, deps); }).detach();
  ready->get_future().wait();

  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string name = "/" + std::to_string(i) + ".meta";
    std::filesystem::rename(root + "/staging" + name, watched + name);
  }
  calls.WaitFor(testing::kPrepareUpload, n, std::chrono::minutes(10));
  const double watcher = std::chrono::duration<double>(Clock::now() - t0).count();

  const auto t1 = Clock::now();
  for (int i = 0; i < n; ++i) (void)watch::PreUploadRosbagFile(watched + "/" + std::to_string(i) + ".meta", ao);
  const double direct = std::chrono::duration<double>(Clock::now() - t1).count();

  client::MetaClient held;
  (void)held.GetMetaClient(server.target(), env);
  auto info = robot::utils::ReadMetaFile(watched + "/0.meta");
  const auto t2 = Clock::now();
  for (int i = 0; i < n; ++i) {
    (void)ops.PrepareUpload(held.ServiceClient(), watch::Uuid(), *info.value(), watched + "/0.meta",
                            info.value()->Path);
  }
  const double one_channel = std::chrono::duration<double>(Clock::now() - t2).count();

  std::string console;
  std::getline(std::ifstream(log_path), console, '\0');
  const bool overflow = console.find("overflowed") != std::string::npos;
  std::printf("N = %d registrations each way%s\n", n, overflow ? " (the watcher logged an overflow!)" : "");
  std::printf("watcher (move -> N-th PrepareUpload): %8.1f files/s\n", n / watcher);
  std::printf("direct PreUploadRosbagFile:           %8.1f files/s\n", n / direct);
  std::printf("PrepareUpload on one held channel:    %8.1f files/s\n", n / one_channel);
  std::printf("ratio watcher/direct (rates): %.2f   direct/held (rates): %.3f\n", direct / watcher,
              one_channel / direct);
  std::fflush(stdout);
  std::filesystem::remove_all(root);
  std::_Exit(0);  // the watcher's threads are still running
}
