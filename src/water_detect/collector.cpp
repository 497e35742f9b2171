/*
 * Turns the task, sub-task and map ids from one topic and the detection results from six others
 * into per-task directory trees of YAML meta files, and hands each finished tree to a worker pool.
 * TaskIdAndMapIdCallback drives the lifecycle: a new task id makes a tree through CreateDir, a
 * change first queues the old tree through StartUpload, and a sub-task change logs and zeroes the
 * nine counters. The six result callbacks file into the paths CreateDir last set, through
 * FileInternvl and FileDirtyRecognition. Every queued task is built from copies by Bind or
 * HandOverLeftovers, so it reads no collector state while the node thread moves on.
 */
#include "water_detect/collector.h"

#include "water_detect/task_path.h"

#include <optional>

#include "kestrune_error_codes/error_codes.h"
#include "robotlib/log/log.h"
#include "utils/paths.h"
#include "utils/uuid_message.h"
#include "water_detect/dirty_meta.h"
#include "water_detect/dirty_meta_yaml.h"
#include "water_detect/leftover_trees.h"
#include "water_detect/meta_file_writer.h"

namespace robot::water_detect {

namespace {

// Indexed by the Camera value, so the order must follow the enum: kCam5 (0) gives "cam5" and
// kFisheye (2) gives "fisheye". These strings are what FindPaths looks up, so a camera is filed
// only if CamList holds its exact key.
constexpr const char* kCameraKeys[] = {"cam5", "front", "fisheye"};

const char* Key(Camera camera) { return kCameraKeys[static_cast<int>(camera)]; }

enum class Dir { kClean, kDirty, kStubborn, kInternvl };

// One directory of a new tree, with its log line.
void MakeResultDir(const std::string& camera, const std::string& path, Dir dir) {
  // The mkdir error is only logged, never returned, so CreateDir goes on with the camera's other
  // directories and the rest of the tree.
  const Error err = utils::MkdirAll(path, 0755);
  switch (dir) {
    case Dir::kClean:
      if (err) return log::Errorf("create %s clean fail: %v", camera, err);
      return log::Infof("create %s clean success", camera);
    case Dir::kDirty:
      if (err) return log::Errorf("create %s dirty fail: %v", camera, err);
      return log::Infof("create %s dirty success", camera);
    case Dir::kStubborn:
      if (err) return log::Errorf("create %s stubborn fail: %v", camera, err);
      return log::Infof("create %s stubborn success", camera);
    case Dir::kInternvl:
      if (err) return log::Errorf("create %s internvl fail: %v", camera, err);
      return log::Infof("create %s internvl success", camera);
  }
}

using Body = std::shared_ptr<const std::function<void(std::string)>>;

// A queued task holds its own copy of the path: the next tree rewrites the
// collector's paths at once.
watch::TaskFunc Bind(const Body& body, std::string path) {
  // Only the shared pointer is copied, so every queued task shares one std::function; the path is
  // moved into the closure and is not touched by later changes to meta_paths_.
  return [body, path = std::move(path)] { (*body)(path); };
}

std::string EncodeOrEmpty(const DirtyMeta& meta) {
  auto data = EncodeDirtyMeta(meta);
  // On an encode failure the caller still calls WriteMetaFile, with this empty body; only the log
  // line records the failure.
  if (!data.ok()) {
    log::Errorf("marshal msg error: %v", data.error());
    return {};
  }
  return std::move(*data);
}

}  // namespace

void DetectionCounter::Increment() {
  std::lock_guard lock(mu_);
  ++count_;
}

void DetectionCounter::Reset() {
  std::lock_guard lock(mu_);
  count_ = 0;
}

// Locked read for any thread; LogSummary uses UnlockedValue instead, on the node thread that makes
// every increment.
int64_t DetectionCounter::Value() const {
  std::lock_guard lock(mu_);
  return count_;
}

Collector::Collector(CollectorOptions options) : options_(std::move(options)) {
  // Fills each unset hook with a default so later calls need no null checks; push alone may stay
  // empty, and HandOver then falls back to the feeder.
  if (!options_.new_uuid) options_.new_uuid = utils::NewRandomUuid;
  if (!options_.ros) options_.ros = [] { return std::make_unique<DefaultCollectorRos>(); };
  if (!options_.upload_dir) options_.upload_dir = [](std::string) {};
  if (!options_.clean_tree) options_.clean_tree = [](std::string) {};
  // The two hooks are copied once into shared, immutable functions, and Bind hands out only these
  // pointers.
  upload_dir_ = std::make_shared<const std::function<void(std::string)>>(options_.upload_dir);
  clean_tree_ = std::make_shared<const std::function<void(std::string)>>(options_.clean_tree);
}

DetectionCounter& Collector::Counter(Camera camera, Kind kind) {
  // Row-major index camera*3 + kind into the nine counters: kFront (1) with kStubborn (2) gives 5,
  // and kFisheye with kStubborn gives 8, the last slot.
  return detection_counters_[static_cast<size_t>(static_cast<int>(camera) * 3 + static_cast<int>(kind))];
}

const DetectionCounter& Collector::Counter(Camera camera, Kind kind) const {
  return detection_counters_[static_cast<size_t>(static_cast<int>(camera) * 3 + static_cast<int>(kind))];
}

MetaPath* Collector::FindPaths(std::string_view camera) {
  // Linear search by exact key. The returned pointer points into meta_paths_ and stays valid until
  // the vector is resized, which only Init does.
  for (auto& [key, paths] : meta_paths_) {
    if (key == camera) return &paths;
  }
  return nullptr;
}

void Collector::Init() {
  log::Infoln("water detect init");
  // Clearing first makes a second Init start over. Duplicates are skipped, so
  // {"front","cam5","front"} gives two entries, front then cam5.
  meta_paths_.clear();
  for (const auto& camera : options_.settings.cam_list) {
    if (!FindPaths(camera)) meta_paths_.emplace_back(camera, MetaPath{});
  }
}

Error Collector::RosService() {
  // A fresh ROS object per call. The pool, the feeder and the leftover hand-over below are made
  // only by the first call that gets this far; later runs reuse them.
  std::unique_ptr<CollectorRos> ros = options_.ros();
  if (Error err = ros->NewContext()) return err;
  if (!upload_pool_) {
    upload_pool_ = watch::WorkPool::New(options_.settings.worker_count, options_.settings.queue_length)->Start();
    feeder_ = TaskFeeder::Start(upload_pool_);
    // Runs before NewNode, so leftover trees are listed before any callback can create this run's
    // first tree.
    HandOverLeftovers();
  }
  if (Error err = ros->NewNode("kestrune_water_detect", "/")) return err;
  // Closes the node on every return from here on, whether a set-up failure or the end of the spin.
  // If NewNode failed, no closer exists and there is no node to close.
  struct NodeCloser {
    CollectorRos& ros;
    ~NodeCloser() { ros.CloseNode(); }
  } closer{*ros};

  using ros2::MessageInfo;
  // Adapts a member function pointer to the subscription callback type; the lambdas capture this
  // and run only while the node spins on this thread.
  auto internvl = [this](void (Collector::*callback)(msg::InternvlDetect, const MessageInfo&, const Error&)) {
    return [this, callback](msg::InternvlDetect m, const MessageInfo& info, const Error& err) {
      (this->*callback)(std::move(m), info, err);
    };
  };
  auto dirty = [this](void (Collector::*callback)(msg::DirtyRecognition, const MessageInfo&, const Error&)) {
    return [this, callback](msg::DirtyRecognition m, const MessageInfo& info, const Error& err) {
      (this->*callback)(std::move(m), info, err);
    };
  };
  // Any failed subscription ends the run with its error; the subscriptions made so far are closed
  // with the node by the closer.
  if (Error err = ros->NewInternvlDetectSubscription("/internvl_result", internvl(&Collector::InternvlDetectResult))) {
    log::Errorf("NewInternvlDetectSubscription error: %v", err);
    return err;
  }
  if (Error err = ros->NewInternvlDetectSubscription("/internvl_result_front",
                                                     internvl(&Collector::InternvlDetectFrontResult))) {
    log::Errorf("NewInternvlDetectFrontSubscription error: %v", err);
    return err;
  }
  if (Error err = ros->NewInternvlDetectSubscription("/internvl_result_fisheye",
                                                     internvl(&Collector::InternvlDetectFisheyeResult))) {
    log::Errorf("NewInternvlDetectFisheyeSubscription error: %v", err);
    return err;
  }
  if (Error err = ros->NewDirtyRecognitionSubscription("/dirty_recognition_fisheye",
                                                       dirty(&Collector::DirtyRecognitionFisheye))) {
    log::Errorf("NewDirtyRecognitionFisheyeSubscription error: %v", err);
    return err;
  }
  if (Error err = ros->NewDirtyRecognitionSubscription("/dirty_recognition", dirty(&Collector::DirtyRecognition))) {
    log::Errorf("NewDirtyRecognitionSubscription error: %v", err);
    return err;
  }
  if (Error err =
          ros->NewDirtyRecognitionSubscription("/dirty_recognition_front", dirty(&Collector::DirtyRecognitionFront))) {
    log::Errorf("NewDirtyRecognitionFrontSubscription error: %v", err);
    return err;
  }
  if (Error err = ros->NewTaskAndMapIdSubscription(
          "/taskid_and_mapid", [this](msg::TaskAndMapId m, const MessageInfo& info, const Error& e) {
            TaskIdAndMapIdCallback(std::move(m), info, e);
          })) {
    log::Errorf("NewTaskAndMapIdSubscription error: %v", err);
    return err;
  }
  log::Println("kestrune_water_detect node spin");
  // A spin error is only logged: RosService reports set-up failures, not how the spin ended.
  if (Error err = ros->Spin()) log::Errorln(err);
  return {};
}

// ---- task tracking ----

void Collector::TaskIdAndMapIdCallback(msg::TaskAndMapId m, const ros2::MessageInfo&, const Error& err) {
  if (err) {
    log::Errorf("taskIdAndMapIdCallback get msg ,callback error: %v", err);
    return;
  }
  // Adopting the first non-empty task id here keeps the check below from seeing a change, so going
  // from no task to a task makes a tree but uploads nothing.
  if (current_task_id_.empty() && !m.task_id.empty()) {
    log::Infof("taskId is null, msg.TaskId: %s", m.task_id);
    current_task_id_ = m.task_id;
    CreateDir(current_task_id_);
  }
  // Sub-task and map ids are adopted silently the first time, so the first sub-task logs no
  // summary.
  if (current_sub_task_id_.empty() && !m.sub_task_id.empty()) current_sub_task_id_ = m.sub_task_id;
  if (current_map_id_.empty() && !m.map_id.empty()) current_map_id_ = m.map_id;
  // Any differing map id, an empty one included, replaces the held one; it reaches only the meta
  // files filed afterwards.
  if (m.map_id != current_map_id_) {
    log::Infof("mapId is not equal, mapId: %s, msg.MapId: %s", current_map_id_, m.map_id);
    current_map_id_ = m.map_id;
  }
  // Trace: held "A", message "B". StartUpload queues A's directories and A's base while
  // meta_paths_ still hold them, then CreateDir("B") rewrites them; in the other order A's tree
  // would never be queued. A message with an empty task id uploads A and clears the paths, and a
  // later "C" then enters through the first branch above.
  if (m.task_id != current_task_id_) {
    log::Infof("taskId is not equal, taskId: %s, msg.TaskId: %s", current_task_id_, m.task_id);
    current_task_id_ = m.task_id;
    StartUpload();
    if (current_task_id_.empty()) {
      ClearPaths();
    } else {
      CreateDir(current_task_id_);
    }
  }
  // Runs after the task update, so a message that changes both logs the summary with the new task
  // id but the old sub-task id; counters are zeroed before the new sub-task id is held.
  if (m.sub_task_id != current_sub_task_id_) {
    log::Infof("subTaskId is not equal, subTaskId: %s, msg.SubTaskId: %s", current_sub_task_id_, m.sub_task_id);
    LogSummary();
    ResetCounters();
    current_sub_task_id_ = m.sub_task_id;
  }
}

void Collector::CreateDir(const std::string& task_id) {
  // Each call draws a new UUID, so the same task id met twice gets two separate trees under Dirty;
  // a UUID failure ends the process through Fatalf.
  auto uuid = options_.new_uuid();
  if (!uuid.ok()) log::Fatalf("new uuid error: %v", uuid.error());
  base_meta_dir_ = options_.settings.dirty + "/" + hardware_info::UuidString(*uuid);
  // Example: Dirty "/data/Dirty" and task "T" give /data/Dirty/<uuid>/T/front/clean and its three
  // siblings per camera; TaskIdPathElement keeps the task id to one path element.
  const std::string task_dir = base_meta_dir_ + "/" + TaskIdPathElement(task_id) + "/";
  // All paths are assigned before any directory is made, so meta_paths_ names the new tree even
  // where a mkdir fails.
  for (auto& [camera, paths] : meta_paths_) {
    const std::string camera_dir = task_dir + camera;
    paths = MetaPath{camera_dir + "/clean", camera_dir + "/dirty", camera_dir + "/stubborn", camera_dir + "/internvl"};
  }
  for (const auto& [camera, paths] : meta_paths_) {
    MakeResultDir(camera, paths.CleanPath, Dir::kClean);
    MakeResultDir(camera, paths.DirtyPath, Dir::kDirty);
    MakeResultDir(camera, paths.StubbornPath, Dir::kStubborn);
    MakeResultDir(camera, paths.InternvlPath, Dir::kInternvl);
  }
}

void Collector::StartUpload() {
  for (const auto& [camera, paths] : meta_paths_) {
    // Per camera the order is clean, dirty, internvl, stubborn; the tree's base is handed over
    // last, after every directory task of the tree.
    for (const std::string* dir : {&paths.CleanPath, &paths.DirtyPath, &paths.InternvlPath, &paths.StubbornPath}) {
      HandOver(Bind(upload_dir_, *dir));
    }
  }
  // base_meta_dir_ is copied into the task now, because the next CreateDir overwrites it.
  HandOver(Bind(clean_tree_, base_meta_dir_));
}

void Collector::HandOver(watch::TaskFunc task) {
  // An injected push takes precedence. Otherwise the feeder queue is used, and it exists only once
  // RosService has made the pool.
  if (options_.push) {
    options_.push(std::move(task));
  } else {
    feeder_->Push(std::move(task));
  }
}

void Collector::HandOverLeftovers() {
  // Listed here, before the node spins: every tree made from now on is this
  // run's own and must not be uploaded while it is being filed into.
  auto roots = ListTreeRoots(options_.settings.dirty);
  // A listing failure only skips the leftovers; the run goes on without them.
  if (!roots.ok()) {
    log::Errorf("list leftover trees error: %v", roots.error());
    return;
  }
  if (roots.value().empty()) return;
  // The walk runs on a pool worker, which must never push into its own pool:
  // what it finds goes through the feeder like any hand-over.
  std::function<void(watch::TaskFunc)> hand = options_.push;
  // The fallback captures the feeder's shared pointer, not this, so the worker's task needs
  // nothing from the collector.
  if (!hand) hand = [feeder = feeder_](watch::TaskFunc task) { feeder->Push(std::move(task)); };
  // Everything the walk needs is copied into the closure, which runs on a pool worker, away from
  // the node thread.
  HandOver([dirty = options_.settings.dirty, roots = std::move(roots.value()), hand = std::move(hand),
            upload = upload_dir_, clean = clean_tree_] {
    const std::vector<LeftoverTree> trees = FindLeftovers(dirty, roots);
    size_t dirs = 0;
    // Result directories are totalled over all trees only for the log line; nothing is logged when
    // there are none.
    for (const auto& tree : trees) dirs += tree.result_dirs.size();
    if (dirs > 0) log::Infof("%d result directories left by an earlier run in %s", dirs, dirty);
    for (const auto& tree : trees) {
      // Every result directory of every tree is handed over before any tree root, so cleanup tasks
      // are queued after all uploads.
      for (const auto& dir : tree.result_dirs) hand(Bind(upload, dir));
    }
    for (const auto& tree : trees) hand(Bind(clean, tree.root));
  });
}

void Collector::ClearPaths() {
  // base_meta_dir_ is left as it is; the result paths stay empty until the next CreateDir.
  for (auto& [camera, paths] : meta_paths_) paths = MetaPath{};
}

void Collector::LogSummary() {
  // UnlockedValue is enough here: this runs on the node thread, the only thread that increments or
  // resets.
  auto n = [this](Camera camera, Kind kind) { return Counter(camera, kind).UnlockedValue(); };
  log::Errorf(
      "ErrorCode: %d, [DirtyDetect] subtaskId: %s, taskId: %s, [cam5]: dirtyNum: %d, internvlNum: %d, stubbornNum: "
      "%d, [front]: dirtyNum: %d, internvlNum: %d, stubbornNum: %d, [fisheye]: dirtyNum: %d, internvlNum: %d, "
      "stubbornNum: %d",
      kestrune_error_codes::kDirtyDetectSummary, current_sub_task_id_, current_task_id_, n(Camera::kCam5, Kind::kDirty),
      n(Camera::kCam5, Kind::kInternvl), n(Camera::kCam5, Kind::kStubborn), n(Camera::kFront, Kind::kDirty),
      n(Camera::kFront, Kind::kInternvl), n(Camera::kFront, Kind::kStubborn), n(Camera::kFisheye, Kind::kDirty),
      n(Camera::kFisheye, Kind::kInternvl), n(Camera::kFisheye, Kind::kStubborn));
}

void Collector::ResetCounters() {
  for (auto& counter : detection_counters_) counter.Reset();
}

// ---- result filing ----

void Collector::FileInternvl(Camera camera, msg::InternvlDetect m,
                             const std::function<void(const Error&)>& write_failed) {
  // Counted before the camera lookup and the write, so a result that is not filed still counts.
  Counter(camera, Kind::kInternvl).Increment();
  // Copied before m is moved into the meta record below.
  const std::string picture_path = m.picture_path;
  // Records the sub-task and map ids held at this moment; the DirtyRecognition half stays empty.
  const std::string data = EncodeOrEmpty(DirtyMeta{std::nullopt, std::move(m), current_sub_task_id_, current_map_id_});
  const MetaPath* paths = FindPaths(Key(camera));
  // A camera missing from CamList has no entry, so its result is counted, logged and dropped.
  if (!paths) {
    log::Errorf("no result directories for camera %s", Key(camera));
    return;
  }
  if (Error err = WriteMetaFile(paths->InternvlPath, picture_path, data)) write_failed(err);
}

void Collector::FileDirtyRecognition(Camera camera, msg::DirtyRecognition m,
                                     const std::function<void(const Error&)>& write_failed) {
  // Both are copied because m is moved into the record before the result string is checked.
  const std::string picture_path = m.picture_path;
  const std::string result = m.result;
  const std::string data = EncodeOrEmpty(DirtyMeta{std::move(m), std::nullopt, current_sub_task_id_, current_map_id_});
  // A member pointer to one of MetaPath's directories, applied after the lookup below.
  std::string MetaPath::*dir;
  // clean is filed but not counted; dirty and stubborn count even if the write then fails.
  if (result == "clean") {
    dir = &MetaPath::CleanPath;
  } else if (result == "dirty") {
    Counter(camera, Kind::kDirty).Increment();
    dir = &MetaPath::DirtyPath;
  } else if (result == "stubborn") {
    Counter(camera, Kind::kStubborn).Increment();
    dir = &MetaPath::StubbornPath;
  } else {
    // Any other result, the empty string included, is logged and dropped uncounted, after it was
    // already encoded.
    log::Println("unknown result:", result);
    return;
  }
  const MetaPath* paths = FindPaths(Key(camera));
  if (!paths) {
    log::Errorf("no result directories for camera %s", Key(camera));
    return;
  }
  if (Error err = WriteMetaFile(paths->*dir, picture_path, data)) write_failed(err);
}

void Collector::InternvlDetectResult(msg::InternvlDetect m, const ros2::MessageInfo&, const Error& err) {
  // A transport error is logged and the message ignored; nothing is counted or filed.
  if (err) return log::Errorf("internvlDetectResrult get msg ,callback error: %v", err);
  FileInternvl(Camera::kCam5, std::move(m), [](const Error& e) { log::Errorf("write meta file error: %v", e); });
}

void Collector::InternvlDetectFrontResult(msg::InternvlDetect m, const ros2::MessageInfo&, const Error& err) {
  if (err) return log::Errorf("internvlDetectFrontResrult get msg ,callback error: %v", err);
  FileInternvl(Camera::kFront, std::move(m), [](const Error& e) { log::Errorf("write meta file error: %v", e); });
}

void Collector::InternvlDetectFisheyeResult(msg::InternvlDetect m, const ros2::MessageInfo&, const Error& err) {
  if (err) return log::Errorf("internvlDetectFisheyeResrult get msg ,callback error: %v", err);
  FileInternvl(Camera::kFisheye, std::move(m), [](const Error& e) { log::Errorf("write meta file error: %v", e); });
}

void Collector::DirtyRecognition(msg::DirtyRecognition m, const ros2::MessageInfo&, const Error& err) {
  if (err) return log::Errorf("dirtyRecognitionCallback get msg ,callback error: %v", err);
  // Results from "/dirty_recognition" are counted and filed under the "cam5" CamList key.
  FileDirtyRecognition(Camera::kCam5, std::move(m), [](const Error& e) { log::Errorln("WriteMetaFile error:", e); });
}

void Collector::DirtyRecognitionFront(msg::DirtyRecognition m, const ros2::MessageInfo&, const Error& err) {
  if (err) return log::Errorf("dirtyRecognitionFrontCallback get msg ,callback error: %v", err);
  FileDirtyRecognition(Camera::kFront, std::move(m),
                       [](const Error& e) { log::Errorf("write meta file error: %v", e); });
}

void Collector::DirtyRecognitionFisheye(msg::DirtyRecognition m, const ros2::MessageInfo&, const Error& err) {
  if (err) return log::Errorf("dirtyRecognitionFisheyeCallback get msg ,callback error: %v", err);
  // Results from "/dirty_recognition_fisheye" go under the "fisheye" CamList key.
  FileDirtyRecognition(Camera::kFisheye, std::move(m), [](const Error& e) { log::Errorln("WriteMetaFile error:", e); });
}

}  // namespace robot::water_detect
