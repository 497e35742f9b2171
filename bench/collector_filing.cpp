// The collector's result filing, through DDS and without.
//
//   through the node: peer A floods N DirtyRecognition results (numbered
//     picture paths, so one meta file each) into the real collector node
//     during a task; results filed per second and the fraction filed (its
//     depth-10 readers drop samples under overload by design);
//   reference: the same DirtyMeta encoded and filed by WriteMetaFile in a
//     loop, no DDS;
//   the atomic write (temporary file + rename) against a write in place.
//
// Prints rates and ratios; asserts nothing. Runs in a private network
// namespace (scripts/bench starts it under netns-run).
//
//   collector_filing [--count N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "peers/dds_peers.h"
#include "robotlib/log/log.h"
#include "support/temp_dir.h"
#include "water_detect/collector.h"
#include "water_detect/dirty_meta_yaml.h"
#include "water_detect/meta_file_writer.h"

namespace robot::testing {
namespace {

using Clock = std::chrono::steady_clock;
using water_detect::Camera;
using water_detect::Kind;

// The real ROS side, stoppable from the bench's thread.
class StoppableRos : public water_detect::DefaultCollectorRos {
 public:
  StoppableRos(std::mutex& mu, ros2::Node*& node) : mu_(mu), node_(node) {}
  Error NewNode(std::string_view name, std::string_view ns) override {
    Error err = DefaultCollectorRos::NewNode(name, ns);
    std::lock_guard lock(mu_);
    node_ = node();
    return err;
  }

 private:
  std::mutex& mu_;
  ros2::Node*& node_;
};

struct Rate {
  double per_second = 0;
  long filed = 0;
};

// The same record as the flood's samples.
water_detect::DirtyMeta Sample(long i) {
  msg::DirtyRecognition m;
  m.dirty_zones = {{{{1, 2, 0}, {3.5f, -1, 0}}}};
  m.result_source = "ab";
  m.picture_path = "/p" + std::to_string(i) + ".jpg";
  m.result = "dirty";
  m.time_sec = i;
  return {m, std::nullopt, "S1", "M1"};
}

Rate ThroughTheNode(uint32_t domain, long count) {
  TempDir dirty;
  std::mutex mu;
  ros2::Node* node = nullptr;
  water_detect::CollectorOptions o;
  o.settings = {{"cam5", "front", "fisheye"}, dirty.path(), 1, 1};
  o.ros = [&] { return std::make_unique<StoppableRos>(mu, node); };
  o.new_uuid = []() -> Result<hardware_info::Uuid> { return hardware_info::Uuid{}; };
  water_detect::Collector collector(std::move(o));
  collector.Init();
  std::thread spin([&] { (void)collector.RosService(); });
  auto stop = [&] {
    std::lock_guard lock(mu);
    if (node) node->Stop();
  };
  ProcessResult task = RunProcess(CyclonePeer(
      {"talk", "task", "rt/taskid_and_mapid", "--task-id", "T1", "--map-id", "M1", "--sub-task-id", "S1"}, domain));
  if (task.exit_code != 0) {
    std::fprintf(stderr, "collector_filing: task not delivered: %s\n", task.err.c_str());
    stop();
    spin.join();
    return {};
  }
  // Results are filed once the task's tree exists (the last directory made).
  const std::string last_dir =
      dirty.path() + "/" + hardware_info::UuidString(hardware_info::Uuid{}) + "/T1/fisheye/internvl";
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (::access(last_dir.c_str(), F_OK) != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ProcessOptions fo =
      CyclonePeer({"flood", "rt/dirty_recognition", "--count", std::to_string(count), "--number-paths"}, domain);
  fo.timeout = std::chrono::minutes(10);
  Process flood(fo);
  long last_count = 0;
  Clock::time_point first, last;
  // Done when all were filed, or nothing changed for 3 s after the flood ended.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long n = collector.Count(Camera::kCam5, Kind::kDirty);
    if (n != last_count) {
      if (last_count == 0) first = Clock::now();
      last = Clock::now();
      last_count = n;
    }
    if (n >= count) break;
    if (!flood.Running() && Clock::now() - last > std::chrono::seconds(3)) break;
  }
  stop();
  spin.join();
  const double secs = std::chrono::duration<double>(last - first).count();
  return {secs > 0 ? static_cast<double>(last_count) / secs : 0, last_count};
}

double EncodeAndFile(long count) {
  TempDir dir;
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    const auto meta = Sample(i);
    auto data = water_detect::EncodeDirtyMeta(meta);
    (void)water_detect::WriteMetaFile(dir.path(), meta.DirtyRecognition->picture_path, *data);
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

double InPlace(long count, const std::string& data) {
  TempDir dir;
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    const std::string path = dir.path() + "/p" + std::to_string(i) + ".yaml";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::close(fd);
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

double Atomic(long count, const std::string& data) {
  TempDir dir;
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    (void)water_detect::WriteMetaFile(dir.path(), "/p" + std::to_string(i) + ".jpg", data);
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

int Main(int argc, char** argv) {
  long count = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0) count = std::atol(argv[i + 1]);
  }
  if (std::string p = PrivateNetworkProblem(); !p.empty()) {
    std::fprintf(stderr, "collector_filing: %s\n", p.c_str());
    return 1;
  }
  // Keep the per-result log lines of the node off the console.
  log::GetLogger().DiscardOutput();
  const Rate node = ThroughTheNode(TestDomain(), count);
  const double reference = EncodeAndFile(count);
  std::printf(
      "filing, %ld results sent  through the node: %.0f results/s, %ld filed (%.1f%%) | encode + "
      "WriteMetaFile loop: %.0f results/s\n",
      count, node.per_second, node.filed, 100.0 * static_cast<double>(node.filed) / static_cast<double>(count),
      reference);
  std::printf("filing ratio node/loop: %.2f\n", reference > 0 ? node.per_second / reference : 0);
  const std::string data = *water_detect::EncodeDirtyMeta(Sample(0));
  // Alternated, best of two each: the first pass over a fresh directory tree
  // pays for the file system's warm-up.
  double in_place = 0, atomic = 0;
  for (int round = 0; round < 2; ++round) {
    in_place = std::max(in_place, InPlace(count, data));
    atomic = std::max(atomic, Atomic(count, data));
  }
  std::printf(
      "meta file write, %ld files of %zu bytes  atomic: %.0f files/s | in place: %.0f files/s | ratio "
      "atomic/in place: %.2f\n",
      count, data.size(), atomic, in_place, in_place > 0 ? atomic / in_place : 0);
  return 0;
}

}  // namespace
}  // namespace robot::testing

int main(int argc, char** argv) { return robot::testing::Main(argc, argv); }
