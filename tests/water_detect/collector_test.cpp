// The collector without DDS: set-up against a fake ROS side, task tracking
// and result filing through direct callback calls, on a real file system.
#include "water_detect/collector.h"
#include "water_detect/task_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "s3/sigv4.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/paths.h"
#include "water_detect/golden_cases.h"
#include "water_detect/golden_dir.h"
#include "water_detect/result_upload.h"

namespace robot::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using water_detect::Camera;
using water_detect::Collector;
using water_detect::CollectorOptions;
using water_detect::CollectorRos;
using water_detect::Kind;
using water_detect::MetaPath;

// Drives the water-detect Collector by calling its callbacks directly, with injected options in
// place of UUID generation, task pushing, uploading and tree cleaning, so each test can see which
// trees are made, which results are filed and what is handed over. The fixture's push only records
// tasks, and Run() executes them later, so a hand-over can be checked after the collector has
// already moved on to a new task. The CollectorSetUp tests inject a FakeRos driven by a RosScript
// instead; it records each ROS call in order, fails a chosen step and feeds messages to the stored
// callbacks while Spin runs. Tests that use the real pool run RosService on a detached thread and
// wait with a timeout, so a hang fails the test instead of blocking it. The order of kCameras
// matters throughout: meta_paths() keeps it, feeds and Camera values are indexed by it, and
// hand-over lists follow it.
const std::vector<std::string> kCameras = {"cam5", "front", "fisheye"};

// The n-th test UUID: 00000000-0000-4000-8000-0000000000nn.
hardware_info::Uuid TestUuid(int n) {
  // Value-initialised to all zeros, then given the standard version 4 nibble (byte 6) and RFC 4122
  // variant bits (byte 8), so the result is a well-formed random-style UUID. Only the last byte
  // varies, so n wraps past 255; the tests use at most 99.
  std::array<uint8_t, 16> b{};
  b[6] = 0x40;
  b[8] = 0x80;
  b[15] = static_cast<uint8_t>(n);
  return b;
}
std::string U(int n) { return hardware_info::UuidString(TestUuid(n)); }

// Uses the error_code overload, so a missing or unreadable directory yields an empty list instead
// of throwing. Sorting makes the comparisons independent of the file system's listing order.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A collector on a temporary Dirty with numbered UUIDs and a push that only
// records; Run() runs what was pushed, later, as a pool would.
class CollectorFixture : public ::testing::Test {
 protected:
  // An empty dirty means the fixture's own temporary directory. new_uuid pre-increments uuids_, so
  // the first tree is always U(1) and U(uuids_) names the latest one. The log is cleared after
  // Init, so tests never see the init line.
  std::unique_ptr<Collector> Make(std::vector<std::string> cameras = kCameras, std::string dirty = "") {
    CollectorOptions o;
    o.settings.cam_list = std::move(cameras);
    o.settings.dirty = dirty.empty() ? dir_.path() : dirty;
    o.new_uuid = [this]() -> Result<hardware_info::Uuid> { return TestUuid(++uuids_); };
    o.push = [this](watch::TaskFunc task) { pushed_.push_back(std::move(task)); };
    o.upload_dir = [this](std::string d) { ran_.push_back("upload " + d); };
    o.clean_tree = [this](std::string d) { ran_.push_back("clean " + d); };
    auto c = std::make_unique<Collector>(std::move(o));
    c->Init();
    log_.Clear();
    return c;
  }
  // The first message field is left default. The empty third argument is the receive error, so
  // this always takes the success path; ReceiveErrorChangesNothing passes a real one instead.
  static void Task(Collector& c, std::string task, std::string map, std::string sub) {
    c.TaskIdAndMapIdCallback(msg::TaskAndMapId{{}, std::move(task), std::move(map), std::move(sub)}, {}, {});
  }
  // Runs every pushed task in push order but does not clear pushed_, so a second call would run
  // them again. Only the upload and clean calls the tasks make are returned.
  std::vector<std::string> Run() {
    ran_.clear();
    for (auto& t : pushed_) t();
    return ran_;
  }
  // The 13 hand-over tasks of a tree, in order.
  std::vector<std::string> HandOver(const std::string& base, const std::string& task_dir) const {
    std::vector<std::string> want;
    for (const auto& cam : kCameras) {
      for (const char* kind : {"clean", "dirty", "internvl", "stubborn"}) {
        want.push_back("upload " + base + "/" + task_dir + "/" + cam + "/" + kind);
      }
    }
    want.push_back("clean " + base);
    return want;
  }
  std::vector<std::string> Lines(Level level) const { return log_.Messages(level); }

  TempDir dir_;
  LogCapture log_;
  // Counts UUIDs handed out and is never reset, so it keeps rising across the cases of a single
  // test.
  int uuids_ = 0;
  // Tasks the collector pushed, kept unrun until Run().
  std::vector<watch::TaskFunc> pushed_;
  // The upload and clean calls made by the tasks that have run, as "upload <dir>" and "clean
  // <dir>".
  std::vector<std::string> ran_;
};

// ---- Init ----

TEST_F(CollectorFixture, InitKeepsFirstOccurrenceOrder) {
  // A local capture is needed because Make clears log_ after Init; this one was created before
  // Make, so it still holds the init line.
  LogCapture log;
  // The second cam5 is dropped and "extra" is kept, so four keys remain, each with an empty
  // MetaPath until a task arrives.
  auto c = Make({"cam5", "front", "fisheye", "cam5", "extra"});
  std::vector<std::string> keys;
  for (const auto& [key, paths] : c->meta_paths()) {
    keys.push_back(key);
    EXPECT_EQ(paths, MetaPath{});
  }
  EXPECT_THAT(keys, ElementsAre("cam5", "front", "fisheye", "extra"));
  EXPECT_THAT(log.Messages(Level::kInfo), ElementsAre("water detect init"));
}

// ---- task tracking ----

TEST_F(CollectorFixture, FirstTaskMakesItsTree) {
  auto c = Make();
  Task(*c, "T1", "M1", "S1");
  // With no current task, the first one logs "is null". Then one success line is logged per camera
  // and kind, in creation order.
  std::vector<std::string> want = {"taskId is null, msg.TaskId: T1"};
  for (const auto& cam : kCameras) {
    for (const char* kind : {"clean", "dirty", "stubborn", "internvl"}) {
      want.push_back("create " + cam + " " + kind + " success");
    }
  }
  EXPECT_EQ(log_.Messages(), want);
  const std::string base = dir_.path() + "/" + U(1);
  EXPECT_EQ(c->base_meta_dir(), base);
  for (const auto& [cam, paths] : c->meta_paths()) {
    EXPECT_EQ(paths, (MetaPath{base + "/T1/" + cam + "/clean", base + "/T1/" + cam + "/dirty",
                               base + "/T1/" + cam + "/stubborn", base + "/T1/" + cam + "/internvl"}));
    // Entries sorts its names, which is why internvl comes before stubborn here, unlike in the
    // creation log.
    EXPECT_THAT(Entries(base + "/T1/" + cam), ElementsAre("clean", "dirty", "internvl", "stubborn"));
  }
  EXPECT_EQ(c->current_task_id(), "T1");
  EXPECT_EQ(c->current_map_id(), "M1");
  EXPECT_EQ(c->current_sub_task_id(), "S1");

  // Repeating identical ids is a no-op: nothing is logged, nothing is pushed and no new UUID is
  // drawn.
  log_.Clear();
  Task(*c, "T1", "M1", "S1");
  EXPECT_TRUE(log_.Messages().empty());
  EXPECT_TRUE(pushed_.empty());
  EXPECT_EQ(uuids_, 1);
}

TEST_F(CollectorFixture, TaskChangeHandsTheOldTreeOver) {
  auto c = Make();
  Task(*c, "T1", "M1", "S1");
  // Files one result into the T1 tree, so the tree has content and cam5 has a dirty count of one.
  c->DirtyRecognition(golden::FiledDirty("cam5", "dirty"), {}, {});
  log_.Clear();
  // Only the task id changes; the sub-task stays S1, so no summary is logged.
  Task(*c, "T2", "M1", "S1");
  const auto info = Lines(Level::kInfo);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info[0], "taskId is not equal, taskId: T1, msg.TaskId: T2");
  EXPECT_TRUE(Lines(Level::kError).empty());  // no summary
  // Twelve uploads of T1's kind directories plus one clean of its base.
  ASSERT_EQ(pushed_.size(), 13u);
  // The tasks run after the node moved on to T2: they still name T1's tree.
  EXPECT_EQ(Run(), HandOver(dir_.path() + "/" + U(1), "T1"));
  EXPECT_EQ(c->base_meta_dir(), dir_.path() + "/" + U(2));
  // The new tree is made at once under U(2) and holds only T2.
  EXPECT_THAT(Entries(dir_.path() + "/" + U(2)), ElementsAre("T2"));
  // A task change keeps the counts; only a sub-task change resets them.
  EXPECT_EQ(c->Count(Camera::kCam5, Kind::kDirty), 1);  // carried over
}

TEST_F(CollectorFixture, SubTaskChangeLogsTheSummaryAndResets) {
  auto c = Make();
  // Expected counts: cam5 dirty 1, front stubborn 2, fisheye internvl 1. The fisheye clean result
  // appears in no summary field.
  Task(*c, "T2", "M1", "S1");
  c->DirtyRecognition(golden::FiledDirty("cam5", "dirty"), {}, {});
  c->DirtyRecognitionFront(golden::FiledDirty("front", "stubborn"), {}, {});
  c->DirtyRecognitionFront(golden::FiledDirty("front", "stubborn"), {}, {});
  c->InternvlDetectFisheyeResult(golden::FiledInternvl("fisheye"), {}, {});
  c->DirtyRecognitionFisheye(golden::FiledDirty("fisheye", "clean"), {}, {});
  log_.Clear();
  // Task and sub-task change in one message: the summary names the ending
  // sub-task and the new task.
  Task(*c, "T3", "M1", "S2");
  EXPECT_THAT(Lines(Level::kInfo), ::testing::Contains("subTaskId is not equal, subTaskId: S1, msg.SubTaskId: S2"));
  // The summary pairs the ending sub-task S1 with the new task T3, so the task id has been updated
  // before the summary is logged.
  EXPECT_THAT(Lines(Level::kError),
              ElementsAre("ErrorCode: 102700001, [DirtyDetect] subtaskId: S1, taskId: T3, [cam5]: dirtyNum: 1, "
                          "internvlNum: 0, stubbornNum: 0, [front]: dirtyNum: 0, internvlNum: 0, stubbornNum: 2, "
                          "[fisheye]: dirtyNum: 0, internvlNum: 1, stubbornNum: 0"));
  // Every camera and kind is back to zero after the summary.
  for (Camera cam : {Camera::kCam5, Camera::kFront, Camera::kFisheye}) {
    for (Kind kind : {Kind::kDirty, Kind::kInternvl, Kind::kStubborn}) EXPECT_EQ(c->Count(cam, kind), 0);
  }
  EXPECT_EQ(c->current_sub_task_id(), "S2");
}

TEST_F(CollectorFixture, EmptyIdsAreAdoptedWithTheirLines) {
  auto c = Make();
  Task(*c, "T", "M1", "S1");
  const std::string base = c->base_meta_dir();
  log_.Clear();
  // An empty task id still counts as a change: the meta paths are cleared, but base_meta_dir keeps
  // the old tree until the next task, and that tree's hand-over is pushed.
  Task(*c, "", "M1", "S1");
  EXPECT_THAT(Lines(Level::kInfo), ElementsAre("taskId is not equal, taskId: T, msg.TaskId: "));
  for (const auto& [cam, paths] : c->meta_paths()) EXPECT_EQ(paths, MetaPath{});
  EXPECT_EQ(c->base_meta_dir(), base);
  EXPECT_EQ(Run(), HandOver(base, "T"));
  log_.Clear();
  // After an empty id, the next task is treated as a first task ("is null"), not as a change.
  Task(*c, "T4", "M1", "S1");
  EXPECT_EQ(Lines(Level::kInfo).at(0), "taskId is null, msg.TaskId: T4");

  // Sub-task: the empty id gets the line, the summary and the reset; the
  // next one is adopted silently.
  c->InternvlDetectResult(golden::FiledInternvl("cam5"), {}, {});
  log_.Clear();
  Task(*c, "T4", "M1", "");
  EXPECT_THAT(Lines(Level::kInfo), ElementsAre("subTaskId is not equal, subTaskId: S1, msg.SubTaskId: "));
  ASSERT_EQ(Lines(Level::kError).size(), 1u);
  EXPECT_THAT(Lines(Level::kError)[0], HasSubstr("subtaskId: S1, taskId: T4, [cam5]: dirtyNum: 0, internvlNum: 1,"));
  EXPECT_EQ(c->Count(Camera::kCam5, Kind::kInternvl), 0);
  log_.Clear();
  // Coming from an empty sub-task id, S5 is adopted with no line and no summary.
  Task(*c, "T4", "M1", "S5");
  EXPECT_TRUE(log_.Messages().empty());
  EXPECT_EQ(c->current_sub_task_id(), "S5");

  // Map: the same, without a summary.
  Task(*c, "T4", "", "S5");
  EXPECT_THAT(log_.Messages(), ElementsAre("mapId is not equal, mapId: M1, msg.MapId: "));
  log_.Clear();
  Task(*c, "T4", "M2", "S5");
  EXPECT_TRUE(log_.Messages().empty());
  EXPECT_EQ(c->current_map_id(), "M2");
}

TEST_F(CollectorFixture, ReceiveErrorChangesNothing) {
  auto c = Make();
  // A non-empty receive error is logged, and the message is ignored entirely: ids stay empty and
  // no UUID is drawn.
  c->TaskIdAndMapIdCallback(msg::TaskAndMapId{{}, "T1", "M1", "S1"}, {}, Error("bad sample"));
  EXPECT_THAT(Lines(Level::kError), ElementsAre("taskIdAndMapIdCallback get msg ,callback error: bad sample"));
  EXPECT_EQ(c->current_task_id(), "");
  EXPECT_EQ(uuids_, 0);
}

// Under a regular file no directory can be made (mode bits would not stop
// root); the paths are set and handed over all the same.
TEST_F(CollectorFixture, UnmakeableTreeStillHandedOver) {
  // Dirty is a regular file, so every mkdir under it fails with ENOTDIR.
  const std::string file = dir_.Write("file", "x");
  auto c = Make(kCameras, file);
  Task(*c, "T1", "M1", "S1");
  const auto errors = Lines(Level::kError);
  // Three cameras times four kinds. Index i maps to kCameras[i / 4] and kinds[i % 4]; for example,
  // i = 5 gives "create front dirty fail".
  ASSERT_EQ(errors.size(), 12u);
  const char* kinds[] = {"clean", "dirty", "stubborn", "internvl"};
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_THAT(errors[i], ::testing::StartsWith("create " + kCameras[i / 4] + " " + kinds[i % 4] + " fail: mkdir "));
    EXPECT_THAT(errors[i], HasSubstr("not a directory"));
  }
  Task(*c, "T2", "M1", "S1");
  // The base under the file was never made, but T1's hand-over still names it and pushes the full
  // 13 tasks.
  EXPECT_EQ(Run(), HandOver(file + "/" + U(1), "T1"));
}

// Every task id gets its tree inside Dirty: nothing leaves it, non-ASCII text
// stays as it is, and an element that would pass the 255-byte name limit is
// cut, marked and made unique. The key carries the id read back from the
// element (after its last "/"), or a cut element itself.
TEST_F(CollectorFixture, TaskIdIsOnePathElement) {
  // Each appended literal is three bytes, so cjk29 is 87 bytes and cjk200 is 600 bytes. percents
  // is 300 × "%25", which is 900 bytes: the encoded form of 300 "%" characters.
  std::string cjk29, cjk200;
  for (int i = 0; i < 29; ++i) cjk29 += "\xe6\xb8\x85";
  for (int i = 0; i < 200; ++i) cjk200 += "\xe6\xb4\x81";
  std::string percents;
  for (int i = 0; i < 300; ++i) percents += "%25";
  // 200 bytes would split a character or a %XX: both are cut at 198.
  auto cut = [](const std::string& id, const std::string& encoded) {
    // A cut element is the first 198 encoded bytes, "~", and 16 hex characters of the raw id's
    // SHA-256: 198 + 1 + 16 = 215 bytes, under the 255 limit. 198 is 66 whole three-byte units in
    // both long cases.
    return encoded.substr(0, 198) + "~" + s3::Sha256Hex(id).substr(0, 16);
  };
  const std::string cut_percents = cut(std::string(300, '%'), percents);
  const std::string cut_cjk200 = cut(cjk200, cjk200);
  const struct {
    std::string id;
    std::string element;
    std::string in_key = {};  // what the object key carries; "": the id
  } cases[] = {
      {"../x", "..%2Fx", "x"},
      {"a/b", "a%2Fb", "b"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a b", "a%20b"},
      {"%", "%25"},
      {"task-1", "task-1"},
      {std::string("a\0b\xff", 4), "a%00b%FF"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"../../x", "..%2F..%2Fx", "x"},
      {"a~b", "a%7Eb"},
      {cjk29, cjk29},
      {std::string(300, '%'), cut_percents, cut_percents},
      {cjk200, cut_cjk200, cut_cjk200},
  };
  // Its string forms the suffix of the archive object name checked below.
  const hardware_info::Uuid archive = TestUuid(99);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(water_detect::TaskIdPathElement(c.id), c.element);
    // A fresh Dirty per case, so listing it shows exactly one tree. uuids_ keeps rising across
    // cases, hence U(uuids_).
    TempDir dirty;
    auto collector = Make(kCameras, dirty.path());
    Task(*collector, c.id, "M", "S");
    EXPECT_EQ(log_.Messages().at(0), "taskId is null, msg.TaskId: " + c.id);
    EXPECT_TRUE(Lines(Level::kError).empty()) << ::testing::PrintToString(Lines(Level::kError));
    EXPECT_EQ(collector->current_task_id(), c.id);
    EXPECT_THAT(Entries(collector->base_meta_dir()), ElementsAre(c.element));
    // Nothing outside Dirty: it holds exactly the one tree.
    EXPECT_THAT(Entries(dirty.path()), ElementsAre(U(uuids_)));
    EXPECT_THAT(Entries(collector->base_meta_dir() + "/" + c.element), ElementsAreArray({"cam5", "fisheye", "front"}));
    // canonical resolves "..", "." and symlinks, so the prefix check catches any escape from
    // Dirty. A path that does not exist sets ec and returns an empty path, which fails the
    // rfind(inside, 0) == 0 test.
    const std::string inside = std::filesystem::canonical(dirty.path()).string() + "/";
    for (const auto& [cam, paths] : collector->meta_paths()) {
      for (const std::string* dir : {&paths.CleanPath, &paths.DirtyPath, &paths.StubbornPath, &paths.InternvlPath}) {
        std::error_code ec;
        EXPECT_EQ(std::filesystem::canonical(*dir, ec).string().rfind(inside, 0), 0u) << *dir << ": " << ec.message();
      }
    }
    // meta_paths()[0] is cam5, the first entry of kCameras, which is why the key ends in "cam5_".
    const auto made = water_detect::MakeArchiveRecord(collector->meta_paths()[0].second.DirtyPath, archive,
                                                      std::chrono::system_clock::now(), TestUuid(1), "robot", "b");
    EXPECT_THAT(made.key, ::testing::MatchesRegex("dirtyData/dirty/[0-9]{4}-[0-9]{2}-[0-9]{2}/.*"));
    // The literal only supplies the length of the fixed "dirtyData/dirty/<date>/" prefix, 27
    // bytes; its shape is checked by the regex above.
    EXPECT_EQ(made.key.substr(std::string("dirtyData/dirty/2006-01-02/").size()),
              (c.in_key.empty() ? c.id : c.in_key) + "/cam5_" + hardware_info::UuidString(archive));
  }
}

TEST_F(CollectorFixture, HandOverCountFollowsCamList) {
  // An empty cam list hands over only the clean of the base. The duplicated list keeps 4 cameras:
  // 4 × 4 uploads + 1 clean = 17.
  for (const auto& [cameras, count] : std::vector<std::pair<std::vector<std::string>, size_t>>{
           {{}, 1u}, {{"cam5", "front", "fisheye", "cam5", "extra"}, 17u}}) {
    SCOPED_TRACE(count);
    // The fixture is shared across iterations, so the earlier iteration's tasks must be dropped
    // first.
    pushed_.clear();
    auto c = Make(cameras);
    Task(*c, "T1", "M", "S");
    Task(*c, "T2", "M", "S");
    const auto ran = Run();
    ASSERT_EQ(ran.size(), count);
    // T2 drew the newest UUID, so the tree handed over is the one before it.
    EXPECT_EQ(ran.back(), "clean " + dir_.path() + "/" + U(uuids_ - 1));
  }
}

// ---- result filing ----

TEST_F(CollectorFixture, EachResultIsFiledAsItsGolden) {
  auto c = Make();
  Task(*c, "T1", "M1", "S1");
  log_.Clear();
  struct Feed {
    std::function<void(Collector&, msg::InternvlDetect)> internvl;
    std::function<void(Collector&, msg::DirtyRecognition)> dirty;
  };
  // Indexed in kCameras order: cam5 uses the unsuffixed callbacks, then front, then fisheye.
  const Feed feeds[] = {
      {[](Collector& c, msg::InternvlDetect m) { c.InternvlDetectResult(std::move(m), {}, {}); },
       [](Collector& c, msg::DirtyRecognition m) { c.DirtyRecognition(std::move(m), {}, {}); }},
      {[](Collector& c, msg::InternvlDetect m) { c.InternvlDetectFrontResult(std::move(m), {}, {}); },
       [](Collector& c, msg::DirtyRecognition m) { c.DirtyRecognitionFront(std::move(m), {}, {}); }},
      {[](Collector& c, msg::InternvlDetect m) { c.InternvlDetectFisheyeResult(std::move(m), {}, {}); },
       [](Collector& c, msg::DirtyRecognition m) { c.DirtyRecognitionFisheye(std::move(m), {}, {}); }},
  };
  for (size_t i = 0; i < kCameras.size(); ++i) {
    const std::string& cam = kCameras[i];
    SCOPED_TRACE(cam);
    feeds[i].internvl(*c, golden::FiledInternvl(cam));
    for (const char* kind : {"clean", "dirty", "stubborn"}) feeds[i].dirty(*c, golden::FiledDirty(cam, kind));
    // meta_paths() keeps kCameras order, so index i is the same camera as kCameras[i].
    const MetaPath& paths = c->meta_paths()[i].second;
    auto golden_of = [&](const char* kind) { return ReadAll(GoldenPath(golden::FiledName(kind, cam) + ".yaml")); };
    // The first file of each kind is numbered 1 within its directory.
    EXPECT_EQ(ReadAll(paths.InternvlPath + "/iv_1.yaml"), golden_of("internvl"));
    EXPECT_EQ(ReadAll(paths.CleanPath + "/clean_1.yaml"), golden_of("clean"));
    EXPECT_EQ(ReadAll(paths.DirtyPath + "/dirty_1.yaml"), golden_of("dirty"));
    EXPECT_EQ(ReadAll(paths.StubbornPath + "/stubborn_1.yaml"), golden_of("stubborn"));
    // Relies on the Camera enumerators following kCameras order.
    const auto camera = static_cast<Camera>(i);
    EXPECT_EQ(c->Count(camera, Kind::kInternvl), 1);
    EXPECT_EQ(c->Count(camera, Kind::kDirty), 1);
    EXPECT_EQ(c->Count(camera, Kind::kStubborn), 1);
  }
  // Successful filing logs nothing.
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(CollectorFixture, UnknownResultWordsAreDropped) {
  auto c = Make();
  Task(*c, "T1", "M1", "S1");
  log_.Clear();
  // Matching is exact and case-sensitive: a capital letter or a trailing space is enough to reject
  // the word.
  for (const char* word : {"Dirty", "clean "}) {
    auto m = golden::FiledDirty("cam5", "dirty");
    m.result = word;
    c->DirtyRecognition(m, {}, {});
  }
  // Rejections are logged at info level; nothing is filed and nothing is counted.
  EXPECT_THAT(Lines(Level::kInfo), ElementsAre("unknown result: Dirty", "unknown result: clean "));
  for (const auto& [cam, paths] : c->meta_paths()) {
    for (const auto* dir : {&paths.CleanPath, &paths.DirtyPath, &paths.StubbornPath}) {
      EXPECT_TRUE(Entries(*dir).empty());
    }
  }
  EXPECT_EQ(c->Count(Camera::kCam5, Kind::kDirty), 0);
  EXPECT_EQ(c->Count(Camera::kCam5, Kind::kStubborn), 0);
}

TEST_F(CollectorFixture, ResultsBeforeAnyTaskAreCountedNotFiled) {
  auto c = Make();
  // With no task, there is no base directory. Each call logs an error in call order, yet its count
  // still rises.
  c->DirtyRecognition(golden::FiledDirty("cam5", "dirty"), {}, {});
  c->DirtyRecognitionFront(golden::FiledDirty("front", "dirty"), {}, {});
  c->DirtyRecognitionFisheye(golden::FiledDirty("fisheye", "stubborn"), {}, {});
  c->InternvlDetectResult(golden::FiledInternvl("cam5"), {}, {});
  c->InternvlDetectFrontResult(golden::FiledInternvl("front"), {}, {});
  c->InternvlDetectFisheyeResult(golden::FiledInternvl("fisheye"), {}, {});
  EXPECT_THAT(Lines(Level::kError),
              ElementsAre("WriteMetaFile error: baseDir is empty", "write meta file error: baseDir is empty",
                          "WriteMetaFile error: baseDir is empty", "write meta file error: baseDir is empty",
                          "write meta file error: baseDir is empty", "write meta file error: baseDir is empty"));
  EXPECT_EQ(c->Count(Camera::kCam5, Kind::kDirty), 1);
  EXPECT_EQ(c->Count(Camera::kFront, Kind::kDirty), 1);
  EXPECT_EQ(c->Count(Camera::kFisheye, Kind::kStubborn), 1);
  for (Camera cam : {Camera::kCam5, Camera::kFront, Camera::kFisheye}) EXPECT_EQ(c->Count(cam, Kind::kInternvl), 1);
  // Nothing is created in Dirty without a task.
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

TEST_F(CollectorFixture, CameraMissingFromCamListIsCountedAndDropped) {
  // Fisheye is left out, so it gets no MetaPath and no directories.
  auto c = Make({"cam5", "front"});
  Task(*c, "T1", "M1", "S1");
  log_.Clear();
  c->DirtyRecognitionFisheye(golden::FiledDirty("fisheye", "dirty"), {}, {});
  c->InternvlDetectFisheyeResult(golden::FiledInternvl("fisheye"), {}, {});
  // One error per callback. The counts still rise even though nothing is filed.
  EXPECT_THAT(Lines(Level::kError),
              ElementsAre("no result directories for camera fisheye", "no result directories for camera fisheye"));
  EXPECT_EQ(c->Count(Camera::kFisheye, Kind::kDirty), 1);
  EXPECT_EQ(c->Count(Camera::kFisheye, Kind::kInternvl), 1);
  EXPECT_THAT(Entries(c->base_meta_dir() + "/T1"), ElementsAre("cam5", "front"));
}

TEST_F(CollectorFixture, RemovedResultDirectoryIsMadeAgain) {
  auto c = Make();
  Task(*c, "T1", "M1", "S1");
  const std::string dirty = c->meta_paths()[0].second.DirtyPath;
  // ASSERT_FALSE because RemoveAll returns a false value on success. This removes all four of
  // cam5's kind directories.
  ASSERT_FALSE(utils::RemoveAll(c->base_meta_dir() + "/T1/cam5"));
  c->DirtyRecognition(golden::FiledDirty("cam5", "dirty"), {}, {});
  // Filing makes the missing directory again before writing, so the file lands at the original
  // path.
  EXPECT_EQ(ReadAll(dirty + "/dirty_1.yaml"), ReadAll(GoldenPath(golden::FiledName("dirty", "cam5") + ".yaml")));
}

TEST_F(CollectorFixture, ReceiveErrorsAreLoggedAndNothingCounted) {
  auto c = Make();
  Task(*c, "T1", "M1", "S1");
  log_.Clear();
  const Error err("bad sample");
  c->InternvlDetectResult({}, {}, err);
  c->InternvlDetectFrontResult({}, {}, err);
  c->InternvlDetectFisheyeResult({}, {}, err);
  c->DirtyRecognition({}, {}, err);
  c->DirtyRecognitionFront({}, {}, err);
  c->DirtyRecognitionFisheye({}, {}, err);
  // Each callback logs its own name and the error text, matched verbatim.
  EXPECT_THAT(Lines(Level::kError), ElementsAre("internvlDetectResrult get msg ,callback error: bad sample",
                                                "internvlDetectFrontResrult get msg ,callback error: bad sample",
                                                "internvlDetectFisheyeResrult get msg ,callback error: bad sample",
                                                "dirtyRecognitionCallback get msg ,callback error: bad sample",
                                                "dirtyRecognitionFrontCallback get msg ,callback error: bad sample",
                                                "dirtyRecognitionFisheyeCallback get msg ,callback error: bad sample"));
  for (Camera cam : {Camera::kCam5, Camera::kFront, Camera::kFisheye}) {
    for (Kind kind : {Kind::kDirty, Kind::kInternvl, Kind::kStubborn}) EXPECT_EQ(c->Count(cam, kind), 0);
  }
}

// ---- set-up against a fake ROS side ----

// What the fake was asked to do, in order; fails the step it is told to.
struct RosScript {
  // Guards calls, since Spin and the callbacks may run on a detached thread while the test reads
  // Calls().
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  bool fail_context = false;
  bool fail_node = false;
  // Compared against a running count of subscriptions of every kind, in the order they are made.
  int fail_subscription = 0;  // 1..7, 0: none
  // Returned from Spin; an empty Error means success.
  Error spin_error;
  // Runs inside Spin with the subscribed callbacks.
  std::function<void(class FakeRos&)> during_spin;
  void Record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class FakeRos : public CollectorRos {
 public:
  explicit FakeRos(RosScript& script) : script_(script) {}
  Error NewContext() override {
    script_.Record("context");
    return script_.fail_context ? Error("no context") : Error();
  }
  // The recorded string is the namespace followed by the name, so the tests assert their
  // concatenation only.
  Error NewNode(std::string_view name, std::string_view ns) override {
    script_.Record("node " + std::string(ns) + std::string(name));
    return script_.fail_node ? Error("no node") : Error();
  }
  // Callbacks are stored by topic, so tests can invoke a specific subscription directly.
  Error NewInternvlDetectSubscription(std::string_view topic, msg::InternvlDetectSubscriptionCallback cb) override {
    internvl[std::string(topic)] = std::move(cb);
    return Subscribe(topic);
  }
  Error NewDirtyRecognitionSubscription(std::string_view topic, msg::DirtyRecognitionSubscriptionCallback cb) override {
    dirty[std::string(topic)] = std::move(cb);
    return Subscribe(topic);
  }
  // Only one task callback is kept, regardless of topic.
  Error NewTaskAndMapIdSubscription(std::string_view topic, msg::TaskAndMapIdSubscriptionCallback cb) override {
    task = std::move(cb);
    return Subscribe(topic);
  }
  Error Spin() override {
    script_.Record("spin");
    if (script_.during_spin) script_.during_spin(*this);
    return script_.spin_error;
  }
  void CloseNode() override { script_.Record("close"); }

  // The map and sub-task ids stay fixed, so only the task id changes.
  void SendTask(std::string id) { task(msg::TaskAndMapId{{}, std::move(id), "M", "S"}, {}, {}); }

  std::map<std::string, msg::InternvlDetectSubscriptionCallback> internvl;
  std::map<std::string, msg::DirtyRecognitionSubscriptionCallback> dirty;
  msg::TaskAndMapIdSubscriptionCallback task;

 private:
  // Pre-increments, so the first subscription is number 1 and a fail_subscription of 0 never
  // matches.
  Error Subscribe(std::string_view topic) {
    script_.Record("sub " + std::string(topic));
    return ++subscriptions_ == script_.fail_subscription ? Error("refused") : Error();
  }
  RosScript& script_;
  int subscriptions_ = 0;
};

// The order in which the collector subscribes, as asserted below.
const std::vector<std::string> kTopics = {
    "/internvl_result",   "/internvl_result_front",   "/internvl_result_fisheye", "/dirty_recognition_fisheye",
    "/dirty_recognition", "/dirty_recognition_front", "/taskid_and_mapid"};
// Parallel to kTopics: entry n - 1 is the only log line when the n-th subscription fails.
const std::vector<std::string> kSubscriptionErrors = {
    "NewInternvlDetectSubscription error: refused",        "NewInternvlDetectFrontSubscription error: refused",
    "NewInternvlDetectFisheyeSubscription error: refused", "NewDirtyRecognitionFisheyeSubscription error: refused",
    "NewDirtyRecognitionSubscription error: refused",      "NewDirtyRecognitionFrontSubscription error: refused",
    "NewTaskAndMapIdSubscription error: refused"};

// Sets no dirty directory and no push, upload or clean overrides, so the collector's own pool is
// used. The factory captures script by reference, so script must outlive the collector.
std::unique_ptr<Collector> WithFakeRos(RosScript& script, int64_t workers = 2, int64_t pool_len = 4) {
  CollectorOptions o;
  o.settings.cam_list = kCameras;
  o.settings.worker_count = workers;
  o.settings.queue_length = pool_len;
  o.ros = [&script] { return std::make_unique<FakeRos>(script); };
  auto c = std::make_unique<Collector>(std::move(o));
  c->Init();
  return c;
}

TEST(CollectorSetUp, SubscribesInOrderAndSpins) {
  RosScript script;
  script.spin_error = Error("wait set failed");
  auto c = WithFakeRos(script);
  LogCapture log;
  // RosService returns success even when Spin fails: the spin error is only logged, and close
  // still follows.
  EXPECT_FALSE(c->RosService());
  std::vector<std::string> want = {"context", "node /kestrune_water_detect"};
  for (const auto& t : kTopics) want.push_back("sub " + t);
  want.insert(want.end(), {"spin", "close"});
  EXPECT_EQ(script.Calls(), want);
  EXPECT_THAT(log.Messages(), ElementsAre("kestrune_water_detect node spin", "wait set failed"));
  EXPECT_THAT(log.Messages(Level::kError), ElementsAre("wait set failed"));
}

TEST(CollectorSetUp, FailingSubscriptionClosesTheNode) {
  // A failure at step n stops every later subscription; the node is closed without spinning, and
  // the subscription's error is returned.
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    RosScript script;
    script.fail_subscription = n;
    auto c = WithFakeRos(script);
    LogCapture log;
    Error err = c->RosService();
    EXPECT_EQ(err.message(), "refused");
    EXPECT_THAT(log.Messages(), ElementsAre(kSubscriptionErrors[static_cast<size_t>(n - 1)]));
    std::vector<std::string> want = {"context", "node /kestrune_water_detect"};
    for (int i = 0; i < n; ++i) want.push_back("sub " + kTopics[static_cast<size_t>(i)]);
    want.push_back("close");
    EXPECT_EQ(script.Calls(), want);
  }
}

// A context failure stops everything and leaves no pool. A node failure comes after the pool is
// made with the configured sizes. Neither case logs anything or closes the node.
TEST(CollectorSetUp, ContextAndNodeFailures) {
  {
    RosScript script;
    script.fail_context = true;
    auto c = WithFakeRos(script);
    LogCapture log;
    EXPECT_EQ(c->RosService().message(), "no context");
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_THAT(script.Calls(), ElementsAre("context"));
    EXPECT_EQ(c->upload_pool(), nullptr);
  }
  {
    RosScript script;
    script.fail_node = true;
    auto c = WithFakeRos(script);
    LogCapture log;
    EXPECT_EQ(c->RosService().message(), "no node");
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_THAT(script.Calls(), ElementsAre("context", "node /kestrune_water_detect"));
    ASSERT_NE(c->upload_pool(), nullptr);
    EXPECT_EQ(c->upload_pool()->worker_count(), 2);
    EXPECT_EQ(c->upload_pool()->capacity(), 4);
  }
}

// No worker and a negative queue length run as one worker and a hand-over
// queue: a task change completes instead of holding the node thread.
TEST(CollectorSetUp, UnusablePoolSizesStillHandOver) {
  TempDir dirty;
  RosScript script;
  // Shared pointers, because the detached thread and the pool's workers may outlive this scope.
  auto done = std::make_shared<std::promise<std::vector<std::string>>>();
  auto ran = std::make_shared<std::vector<std::string>>();
  auto ran_mu = std::make_shared<std::mutex>();
  CollectorOptions o;
  // Aggregate order: camera list, Dirty, worker count, queue length. Zero workers and a queue
  // length of -1 are the unusable sizes.
  o.settings = {kCameras, dirty.path(), 0, -1};
  o.new_uuid = [n = 0]() mutable -> Result<hardware_info::Uuid> { return TestUuid(++n); };
  o.ros = [&script] { return std::make_unique<FakeRos>(script); };
  auto record = [ran, ran_mu, done](std::string what) {
    std::lock_guard lock(*ran_mu);
    ran->push_back(std::move(what));
    // The 13th entry completes T1's hand-over. T2 stays the live tree, so exactly 13 are expected
    // and the promise is set once.
    if (ran->size() == 13) done->set_value(*ran);
  };
  o.upload_dir = [record](std::string d) { record("upload " + d); };
  o.clean_tree = [record](std::string d) { record("clean " + d); };
  script.during_spin = [](FakeRos& ros) {
    ros.SendTask("T1");
    ros.SendTask("T2");
  };
  auto collector = std::make_shared<Collector>(std::move(o));
  collector->Init();
  // On a thread of its own, so that a hang fails the test instead of holding it.
  auto finished = std::make_shared<std::promise<Error>>();
  auto result = finished->get_future();
  std::thread([collector, finished] { finished->set_value(collector->RosService()); }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  auto handed = done->get_future();
  ASSERT_EQ(handed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(handed.get().back(), "clean " + dirty.path() + "/" + U(1));
  // The sizes are normalised to one worker and a queue capacity of zero.
  EXPECT_EQ(collector->upload_pool()->worker_count(), 1);
  EXPECT_EQ(collector->upload_pool()->capacity(), 0);
}

// What an earlier run left in Dirty, listed before the node spins and walked
// on the pool: only <uuid>/<task>/<camera>/<kind> of real directories counts;
// a tree this run makes meanwhile, and files into, is never taken.
TEST(CollectorSetUp, LeftoverTreesAreHandedOverOnce) {
  TempDir dirty;
  // a should have its non-empty kind directories uploaded and then be cleaned.
  const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e";  // results waiting for their upload
  const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";  // a task cut short: empty result directories
  const std::string c = "9b2e4a1c-0000-4000-8000-00000000000c";  // pruned after its task: nothing to do
  dirty.Write(a + "/T1/cam5/dirty/d.yaml", "x");
  // Nested deeper inside the dirty kind directory; it is covered by that directory's single
  // upload.
  dirty.Write(a + "/T1/cam5/dirty/sub/deeper.yaml", "x");
  dirty.Mkdir(a + "/T1/cam5/clean");
  dirty.Write(a + "/T1/cam5/other/o.yaml", "x");   // not a kind the collector makes
  dirty.Write(a + "/T1/cam5/stubborn", "a file");  // not a directory
  dirty.Write(a + "/T%2Fx/front/internvl/i.yaml", "x");
  dirty.Write(a + "/stray.yaml", "x");
  dirty.Write("elsewhere/T1/cam5/dirty/e.yaml", "x");
  // A kind directory that is a symlink; it is not taken.
  ASSERT_EQ(::symlink((dirty / "elsewhere/T1/cam5/dirty").c_str(), (dirty / a + "/T1/cam5/internvl").c_str()), 0);
  // A camera directory that is a symlink; it is not taken.
  ASSERT_EQ(::symlink((dirty / "elsewhere/T1/cam5").c_str(), (dirty / a + "/T1/fisheye").c_str()), 0);
  // A UUID-named symlink at the top of Dirty; it is not taken.
  ASSERT_EQ(::symlink((dirty / "elsewhere").c_str(), (dirty / "1b4e28ba-2fa1-41d2-883f-0016d3cca427").c_str()), 0);
  dirty.Write("0F8FAD5B-D9CB-469F-A165-70867728950F/T1/cam5/dirty/u.yaml", "x");  // not as the collector names it
  dirty.Write("not-a-uuid/T1/cam5/dirty/n.yaml", "x");
  dirty.Write("6ba7b810-9dad-41d1-80b4-00c04fd430c8", "a file");
  for (const char* kind : {"clean", "dirty", "internvl", "stubborn"}) dirty.Mkdir(b + "/T2/cam5/" + kind);
  dirty.Mkdir(c + "/T3/cam5");

  RosScript script;
  std::vector<watch::TaskFunc> pushed;
  std::vector<std::string> ran;
  CollectorOptions o;
  // push is overridden below, so the walk and everything it finds are recorded instead of run on
  // the pool.
  o.settings = {kCameras, dirty.path(), 1, 0};
  o.new_uuid = [n = 0]() mutable -> Result<hardware_info::Uuid> { return TestUuid(++n); };
  o.ros = [&script] { return std::make_unique<FakeRos>(script); };
  o.push = [&](watch::TaskFunc task) { pushed.push_back(std::move(task)); };
  o.upload_dir = [&](std::string d) { ran.push_back("upload " + d); };
  o.clean_tree = [&](std::string d) { ran.push_back("clean " + d); };
  script.during_spin = [](FakeRos& ros) {
    ros.SendTask("T-now");
    // Files into this run's own tree while spinning. That tree did not exist when Dirty was
    // listed, so the walk never sees it.
    ros.dirty["/dirty_recognition"](golden::FiledDirty("cam5", "dirty"), {}, {});
  };
  Collector collector(std::move(o));
  collector.Init();
  LogCapture log;
  EXPECT_FALSE(collector.RosService());
  const std::string now = dirty / U(1) + "/T-now/cam5/dirty/dirty_1.yaml";
  ASSERT_TRUE(std::filesystem::exists(now));

  // One task so far: the walk. What it finds is handed over the same way.
  ASSERT_EQ(pushed.size(), 1u);
  const watch::TaskFunc walk = std::move(pushed[0]);
  pushed.clear();
  walk();
  for (auto& task : pushed) task();
  // Only non-empty kind directories are uploaded, so a's empty clean directory is skipped. The
  // cleans cover a and b, which both hold kind directories, but not c, which has none. "T%2Fx"
  // sorts before "T1" because "%" is below "1".
  EXPECT_EQ(ran, (std::vector<std::string>{"upload " + dirty / a + "/T%2Fx/front/internvl",
                                           "upload " + dirty / a + "/T1/cam5/dirty", "clean " + dirty / a,
                                           "clean " + dirty / b}));
  EXPECT_THAT(log.Messages(Level::kInfo),
              ::testing::Contains("2 result directories left by an earlier run in " + dirty.path()));
  EXPECT_TRUE(std::filesystem::exists(now));
}

// The only worker held and no queue: task changes still return at once, and
// once the worker is free every task reaches the pool in the order handed over.
TEST(CollectorSetUp, TaskChangesNeverWaitForThePool) {
  // Both Opener and the explicit Open call Open. call_once turns the second call into a no-op,
  // since a second set_value would throw.
  struct Gate {
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    std::once_flag once;
    void Open() {
      std::call_once(once, [this] { promise.set_value(); });
    }
  };
  TempDir dirty;
  RosScript script;
  // Shared with the pool's detached worker, which outlives this test.
  auto gate = std::make_shared<Gate>();
  auto ran = std::make_shared<std::vector<std::string>>();
  auto ran_mu = std::make_shared<std::mutex>();
  auto all_ran = std::make_shared<std::promise<std::vector<std::string>>>();
  CollectorOptions o;
  o.settings = {kCameras, dirty.path(), 1, 0};
  o.new_uuid = [n = 0]() mutable -> Result<hardware_info::Uuid> { return TestUuid(++n); };
  o.ros = [&script] { return std::make_unique<FakeRos>(script); };
  auto record = [ran, ran_mu, all_ran](std::string what) {
    std::lock_guard lock(*ran_mu);
    ran->push_back(std::move(what));
    // Four tasks hand over three trees: 3 × 13 = 39 entries.
    if (ran->size() == 3 * 13) all_ran->set_value(*ran);
  };
  o.upload_dir = [record, gate](std::string d) {
    record("upload " + d);
    // Every upload waits here, so the only worker is held from the first upload on, while the
    // queue has no room.
    gate->opened.wait();
  };
  o.clean_tree = [record](std::string d) { record("clean " + d); };
  script.during_spin = [](FakeRos& ros) {
    for (const char* task : {"T1", "T2", "T3", "T4"}) ros.SendTask(task);
  };
  auto collector = std::make_shared<Collector>(std::move(o));
  collector->Init();
  // Opens the gate on any exit, including a failed ASSERT, so the held worker is released.
  struct Opener {
    Gate& gate;
    ~Opener() { gate.Open(); }
  } opener{*gate};

  auto finished = std::make_shared<std::promise<Error>>();
  auto result = finished->get_future();
  std::thread([collector, finished] { finished->set_value(collector->RosService()); }).detach();
  // With the worker held and no queue, this only completes if handing over tasks never blocks the
  // node thread.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the node waited for the pool";
  EXPECT_FALSE(result.get());

  gate->Open();
  auto handed = all_ran->get_future();
  ASSERT_EQ(handed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::vector<std::string> want;
  // Trees 1 to 3 belong to T1 to T3. T4 is still live, so its tree is not handed over.
  for (int tree = 1; tree <= 3; ++tree) {
    const std::string base = dirty.path() + "/" + U(tree);
    for (const auto& cam : kCameras) {
      for (const char* kind : {"clean", "dirty", "internvl", "stubborn"}) {
        want.push_back("upload " + base + "/T" + std::to_string(tree) + "/" + cam + "/" + kind);
      }
    }
    want.push_back("clean " + base);
  }
  EXPECT_EQ(handed.get(), want);
}

}  // namespace
}  // namespace robot::testing
