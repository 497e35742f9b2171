// The collector node through DDS: peer A (CycloneDDS, the other Humble
// middleware's conventions) publishes a task, one result per topic, a
// sub-task change and a hostile task id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "ros2/dds_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "water_detect/collector.h"
#include "water_detect/golden_cases.h"
#include "water_detect/golden_dir.h"

namespace robot::testing {
namespace {

using ::testing::ElementsAre;
using water_detect::Collector;
using water_detect::CollectorOptions;

// The real ROS side, with a way to end the spin from the test.
struct NodeHandle {
  std::mutex mu;
  ros2::Node* node = nullptr;  // guarded by mu
  void Stop() {
    std::lock_guard lock(mu);
    if (node) node->Stop();
  }
};

class StoppableRos : public water_detect::DefaultCollectorRos {
 public:
  explicit StoppableRos(NodeHandle& handle) : handle_(handle) {}
  Error NewNode(std::string_view name, std::string_view ns) override {
    Error err = DefaultCollectorRos::NewNode(name, ns);
    std::lock_guard lock(handle_.mu);
    handle_.node = node();
    return err;
  }
  void CloseNode() override {
    {
      std::lock_guard lock(handle_.mu);
      handle_.node = nullptr;
    }
    DefaultCollectorRos::CloseNode();
  }

 private:
  NodeHandle& handle_;
};

hardware_info::Uuid TestUuid(int n) {
  std::array<uint8_t, 16> b{};
  b[6] = 0x40;
  b[8] = 0x80;
  b[15] = static_cast<uint8_t>(n);
  return b;
}

class CollectorDds : public DdsTest {
 protected:
  void Talk(const std::vector<std::string>& args) {
    ProcessResult r = RunProcess(CyclonePeer(args, domain_));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_THAT(r.out, ::testing::HasSubstr("ACKED"));
  }
  void TalkTask(const std::string& task, const std::string& sub) {
    Talk({"talk", "task", "rt/taskid_and_mapid", "--task-id", task, "--map-id", "M1", "--sub-task-id", sub});
  }
  void TalkInternvl(const std::string& topic, const std::string& camera) {
    const auto m = golden::FiledInternvl(camera);
    Talk({"talk", "internvl", "rt" + topic, "--picture-path", m.picture_path, "--result", m.result, "--time-sec",
          std::to_string(m.time_sec)});
  }
  void TalkDirty(const std::string& topic, const std::string& camera, const std::string& result) {
    const auto m = golden::FiledDirty(camera, result);
    Talk({"talk", "dirty", "rt" + topic, "--zones", "1.5,2,0;-0.25,3.75,0", "--result-source", m.result_source,
          "--picture-path", m.picture_path, "--result", m.result, "--time-sec", std::to_string(m.time_sec)});
  }
};

// Waits, bounded, until `path` exists (the node files on its own thread).
bool WaitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits, bounded, until every one of `paths` exists; returns those that do not.
std::vector<std::string> WaitForFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> missing = paths;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::erase_if(missing, [](const std::string& path) { return std::filesystem::exists(path); });
    if (missing.empty() || std::chrono::steady_clock::now() > deadline) return missing;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The collector's node spinning on a thread of its own until Stop() or the
// end of the scope.
class RunningNode {
 public:
  RunningNode(Collector& collector, NodeHandle& handle)
      : handle_(handle), thread_([this, &collector] { result_ = collector.RosService(); }) {}
  ~RunningNode() { (void)Stop(); }
  Error Stop() {
    handle_.Stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  NodeHandle& handle_;
  Error result_;
  std::thread thread_;
};

TEST_F(CollectorDds, FilesResultsAndHandsTasksOver) {
  TempDir dirty;
  LogCapture log;
  NodeHandle handle;
  std::mutex pushed_mu;
  std::vector<watch::TaskFunc> pushed;  // guarded by pushed_mu
  std::vector<std::string> ran;

  CollectorOptions o;
  o.settings = {{"cam5", "front", "fisheye"}, dirty.path(), 1, 1};
  o.new_uuid = [n = 0]() mutable -> Result<hardware_info::Uuid> { return TestUuid(++n); };
  o.push = [&](watch::TaskFunc task) {
    std::lock_guard lock(pushed_mu);
    pushed.push_back(std::move(task));
  };
  o.upload_dir = [&](std::string d) { ran.push_back("upload " + d); };
  o.clean_tree = [&](std::string d) { ran.push_back("clean " + d); };
  o.ros = [&handle] { return std::make_unique<StoppableRos>(handle); };
  Collector collector(std::move(o));
  collector.Init();

  Error result;
  std::thread node([&] { result = collector.RosService(); });
  struct Joiner {
    NodeHandle& handle;
    std::thread& thread;
    ~Joiner() {
      handle.Stop();
      if (thread.joinable()) thread.join();
    }
  } joiner{handle, node};
  ASSERT_TRUE(log.WaitForMessage("kestrune_water_detect node spin"));

  TalkTask("T1", "S1");
  ASSERT_TRUE(log.WaitForMessage("taskId is null, msg.TaskId: T1"));
  const std::string tree = dirty.path() + "/" + hardware_info::UuidString(TestUuid(1)) + "/T1";

  TalkInternvl("/internvl_result", "cam5");
  TalkInternvl("/internvl_result_front", "front");
  TalkInternvl("/internvl_result_fisheye", "fisheye");
  TalkDirty("/dirty_recognition", "cam5", "dirty");
  TalkDirty("/dirty_recognition_front", "front", "stubborn");
  TalkDirty("/dirty_recognition_fisheye", "fisheye", "clean");
  const std::pair<std::string, std::string> files[] = {
      {"cam5/internvl/iv_1.yaml", golden::FiledName("internvl", "cam5")},
      {"front/internvl/iv_1.yaml", golden::FiledName("internvl", "front")},
      {"fisheye/internvl/iv_1.yaml", golden::FiledName("internvl", "fisheye")},
      {"cam5/dirty/dirty_1.yaml", golden::FiledName("dirty", "cam5")},
      {"front/stubborn/stubborn_1.yaml", golden::FiledName("stubborn", "front")},
      {"fisheye/clean/clean_1.yaml", golden::FiledName("clean", "fisheye")},
  };
  for (const auto& [file, golden_name] : files) ASSERT_TRUE(WaitForFile(tree + "/" + file)) << file;

  TalkTask("T1", "S2");
  ASSERT_TRUE(log.WaitForMessage("ErrorCode: "));
  EXPECT_THAT(log.Messages(Level::kError),
              ElementsAre("ErrorCode: 102700001, [DirtyDetect] subtaskId: S1, taskId: T1, [cam5]: dirtyNum: 1, "
                          "internvlNum: 1, stubbornNum: 0, [front]: dirtyNum: 0, internvlNum: 1, stubbornNum: 1, "
                          "[fisheye]: dirtyNum: 0, internvlNum: 1, stubbornNum: 0"));

  TalkTask("../../x", "S2");
  ASSERT_TRUE(log.WaitForMessage("taskId is not equal, taskId: T1, msg.TaskId: ../../x"));
  handle.Stop();
  node.join();
  EXPECT_FALSE(result);

  for (const auto& [file, golden_name] : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(ReadAll(tree + "/" + file), ReadAll(GoldenPath(golden_name + ".yaml")));
  }
  std::lock_guard lock(pushed_mu);
  ASSERT_EQ(pushed.size(), 13u);
  for (auto& task : pushed) task();
  EXPECT_EQ(ran.front(), "upload " + tree + "/cam5/clean");
  EXPECT_EQ(ran.back(), "clean " + dirty.path() + "/" + hardware_info::UuidString(TestUuid(1)));
  const std::string second = dirty.path() + "/" + hardware_info::UuidString(TestUuid(2));
  EXPECT_EQ(collector.base_meta_dir(), second);
  EXPECT_TRUE(std::filesystem::is_directory(second + "/..%2F..%2Fx/fisheye/internvl"));
  EXPECT_FALSE(std::filesystem::exists(dirty.path() + "/x"));
}

// The pool's only worker is held (no queue, the upload waits for the store):
// a task change must still leave the node free to file a burst of results,
// which its readers (keep last 10) would otherwise overwrite unseen.
TEST_F(CollectorDds, TaskChangeNeverHoldsTheNode) {
  TempDir dirty;
  LogCapture log;
  // Shared with the pool's detached worker, which outlives this test.
  auto store = std::make_shared<std::promise<void>>();
  auto uploads = std::make_shared<std::atomic<int>>(0);
  NodeHandle handle;

  CollectorOptions o;
  o.settings = {{"cam5", "front", "fisheye"}, dirty.path(), 1, 0};
  o.new_uuid = [n = 0]() mutable -> Result<hardware_info::Uuid> { return TestUuid(++n); };
  o.upload_dir = [held = store->get_future().share(), uploads](std::string) {
    ++*uploads;
    held.wait();
  };
  o.ros = [&handle] { return std::make_unique<StoppableRos>(handle); };
  Collector collector(std::move(o));
  collector.Init();
  RunningNode node(collector, handle);
  // Before the node stops: one held in the hand-over ends only then.
  struct Release {
    std::promise<void>& store;
    ~Release() { store.set_value(); }
  } release{*store};
  ASSERT_TRUE(log.WaitForMessage("kestrune_water_detect node spin"));

  TalkTask("T1", "S1");
  ASSERT_TRUE(log.WaitForMessage("taskId is null, msg.TaskId: T1"));
  TalkTask("T2", "S1");
  ASSERT_TRUE(log.WaitForMessage("taskId is not equal, taskId: T1, msg.TaskId: T2"));
  // Callbacks run one at a time: every result is taken after T2's tree exists.
  const std::string results = dirty.path() + "/" + hardware_info::UuidString(TestUuid(2)) + "/T2/cam5/dirty";

  constexpr int kResults = 30;
  // Paced 20 ms apart: a node that is free keeps up with ten to spare; one
  // held in the hand-over keeps only the last ten.
  ProcessResult flood = RunProcess(CyclonePeer(
      {"flood", "rt/dirty_recognition", "--count", std::to_string(kResults), "--number-paths", "--interval-ms", "20"},
      domain_));
  ASSERT_EQ(flood.exit_code, 0) << flood.out << flood.err;
  std::vector<std::string> files;
  for (int i = 0; i < kResults; ++i) files.push_back(results + "/p" + std::to_string(i) + ".yaml");
  EXPECT_THAT(WaitForFiles(files), ::testing::IsEmpty()) << "not filed";
  EXPECT_EQ(*uploads, 1) << "the held worker took one task";
}

}  // namespace
}  // namespace robot::testing
