// The dirty-detection collector: the ROS 2 node "kestrune_water_detect".
//
// It follows the current cleaning task on "/taskid_and_mapid", gives every
// task a directory tree Dirty/<uuid>/<task>/<camera>/{clean,dirty,stubborn,
// internvl}, files each detection result of the three cameras as one YAML meta
// file there, counts results per camera and kind, logs a summary whenever the
// sub-task changes, and hands a finished task's tree to its worker pool (one
// task per result directory, then one for the whole tree). The hand-over goes
// through the collector's own unbounded queue and its feeder thread
// (TaskFeeder), so the node thread never waits for room in the pool. When the
// pool is made, the trees an earlier run left in Dirty are handed over too
// (leftover_trees.h).
//
// The task id is one path element (task_path.h): no id reaches outside Dirty,
// and none is too long to be made. Held ids, comparisons and log lines keep
// the raw id.
//
// Threads: Init and RosService run on one thread (the main thread), and every
// callback runs on it while RosService spins; the collector's state belongs to
// that thread. Pushed tasks carry copies of their paths and read nothing else.
// The counters have their own locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hardware_info/uuid.h"
#include "msg/messages.h"
#include "robotlib/base/error.h"
#include "ros2/subscription.h"
#include "watch/workpool.h"
#include "water_detect/collector_ros.h"
#include "water_detect/task_feeder.h"

namespace robot::water_detect {

// The plain values the collector runs with (built by main).
struct CollectorSettings {
  std::vector<std::string> cam_list;  // CamList
  std::string dirty;                  // Datapath.Dirty, used as configured
  // Workerpool.WorkerCount and Workerpool.PoolLen: a count below 1 runs as 1,
  // a length below 0 as 0.
  int64_t worker_count = 0;
  int64_t queue_length = 0;
};

struct CollectorOptions {
  CollectorSettings settings;
  // Archives, uploads and records one result directory.
  std::function<void(std::string result_dir)> upload_dir = [](std::string) {};
  // Cleans up a task tree after its directories.
  std::function<void(std::string base_dir)> clean_tree = [](std::string) {};
  // The random UUID of a new tree; a failure ends the process.
  std::function<Result<hardware_info::Uuid>()> new_uuid;  // default: utils::NewRandomUuid
  // Hands a task over, on the node thread or a pool worker; it must not wait.
  // Default: the collector's feeder queue in front of its pool.
  std::function<void(watch::TaskFunc)> push;
  // The ROS side of one run.
  std::function<std::unique_ptr<CollectorRos>()> ros;  // default: DefaultCollectorRos
};

// The result directories of one camera for the current task; all empty while
// there is no task tree.
struct MetaPath {
  std::string CleanPath;
  std::string DirtyPath;
  std::string StubbornPath;
  std::string InternvlPath;
  bool operator==(const MetaPath&) const = default;
};

// The nine counters, by camera and kind.
enum class Camera { kCam5 = 0, kFront = 1, kFisheye = 2 };
enum class Kind { kDirty = 0, kInternvl = 1, kStubborn = 2 };

// A count of results since the last sub-task change, with its own lock.
class DetectionCounter {
 public:
  void Increment();
  void Reset();
  // Unlocked read: only for the thread that is the only writer.
  int64_t UnlockedValue() const { return count_; }
  int64_t Value() const;

 private:
  mutable std::mutex mu_;
  int64_t count_ = 0;  // guarded by mu_
};

class Collector {
 public:
  explicit Collector(CollectorOptions options);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // "water detect init", then one empty MetaPath per CamList entry, in first
  // occurrence order.
  void Init();

  // Sets up the node (context, pool, node, seven subscriptions) and spins it
  // on this thread. Returns the set-up error; no error once the spin ended.
  // The first run that gets as far as the pool makes it with its feeder, lists
  // the trees in Dirty and hands their walk to the pool.
  Error RosService();

  // The subscription callbacks (called by the node; tests call them directly).
  void TaskIdAndMapIdCallback(msg::TaskAndMapId m, const ros2::MessageInfo& info, const Error& err);
  void InternvlDetectResult(msg::InternvlDetect m, const ros2::MessageInfo& info, const Error& err);
  void InternvlDetectFrontResult(msg::InternvlDetect m, const ros2::MessageInfo& info, const Error& err);
  void InternvlDetectFisheyeResult(msg::InternvlDetect m, const ros2::MessageInfo& info, const Error& err);
  void DirtyRecognition(msg::DirtyRecognition m, const ros2::MessageInfo& info, const Error& err);
  void DirtyRecognitionFront(msg::DirtyRecognition m, const ros2::MessageInfo& info, const Error& err);
  void DirtyRecognitionFisheye(msg::DirtyRecognition m, const ros2::MessageInfo& info, const Error& err);

  // Read-only views of the state, for the collector's thread (and tests).
  const std::vector<std::pair<std::string, MetaPath>>& meta_paths() const { return meta_paths_; }
  const std::string& current_task_id() const { return current_task_id_; }
  const std::string& current_sub_task_id() const { return current_sub_task_id_; }
  const std::string& current_map_id() const { return current_map_id_; }
  const std::string& base_meta_dir() const { return base_meta_dir_; }
  int64_t Count(Camera camera, Kind kind) const { return Counter(camera, kind).Value(); }
  // Null until RosService made it.
  const std::shared_ptr<watch::WorkPool>& upload_pool() const { return upload_pool_; }

 private:
  DetectionCounter& Counter(Camera camera, Kind kind);
  const DetectionCounter& Counter(Camera camera, Kind kind) const;
  MetaPath* FindPaths(std::string_view camera);
  void CreateDir(const std::string& task_id);
  void StartUpload();
  void HandOver(watch::TaskFunc task);
  void HandOverLeftovers();
  void ClearPaths();
  void LogSummary();
  void ResetCounters();
  void FileInternvl(Camera camera, msg::InternvlDetect m, const std::function<void(const Error&)>& write_failed);
  void FileDirtyRecognition(Camera camera, msg::DirtyRecognition m,
                            const std::function<void(const Error&)>& write_failed);

  CollectorOptions options_;
  // CamList keys in first-occurrence order (metaPaths).
  std::vector<std::pair<std::string, MetaPath>> meta_paths_;
  std::string current_task_id_;
  std::string current_sub_task_id_;
  std::string current_map_id_;
  std::string base_meta_dir_;
  // Shared by every queued task, so that a queued task holds little more than its path.
  std::shared_ptr<const std::function<void(std::string)>> upload_dir_;
  std::shared_ptr<const std::function<void(std::string)>> clean_tree_;
  std::shared_ptr<watch::WorkPool> upload_pool_;  // made by RosService, kept for ever
  std::shared_ptr<TaskFeeder> feeder_;            // made with the pool, kept for ever
  std::array<DetectionCounter, 9> detection_counters_;
};

}  // namespace robot::water_detect
