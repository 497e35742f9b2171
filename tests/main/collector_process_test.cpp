// The service binary's collector node, driven by peer A over DDS: a task
// makes its tree under Datapath.Dirty and a result is filed there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "peers/dds_peers.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "water_detect/golden_cases.h"
#include "water_detect/golden_dir.h"

namespace robot::testing {
namespace {

// Needs a private network namespace; PrivateNetworkProblem returns empty text when one can be
// made.
TEST(CollectorProcess, TaskAndResultLeaveTheTree) {
  ASSERT_EQ(PrivateNetworkProblem(), "");
  TempDir dir;
  const std::string dirty = dir / "dirty";
  // One worker, an empty Meta path and three cameras. Only the Dirty path matters here, because
  // the result tree must appear under it.
  const std::string run = dir.Write("client.yaml", "Datapath: {Meta: '', Dirty: " + dirty +
                                                       "}\nWorkerpool: {WorkerCount: 1, PoolLen: 1}\n"
                                                       "CamList: [cam5, front, fisheye]\n");
  const std::string env = dir.Write("env.yaml", "MetaServer: {Addr: {Url: 'meta.example:443'}}\n");
  // The service reads its environment file from a fixed path under /opt. The shell copies the file
  // there inside the private namespace, then execs so that the service replaces the shell and Stop
  // signals it directly.
  ProcessOptions o = InPrivateOpt("mkdir -p /opt/kestrune/envs_config && cp " + ShellQuote(env) +
                                  " /opt/kestrune/envs_config/domain-name.yaml; exec " + ShellQuote(ServiceBinary()) +
                                  " -c " + ShellQuote(run));
  Process service(o);
  // Publishing before the node spins could lose the sample, so the test waits for the node first.
  ASSERT_TRUE(service.WaitForErr("kestrune_water_detect node spin")) << service.Err();

  const uint32_t domain = TestDomain();
  ProcessResult task = RunProcess(CyclonePeer(
      {"talk", "task", "rt/taskid_and_mapid", "--task-id", "T1", "--map-id", "M1", "--sub-task-id", "S1"}, domain));
  ASSERT_EQ(task.exit_code, 0) << task.out << task.err;
  // These log lines show that the task was taken and the fisheye detector was created. The result
  // must come after both so that it is filed under T1.
  ASSERT_TRUE(service.WaitForErr("taskId is null, msg.TaskId: T1")) << service.Err();
  ASSERT_TRUE(service.WaitForErr("create fisheye internvl success")) << service.Err();

  const auto m = golden::FiledDirty("front", "stubborn");
  ProcessResult result =
      RunProcess(CyclonePeer({"talk", "dirty", "rt/dirty_recognition_front", "--zones", "1.5,2,0;-0.25,3.75,0",
                              "--result-source", m.result_source, "--picture-path", m.picture_path, "--result",
                              m.result, "--time-sec", std::to_string(m.time_sec)},
                             domain));
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;

  // One tree: Dirty/<uuid>/T1/<camera>/...; the result is filed by the node's
  // thread after the sample was acknowledged, so wait for it, bounded.
  std::vector<std::filesystem::path> trees;
  for (const auto& e : std::filesystem::directory_iterator(dirty)) trees.push_back(e.path());
  ASSERT_EQ(trees.size(), 1u);
  // 36 characters is the length of a dashed UUID (32 digits plus 4 dashes), which is how the top
  // directory is named.
  EXPECT_EQ(trees[0].filename().string().size(), 36u);
  const std::string file = trees[0].string() + "/T1/front/stubborn/stubborn_1.yaml";
  // Polls every 20 ms for up to 20 s. If the file never appears, the comparison below fails
  // instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ReadAll(file), ReadAll(GoldenPath(golden::FiledName("stubborn", "front") + ".yaml")));
  EXPECT_TRUE(service.Running());
  // SIGKILL ends the service without shutdown work, which the test does not check.
  service.Stop(SIGKILL);
}

}  // namespace
}  // namespace robot::testing
