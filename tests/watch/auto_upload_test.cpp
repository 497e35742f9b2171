// The watcher with its real cloud-facing steps: the TLS metadata fake, moto,
// real inotify.
#include "watch/auto_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "pipeline_fixture.h"
#include "utils/paths.h"
#include "watch/upload_node.h"
#include "watch/upload_service.h"
#include "watch/watcher.h"

namespace robot::watch {
namespace {

using namespace std::chrono_literals;
using robot::testing::kFinishUplod;
using robot::testing::kPrepareUpload;
using robot::testing::kUpdateState;
using ::testing::Contains;
using ::testing::HasSubstr;

// Tests tune settings and auto_options before StartWatcher, because the watcher it starts works
// from copies taken at that moment.
class AutoUploadTest : public ::testing::Test, public PipelineFixture {
 protected:
  // Defaults: pictures, and items whose description is "listed", upload automatically, with two
  // workers and a queue of ten. The task options share this fixture's registry and ops, so tests
  // can read back the entries the tasks change.
  void SetUp() override {
    settings.automatic_pictures = true;
    settings.automatic_descriptions = {"listed"};
    settings.worker_count = 2;
    settings.queue_length = 10;
    auto_options.registry = &registry;
    auto_options.ops = ops.get();
    auto_options.s3 = s3_options;
    // Tests that start several watchers replace this with a fresh directory before each one.
    meta_dir = dir.Mkdir("meta");
  }

  // Runs WatchPath on a detached thread that is never joined, then blocks for up to 10 s until its
  // `watching` callback fires, so a file dropped afterwards is seen. The thread holds copies of
  // meta_dir, settings and auto_options, and each call starts one more watcher.
  void StartWatcher() {
    // Shared, so the copy of deps inside the thread and this frame reach the same promise.
    auto ready = std::make_shared<std::promise<void>>();
    WatchDeps deps;
    deps.registry = &registry;
    deps.pre_upload = [o = auto_options](const std::string& p) { return PreUploadRosbagFile(p, o); };
    deps.auto_upload = [o = auto_options](const std::string& p) { AutoUploadTask(p, o); };
    deps.watching = [ready] { ready->set_value(); };
    std::thread([deps, dir = meta_dir, settings = settings] { (void)WatchPath({dir}, settings, deps); }).detach();
    ASSERT_EQ(ready->get_future().wait_for(10s), std::future_status::ready);
  }

  // A data file and its meta file, written elsewhere and moved in.
  struct Item {
    std::string meta;
    std::string data;
  };
  // Writes the data file under data/ and the meta file under staging/, then renames the meta file
  // into meta_dir. The watcher therefore sees it appear whole, with its path already naming
  // existing data. Example: Drop("pic.meta", ...) gives data/pic.meta.bin of 1000 'p' bytes and
  // meta_dir/pic.meta.
  Item Drop(const std::string& name, const std::string& members, size_t size = 1000, std::string data_name = "") {
    if (data_name.empty()) data_name = name + ".bin";
    const std::string data = dir.Write("data/" + data_name, std::string(size, 'p'));
    const std::string tmp = dir.Write(
        "staging/" + name, "{" + members + R"(,"collect_time":"2024-07-04 10:05:19","path":")" + data + "\"}");
    const std::string to = meta_dir + "/" + name;
    EXPECT_EQ(std::rename(tmp.c_str(), to.c_str()), 0);
    return {to, data};
  }

  // A meta file naming `data_path` as it is, moved in under `name`.
  std::string DropNaming(const std::string& name, const std::string& members, const std::string& data_path) {
    const std::string tmp = dir.Write(
        "staging/" + name, "{" + members + R"(,"collect_time":"2024-07-04 10:05:19","path":")" + data_path + "\"}");
    const std::string to = meta_dir + "/" + name;
    EXPECT_EQ(std::rename(tmp.c_str(), to.c_str()), 0);
    return to;
  }

  // Counts captured lines that equal `message` in full, not lines that merely contain it.
  size_t CountMessages(const std::string& message) const {
    const auto m = capture.Messages();
    return static_cast<size_t>(std::count(m.begin(), m.end(), message));
  }

  std::string meta_dir;
  utils::MetaRegistry registry;
  AutoUploadOptions auto_options;
  WatchSettings settings;
};

TEST_F(AutoUploadTest, AutomaticItemsAreUploadedAndRemoved) {
  AnswerWithMotoToken("auto/pic");
  StartWatcher();
  // 5242881 is 5 × 1024 × 1024 + 1 bytes; the completion below must report all of them.
  const Item pic = Drop("pic.meta", R"("type":"PICTURE")", 5242881);
  ASSERT_TRUE(capture.WaitForMessage(pic.data + " Upload success", 60s));
  ASSERT_TRUE(calls.WaitFor(kFinishUplod, 1));
  // Registration and completion on one connection.
  const auto prepare = calls.Calls(kPrepareUpload).at(0);
  const auto finish = calls.Calls(kFinishUplod).at(0);
  EXPECT_EQ(prepare.peer, finish.peer);
  // The completion must reuse the id the registration carried. metapath is the name relative to
  // meta_dir, not the full path.
  const auto reg = prepare.Request<meta_backend::PrepareUploadRequest>().meta();
  const auto fin = finish.Request<meta_backend::FinishUplodRequest>().meta();
  EXPECT_EQ(fin.metaid().uuid(), reg.metaid().uuid());
  EXPECT_EQ(reg.metapath(), "pic.meta");
  const auto stored = SharedMoto().Inspect("auto/pic");
  // The etag reported to the cloud must be the one the store holds for the object.
  EXPECT_EQ(fin.etag(), stored.etag);
  EXPECT_EQ(fin.contentlength(), 5242881);
  // The object's metadata keeps the data file's base name: Drop's default, "pic.meta" + ".bin".
  EXPECT_EQ(stored.metadata.at("orgin_file"), "pic.meta.bin");
  EXPECT_EQ(stored.metadata.at("robothostname").empty(), false);
  // Entry and both files go once the task is done.
  for (int i = 0; i < 200 && registry.Load(pic.meta) != nullptr; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(registry.Load(pic.meta), nullptr);
  EXPECT_TRUE(utils::NotExist(pic.meta));
  EXPECT_TRUE(utils::NotExist(pic.data));
  // The automatic path makes no UpdateState call; its only log marks are store and start upload.
  EXPECT_EQ(calls.Count(kUpdateState), 0u);
  EXPECT_THAT(capture.Messages(), Contains(pic.meta + " store"));
  EXPECT_THAT(capture.Messages(), Contains(pic.meta + " start upload"));
}

TEST_F(AutoUploadTest, Decisions) {
  AnswerWithMotoToken("auto/decided");
  // True only for the row that needs a missing description to count as listed.
  auto listed_empty = [](const char* name) { return std::string(name) == "nodesc.meta"; };
  const struct {
    const char* name;
    const char* members;
    bool on;
    bool automatic;
  } cases[] = {
      {"off.meta", R"("type":"PICTURE")", false, false},
      {"lower.meta", R"("type":"picture")", true, false},
      {"listed.meta", R"("type":"ROSBAG","description":"listed")", false, true},
      {"nodesc.meta", R"("type":"ROSBAG")", false, true},  // "" is listed below
      {"other.meta", R"("type":"ROSBAG","description":"x")", true, false},
  };
  // Rows in order. Pictures off: not automatic. Lowercase "picture" with pictures on: not
  // automatic, so the type match is case-sensitive. A listed description with pictures off:
  // automatic. No description with "" listed: automatic, so a missing description matches as
  // empty. An unlisted description: not automatic.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are fixed for a watcher's run: each case has a watcher of its own.
    settings.automatic_pictures = c.on;
    settings.automatic_descriptions = listed_empty(c.name) ? std::unordered_set<std::string>{"listed", ""}
                                                           : std::unordered_set<std::string>{"listed"};
    // This case's file lands in a directory that no earlier watcher was started on.
    meta_dir = dir.Mkdir("case-" + std::string(c.name));
    StartWatcher();
    const Item item = Drop(c.name, c.members);
    if (c.automatic) {
      ASSERT_TRUE(capture.WaitForMessage(item.data + " Upload success", 60s));
    } else {
      // A non-automatic item is only registered: "init" is logged, both files stay, and no
      // registry entry is made.
      ASSERT_TRUE(capture.WaitForMessage(item.meta + " init"));
      EXPECT_FALSE(utils::NotExist(item.meta));
      EXPECT_FALSE(utils::NotExist(item.data));
      EXPECT_EQ(registry.Load(item.meta), nullptr);
    }
  }
}

TEST_F(AutoUploadTest, FailuresKeepEntryAndFiles) {
  // One watcher serves all three rows; each row sets up its fault just before dropping its file.
  StartWatcher();
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* error;
  };
  // Rows: the registration fails with UNAVAILABLE, the upload targets a missing bucket, or the
  // completion fails with INTERNAL. In each row the error text must be logged at error level, and
  // the entry and both files must be kept.
  const Case cases[] = {
      {"prepare.meta",
       [&] {
         meta.Push(kPrepareUpload, {grpc::Status(grpc::StatusCode::UNAVAILABLE, "later"), nullptr});
       },
       "code = Unavailable"},
      {"s3.meta",
       [&] {
         AnswerWithMotoToken("fail/s3"); /* the bucket below does not exist */
       },
       "NoSuchBucket"},
      {"finish.meta",
       [&] {
         AnswerWithMotoToken("fail/finish");
         meta.Push(kFinishUplod, {grpc::Status(grpc::StatusCode::INTERNAL, "db"), nullptr});
       },
       "code = Internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    // The s3 row answers the registration itself: the moto credentials and key, but a bucket the
    // store lacks, so the upload fails with NoSuchBucket.
    if (std::string(c.name) == "s3.meta") {
      auto answer = std::make_shared<meta_backend::PrepareUploadResponse>();
      const auto token = SharedMoto().Token("fail/s3");
      answer->mutable_s3token()->set_ak(token.AK);
      answer->mutable_s3token()->set_sk(token.SK);
      answer->mutable_s3token()->set_endpoint(token.Endpoint);
      answer->mutable_s3token()->set_bucket("no-such-bucket");
      answer->set_objkey("fail/s3");
      meta.Push(kPrepareUpload, {grpc::Status::OK, answer});
    }
    const Item item = Drop(c.name, R"("type":"PICTURE")");
    ASSERT_TRUE(capture.WaitFor(
        [&](const auto& e) { return e.level == Level::kError && e.message.find(c.error) != std::string::npos; }, 60s));
    EXPECT_NE(registry.Load(item.meta), nullptr);
    EXPECT_FALSE(utils::NotExist(item.meta));
    EXPECT_FALSE(utils::NotExist(item.data));
  }
  // No failure, at any of the three steps, reports a state change.
  EXPECT_EQ(calls.Count(kUpdateState), 0u);
}

// S3 faults the client retries: the object completes once, and the files stay
// until the cloud has accepted the completion.
TEST_F(AutoUploadTest, RetriedS3FaultsRemoveTheFilesOnlyAfterFinishUplod) {
  // Scripted faults on the fake store: the connection closes during part 1, then part 2 gets a 500
  // and a 503 SlowDown. The upload must still complete through the client's retries.
  testing::FakeS3::Options faults;
  faults.script = R"([{"op":"part","part":1,"do":"close"},
                      {"op":"part","part":2,"do":"status","status":500},
                      {"op":"part","part":2,"do":"status","status":503,"code":"SlowDown"}])";
  testing::FakeS3 s3(faults);
  const auto token = s3.Token("faults/pic");
  auto answer = std::make_shared<meta_backend::PrepareUploadResponse>();
  answer->mutable_s3token()->set_ak(token.AK);
  answer->mutable_s3token()->set_sk(token.SK);
  answer->mutable_s3token()->set_endpoint(token.Endpoint);
  answer->mutable_s3token()->set_bucket(token.Bucket);
  answer->set_objkey(token.ObjKey);
  // Every registration gets this answer, so uploads go to the faulty fake rather than to moto.
  meta.SetDefault(kPrepareUpload, {grpc::Status::OK, answer});
  // Holding the completion lets the test see the state between the store's complete and the
  // cloud's acceptance.
  meta.Hold(kFinishUplod);
  StartWatcher();
  // kMultipartPartSize + 1000 bytes reach past the first part, so the script's part-2 faults
  // apply.
  const Item pic = Drop("faulty.meta", R"("type":"PICTURE")", s3::kMultipartPartSize + 1000);
  ASSERT_TRUE(meta.WaitHeld(1, 60s));
  auto completed = [&] {
    int n = 0;
    // Counts only completes that succeeded; the bool adds 0 or 1.
    for (const auto& r : s3.Requests()) n += r.at("op") == "complete" && r.at("status") == 200;
    return n;
  };
  // While FinishUplod is held there is exactly one completed object, and both files and the entry
  // are still there.
  EXPECT_EQ(completed(), 1);
  EXPECT_FALSE(utils::NotExist(pic.meta));
  EXPECT_FALSE(utils::NotExist(pic.data));
  EXPECT_NE(registry.Load(pic.meta), nullptr);
  meta.Release(kFinishUplod);
  ASSERT_TRUE(capture.WaitForMessage(pic.data + " Upload success", 60s));
  // Polls for up to 250 × 20 ms = 5 s for the meta file's removal.
  for (int i = 0; i < 250 && !utils::NotExist(pic.meta); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(utils::NotExist(pic.meta));
  EXPECT_TRUE(utils::NotExist(pic.data));
  EXPECT_EQ(completed(), 1);
  // The cloud is told only once, with the full length, despite the retried part requests.
  EXPECT_EQ(calls.Count(kFinishUplod), 1u);
  EXPECT_EQ(calls.Calls(kFinishUplod).at(0).Request<meta_backend::FinishUplodRequest>().meta().contentlength(),
            static_cast<int64_t>(s3::kMultipartPartSize + 1000));
}

TEST_F(AutoUploadTest, FailedRegistrationStillLogsInit) {
  // With pictures off, a ROSBAG is only registered, and this registration is failed once.
  settings.automatic_pictures = false;
  StartWatcher();
  meta.Push(kPrepareUpload, {grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), nullptr});
  const Item item = Drop("r.meta", R"("type":"ROSBAG")");
  ASSERT_TRUE(capture.WaitForMessage(item.meta + " init"));
  const auto messages = capture.Messages();
  const auto init = std::find(messages.begin(), messages.end(), item.meta + " init");
  // init must not be the first line, so init - 1 is valid; the line before it carries the gRPC
  // error text.
  ASSERT_NE(init, messages.begin());
  EXPECT_THAT(*(init - 1), HasSubstr("code = Unavailable desc = down"));
}

// A metadata-service call the cloud never answers ends at its deadline and is
// handled as any failure of that call; the loop and the only worker go on.
TEST_F(AutoUploadTest, UnansweredCallsFailAtTheirDeadlineAndTheNextFileIsHandled) {
  // A 300 ms deadline needs a new MetaOps. auto_options must point at it before StartWatcher,
  // which copies auto_options.
  options.call_deadline = 300ms;
  ops = std::make_unique<MetaOps>(options);
  auto_options.ops = ops.get();
  // One worker and no queue: if a stuck call kept the worker, the next file in a row could not be
  // handled.
  settings.worker_count = 1;
  settings.queue_length = 0;
  AnswerWithMotoToken("deadline/obj");
  StartWatcher();
  const std::string timed_out = "rpc error: code = DeadlineExceeded desc = Deadline Exceeded";
  const struct {
    const char* name;
    std::string members;
    const char* held;
    bool automatic;
  } cases[] = {
      {"registration", R"("type":"ROSBAG")", kPrepareUpload, false},
      {"automatic upload's registration", R"("type":"PICTURE")", kPrepareUpload, true},
      {"automatic upload's completion", R"("type":"PICTURE")", kFinishUplod, true},
  };
  int n = 0;
  // Each row holds a different call: a rosbag's registration, an automatic picture's registration,
  // then its completion.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    // Numbers each row's file names, so no row reuses another row's name.
    const std::string tag = std::to_string(++n);
    const size_t held_before = calls.Count(c.held);
    meta.Hold(c.held);
    const Item item = Drop("held-" + tag + ".meta", c.members);
    const bool failed =
        capture.WaitFor([&](const auto& e) { return e.level == Level::kError && e.message == timed_out; }, 20s);
    meta.Release(c.held);  // a call without a deadline ends now, so the test fails instead of hanging
    ASSERT_TRUE(failed);
    // The held call reached the cloud exactly once: one attempt, with no retry after the deadline.
    EXPECT_EQ(calls.Count(c.held), held_before + 1);
    // A failed automatic item keeps its entry. A registration-only item logs init right after the
    // deadline line.
    if (c.automatic) {
      EXPECT_NE(registry.Load(item.meta), nullptr);
    } else {
      ASSERT_TRUE(capture.WaitForMessage(item.meta + " init"));
      const auto messages = capture.Messages();
      const auto init = std::find(messages.begin(), messages.end(), item.meta + " init");
      ASSERT_NE(init, messages.begin());
      EXPECT_EQ(*(init - 1), timed_out);
    }
    EXPECT_FALSE(utils::NotExist(item.meta));
    EXPECT_FALSE(utils::NotExist(item.data));

    // The next file has the same members and its call is no longer held, so it must go through.
    // For an automatic item, the run ends when the meta file is removed; this is polled for up to
    // 500 × 20 ms = 10 s.
    const Item next = Drop("next-" + tag + ".meta", c.members);
    if (c.automatic) {
      ASSERT_TRUE(capture.WaitForMessage(next.data + " Upload success", 60s));
      // Its task ends with the removal of the meta file.
      for (int i = 0; i < 500 && !utils::NotExist(next.meta); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(utils::NotExist(next.meta));
    } else {
      ASSERT_TRUE(capture.WaitForMessage(next.meta + " init"));
    }
    // Across the row, the deadline line is the only error.
    EXPECT_THAT(capture.Messages(Level::kError), ::testing::ElementsAre(timed_out));
  }
}

TEST_F(AutoUploadTest, ReusedNameRemovesTheOlderDataOnly) {
  AnswerWithMotoToken("reuse/obj");
  StartWatcher();
  // What B's data is: a file of its own, a new file under A's data path, or
  // A's very data file.
  enum class BData { kOwn, kNewAtSamePath, kSameFile };
  const struct {
    const char* name;
    BData b_data;
  } cases[] = {
      {"own data", BData::kOwn}, {"new file at A's path", BData::kNewAtSamePath}, {"A's data", BData::kSameFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names are x-0.meta, x-1.meta and x-2.meta: A and B share a name within a row, never across
    // rows.
    const std::string name = std::string("x-") + std::to_string(static_cast<int>(c.b_data)) + ".meta";
    meta.Hold(kFinishUplod);
    const Item a = Drop(name, R"("type":"PICTURE")");
    ASSERT_TRUE(meta.WaitHeld(1, 60s));  // A is uploaded, its completion held
    // B's registration fails, so that its files stay for the checks below.
    meta.Push(kPrepareUpload, {grpc::Status(grpc::StatusCode::UNAVAILABLE, "later"), nullptr});
    // B's data path. kSameFile keeps A's path and file. kOwn writes a new file. kNewAtSamePath
    // renames a new file over A's data, so the path stays the same but names another inode.
    std::string b_data = a.data;
    if (c.b_data == BData::kOwn) b_data = dir.Write("data/b-" + name, "b");
    if (c.b_data == BData::kNewAtSamePath) {
      const std::string fresh = dir.Write("data/fresh", "fresh data of B");
      ASSERT_EQ(std::rename(fresh.c_str(), a.data.c_str()), 0);
    }
    // B's meta file is renamed over A's while A's completion is held, so A's task later finds its
    // meta file replaced.
    const std::string b_meta = DropNaming(name, R"("type":"PICTURE","description":"second")", b_data);
    ASSERT_TRUE(capture.WaitForMessage("code = Unavailable desc = later", 60s));
    // The registry entry under the shared path is now B's.
    ASSERT_EQ(registry.Load(b_meta)->Description, "second");
    // Releasing the completion lets A's task finish and reach its removal step.
    meta.Release(kFinishUplod);
    ASSERT_TRUE(capture.WaitForMessage(a.data + " Upload success", 60s));
    // The task ends after its success line: wait for its last trace.
    auto ended = [&] {
      const auto warned = capture.Messages(Level::kWarning);
      return utils::NotExist(a.data) || !warned.empty();
    };
    for (int i = 0; i < 1000 && !ended(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ended());
    // A's data is removed only when B names a file of its own. In the other rows, B names the path
    // A read, whether or not it is still the same file.
    EXPECT_EQ(c.b_data == BData::kOwn, utils::NotExist(a.data));
    // B's meta file, data and entry must all outlive A's task.
    EXPECT_FALSE(utils::NotExist(b_meta));
    EXPECT_FALSE(utils::NotExist(b_data));
    EXPECT_EQ(registry.Load(b_meta)->Description, "second");
    // Clearing the capture lets the next row's warning check start empty.
    capture.Clear();
  }
}

// The event loop is held while A's task ends; B waits, under A's name, in the
// kernel's queue. A's task must leave B's meta file (and data) alone.
TEST_F(AutoUploadTest, ReusedNameWhileTheLoopIsHeldLosesNothing) {
  AnswerWithMotoToken("held/obj");
  // Two ways to hold the event loop: a rosbag registration whose PrepareUpload is held, which the
  // loop waits on, or a single worker with no queue, kept busy by A's task.
  enum class Hold { kRegistration, kFullPool };
  for (const Hold how : {Hold::kRegistration, Hold::kFullPool}) {
    SCOPED_TRACE(how == Hold::kRegistration ? "held registration" : "full pool");
    const std::string tag = how == Hold::kRegistration ? "r" : "p";
    capture.Clear();
    if (how == Hold::kFullPool) {
      settings.worker_count = 1;
      settings.queue_length = 0;
    }
    // Each way gets its own watcher and directory; the full-pool settings are set only for the
    // second way.
    meta_dir = dir.Mkdir("meta-" + tag);
    StartWatcher();
    meta.Hold(kFinishUplod);
    // Data names differ by item and by way, so A's and B's data never share a path.
    const Item a = Drop("reuse.meta", R"("type":"PICTURE")", 1000, "a-" + tag + ".bin");
    ASSERT_TRUE(meta.WaitHeld(1, 60s));
    std::string blocker;
    if (how == Hold::kRegistration) {
      meta.Hold(kPrepareUpload);
      blocker = Drop("bag.meta", R"("type":"ROSBAG")").meta;
      // Two calls are now held: A's completion and the bag's registration.
      ASSERT_TRUE(meta.WaitHeld(2, 60s));  // the loop waits on the bag's registration
    } else {
      blocker = Drop("c.meta", R"("type":"PICTURE")").meta;
      // c.meta is read, but with A holding the one worker, the loop cannot hand it on.
      ASSERT_TRUE(capture.WaitForMessage(blocker + " store"));  // no worker free: the loop waits
    }
    // B replaces A's meta file while the loop is held, so its event waits unread.
    const Item b = Drop("reuse.meta", R"("type":"PICTURE","description":"B")", 1000, "b-" + tag + ".bin");
    meta.Release(kFinishUplod);
    // On finishing, A's task logs this instead of removing B's meta file.
    const std::string kept = "keeping " + a.meta + ": it was replaced after it was read";
    ASSERT_TRUE(capture.WaitForMessage(kept, 60s));
    if (how == Hold::kRegistration) {  // the loop is still held: B is untouched on disk
      EXPECT_FALSE(utils::NotExist(b.meta));
      EXPECT_FALSE(utils::NotExist(b.data));
      meta.Release(kPrepareUpload);
    }
    // B is read, registered, uploaded, and then removed by its own task.
    ASSERT_TRUE(capture.WaitForMessage(b.data + " Upload success", 60s));
    const auto messages = capture.Messages();
    const auto kept_at = std::find(messages.begin(), messages.end(), kept);
    // A's read is the only store of this path before the keeping line; B's comes later, making two
    // in all.
    EXPECT_EQ(std::count(messages.begin(), kept_at, b.meta + " store"), 1) << "B was read only after A's task";
    EXPECT_EQ(CountMessages(b.meta + " store"), 2u);
    // A's own data, at a different path from B's, is removed.
    EXPECT_TRUE(utils::NotExist(a.data));
    for (int i = 0; i < 500 && !utils::NotExist(b.meta); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(utils::NotExist(b.meta));
    EXPECT_TRUE(utils::NotExist(b.data));
    // Neither way logs an error.
    EXPECT_THAT(capture.Messages(Level::kError), ::testing::IsEmpty());
  }
}

// Special data paths fail their upload at once: the only worker goes on.
TEST_F(AutoUploadTest, SpecialDataPathsCostOneErrorLine) {
  // One worker, so each special path must fail quickly for the next row and the final file to be
  // handled.
  settings.worker_count = 1;
  settings.queue_length = 10;
  AnswerWithMotoToken("special/obj");
  StartWatcher();
  const std::string fifo = dir.Fifo("data/fifo");
  const std::string socket = dir.Socket("data/socket");
  const std::string tree = dir.Mkdir("data/tree");
  const struct {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"fifo", fifo, "read " + fifo + ": not a regular file"},
      {"character device", "/dev/zero", "read /dev/zero: not a regular file"},
      {"socket", socket, "read " + socket + ": not a regular file"},
      {"directory", tree, "read " + tree + ": is a directory"},
  };
  int n = 0;
  // Each row names a non-regular file as data: a FIFO, /dev/zero, a socket or a directory. The
  // read fails with "not a regular file", or with "is a directory" for the directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string meta_path = DropNaming("s" + std::to_string(++n) + ".meta", R"("type":"PICTURE")", c.data);
    ASSERT_TRUE(capture.WaitFor([&](const auto& e) { return e.level == Level::kError && e.message == c.error; }, 60s));
    // The failed upload keeps the entry, the meta file and the special file.
    EXPECT_NE(registry.Load(meta_path), nullptr);
    EXPECT_FALSE(utils::NotExist(meta_path));
    EXPECT_FALSE(utils::NotExist(c.data));
  }
  // A normal picture after the four rows must still upload on the single worker.
  const Item next = Drop("next.meta", R"("type":"PICTURE")");
  ASSERT_TRUE(capture.WaitForMessage(next.data + " Upload success", 60s));
  for (int i = 0; i < 500 && !utils::NotExist(next.meta); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(utils::NotExist(next.meta));
  EXPECT_TRUE(utils::NotExist(next.data));
  // One error line per row, and none for the last file.
  EXPECT_EQ(capture.Messages(Level::kError).size(), std::size(cases));
}

TEST_F(AutoUploadTest, DataIsSentAtTheSizeItHadWhenOpened) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;  // between the open and the first read
    std::string error;
    int64_t stored;
  } cases[] = {
      {"grows", [](const std::string& p) { std::ofstream(p, std::ios::app) << std::string(500, 'g'); }, "", 1000},
      {"shrinks", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 10), 0); }, ": unexpected EOF", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::MetaFileInfo info;
    info.Path = dir.Write(std::string("data/") + c.name, std::string(1000, 'd'));
    s3::ClientOptions s3 = s3_options;
    // The store's client asks for the host name when it starts the upload.
    testing::FakeEnv changing_env;
    changing_env.hostname = [&] {
      c.change(info.Path);
      return Result<std::string>("robot-7");
    };
    s3.env = &changing_env;
    const std::string key = std::string("size/") + c.name;
    FileIdentity read;
    // `read` receives the identity of the data file as it was opened.
    const Error err = UploadToS3(info, SharedMoto().Token(key), s3, &read);
    // Grows: the object holds the 1000 bytes present at open, not 1500, and the file no longer
    // matches what was read. Shrinks: only 10 of the 1000 bytes remain, so the read ends early
    // with "unexpected EOF" and the store must hold no object.
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(SharedMoto().Inspect(key).length, c.stored);
      EXPECT_EQ(MatchFile(info.Path, read), FileMatch::kOther) << "the file grew after it was read";
    } else {
      EXPECT_EQ(err.message(), "read " + info.Path + c.error);
      EXPECT_FALSE(SharedMoto().Inspect(key).error.empty()) << "no short object";
    }
  }
}

TEST_F(AutoUploadTest, MetaFileNameThatIsNotUtf8IsNotRegistered) {
  settings.automatic_pictures = false;
  StartWatcher();
  // The meta file's name is not valid UTF-8; the error quotes the byte as \xe9.
  const Item bag = Drop("caf\xe9.meta", R"("type":"ROSBAG")", 10, "bag.bin");
  ASSERT_TRUE(capture.WaitForMessage(bag.meta + " init"));
  // The name is checked before any call: one error line, no PrepareUpload, init still logged, both
  // files kept.
  EXPECT_THAT(capture.Messages(Level::kError),
              ::testing::ElementsAre(R"(PrepareUpload: meta.metaPath is not valid UTF-8: "caf\xe9.meta")"));
  EXPECT_EQ(calls.Count(kPrepareUpload), 0u);
  EXPECT_FALSE(utils::NotExist(bag.meta));
  EXPECT_FALSE(utils::NotExist(bag.data));
}

// A data path holding a NUL byte names no file, wherever its meta file comes
// in: one error line (a requested upload: the call's error instead), nothing
// registered, reported or uploaded, no file removed, and the file named by
// the text before the NUL never read.
TEST_F(AutoUploadTest, DataPathHoldingNulNamesNoFile) {
  AnswerWithMotoToken("nul/obj");
  // Four ways a meta file reaches upload: the watcher with pictures automatic, the watcher
  // registering a rosbag only, an UploadNode TurnOn pass over the registry, and an UploadFile
  // request.
  enum class Entry { kAutomatic, kRegistrationOnly, kTurnOn, kRequested };
  const struct {
    const char* name;
    Entry entry;
  } cases[] = {
      {"automatic upload", Entry::kAutomatic},
      {"registration only", Entry::kRegistrationOnly},
      {"turn_on retry", Entry::kTurnOn},
      {"requested upload", Entry::kRequested},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    const std::string tag = std::to_string(++n);
    const std::string victim = dir.Write("data/victim-" + tag + ".jpg", "not to be read");
    const std::string type = c.entry == Entry::kRegistrationOnly ? "ROSBAG" : "PICTURE";
    const std::string text =
        R"({"type":")" + type + R"(","collect_time":"2024-07-04 10:05:19","path":")" + victim + R"(\u0000.png"})";
    // The error shows the NUL as \x00 inside the quoted path.
    const std::string refused = "stat \"" + victim + R"(\x00.png": invalid argument)";
    std::string meta_path;
    std::vector<std::string> error_lines{refused};
    switch (c.entry) {
      case Entry::kAutomatic:
      case Entry::kRegistrationOnly: {
        settings.automatic_pictures = c.entry == Entry::kAutomatic;
        meta_dir = dir.Mkdir("nul-" + tag);
        StartWatcher();
        const std::string staged = dir.Write("staging/n.meta", text);
        meta_path = meta_dir + "/n.meta";
        ASSERT_EQ(std::rename(staged.c_str(), meta_path.c_str()), 0);
        if (c.entry == Entry::kAutomatic) {
          ASSERT_TRUE(capture.WaitFor([](const auto& e) { return e.level == Level::kError; }, 60s));
        } else {
          ASSERT_TRUE(capture.WaitForMessage(meta_path + " init", 60s));
        }
        break;
      }
      // The entry is stored by hand; TurnOn starts a pass over the registry, and WaitEnded waits
      // for that pass.
      case Entry::kTurnOn: {
        meta_path = dir.Write("turn-on/n.meta", text);
        auto record = utils::ReadMetaFile(meta_path);
        ASSERT_TRUE(record.ok()) << record.error().message();
        registry.Store(meta_path, record.value());
        PassPools passes;
        UploadNodeOptions node_options;
        node_options.upload = auto_options;
        node_options.pool_started = passes.Recorder();
        UploadNode node(node_options);
        CountingSender sender;
        node.TurnOn({}, {}, sender);
        ASSERT_TRUE(passes.WaitEnded());
        // TurnOn logs the same error behind its own prefix, which ends in two spaces.
        error_lines = {"upload file error:  " + refused};
        break;
      }
      case Entry::kRequested: {
        meta_path = dir.Write("requested/n.meta", text);
        UploadOptions upload_options;
        // The request's metapath "n.meta" is taken relative to this directory.
        upload_options.meta_dir = dir / "requested/";
        upload_options.ops = ops.get();
        upload_options.pool = WorkPool::New(1, 1)->Start();
        upload_options.s3 = s3_options;
        robot_upload_data::UploadFileRequest request;
        request.set_metapath("n.meta");
        request.mutable_metaid()->set_uuid(std::string(16, '\x42'));
        request.set_objkey("nul/obj");
        rpc::CallContext ctx;
        auto answer = Upload(upload_options).UploadFile(ctx, request);
        // Draining and joining the pool before the checks ensures no queued work is still running.
        upload_options.pool->EndWhenDrained();
        upload_options.pool->Join();  // an upload queued by mistake is over
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().message(), refused);
        EXPECT_EQ(answer.error().sys_errno(), EINVAL);
        error_lines.clear();  // the call's error is its closing status
        break;
      }
    }
    EXPECT_EQ(capture.Messages(Level::kError), error_lines);
    // No entry path makes any metadata-service call.
    EXPECT_EQ(calls.Count(), 0u) << "nothing registered or reported";
    // The victim file's content is unchanged.
    EXPECT_EQ(testing::ReadAll(victim), "not to be read");
    EXPECT_FALSE(utils::NotExist(meta_path));
    // Automatic and TurnOn entries stay in the registry; the registration-only and requested paths
    // leave none.
    const bool pending = c.entry == Entry::kAutomatic || c.entry == Entry::kTurnOn;
    EXPECT_EQ(registry.Load(meta_path) != nullptr, pending) << "the entry stays for a later turn_on";
    registry.Delete(meta_path);  // the next row's pass sees only its own entry
  }
  // Nothing was stored under the nul/ prefix by any row.
  EXPECT_THAT(SharedMoto().List("nul/"), ::testing::IsEmpty()) << "nothing stored";
}

// What DeleteFile is given after an upload: the record read from `meta`
// naming `data`, and `data` as it is now.
UploadedItem Uploaded(const std::string& meta, const std::string& data) {
  // A failed read still yields an item: an empty record whose Path is set to data.
  auto read = utils::ReadMetaFile(meta);
  EXPECT_TRUE(read.ok());
  auto record = std::make_shared<utils::MetaFileInfo>(read.ok() ? *read.value() : utils::MetaFileInfo{});
  record->Path = data;
  UploadedItem item{record, {}};
  struct stat st {};
  // A data path that cannot be stat'ed leaves the identity at its default.
  if (::stat(data.c_str(), &st) == 0) item.data = IdentityOf(st);
  return item;
}

TEST(DeleteFileTest, DataPaths) {
  robot::testing::TempDir dir;
  robot::testing::LogCapture capture;
  // The symlink below points at target/, which must survive the link's removal.
  const std::string target = dir.Write("target/keep.txt", "k");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  const struct {
    const char* name;
    std::string data;
    bool refused;
  } cases[] = {
      {"file", dir.Write("f.bin", "x"), false},
      {"directory", dir.Write("tree/a/b.bin", "x"), false},
      {"missing", dir / "missing.bin", false},
      {"symlink", dir / "link", false},
      {"root", "/", true},
      {"dot", ".", true},
      {"empty", "", true},
      {"up and back", "a/..", true},
      {"doubled root", "//", true},
  };
  // Ordinary paths (file, tree, missing path, symlink) are removed without an error. "/", ".", "",
  // "a/.." and "//" are refused, with one error line each. In every row the meta file is removed
  // and DeleteFile returns no error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    const std::string meta = dir.Write("m.meta", "{}");
    // The directory row writes tree/a/b.bin but hands over tree, so the whole tree must go.
    const UploadedItem item = Uploaded(meta, std::string(c.name) == "directory" ? dir / "tree" : c.data);
    EXPECT_FALSE(DeleteFile(meta, item));
    EXPECT_TRUE(utils::NotExist(meta));
    EXPECT_EQ(capture.Messages(Level::kError).size(), c.refused ? 1u : 0u);
    if (!c.refused) {
      EXPECT_TRUE(utils::NotExist(item.record->Path));
    }
  }
  EXPECT_FALSE(utils::NotExist(target)) << "a link goes, not its target";
  // The temporary directory itself is still there after all rows.
  EXPECT_FALSE(utils::NotExist(dir.path()));
}

TEST(DeleteFileTest, OnlyTheFilesThatWereReadAreRemoved) {
  robot::testing::TempDir dir;
  robot::testing::LogCapture capture;
  enum Change { kDataWritten, kDirectoryReplaced, kMetaReplaced, kMetaReplacedNamingTheData };
  const struct {
    const char* name;
    Change change;
    bool meta_kept;
    bool data_kept;
  } cases[] = {
      {"data written to", kDataWritten, false, true},
      {"directory replaced", kDirectoryReplaced, false, true},
      {"meta replaced", kMetaReplaced, true, false},
      {"meta replaced, naming the same data", kMetaReplacedNamingTheData, true, true},
  };
  // Each row changes one file after its identity was taken and before DeleteFile runs: data
  // appended, a directory replaced at the same path, or the meta file replaced by one naming
  // nothing or naming the same data. A changed file, or data that a replacing meta file names, is
  // kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    const std::string meta = dir.Write("m.meta", "{}");
    // For the directory row, the data is tree/, holding one file.
    if (c.change == kDirectoryReplaced) dir.Write("tree/x", "x");
    const std::string data = c.change == kDirectoryReplaced ? dir / "tree" : dir.Write("d.bin", "uploaded");
    const UploadedItem item = Uploaded(meta, data);
    switch (c.change) {
      case kDataWritten: std::ofstream(data, std::ios::app) << "more"; break;
      case kDirectoryReplaced:  // the old one kept elsewhere, so that its inode is not reused
        ASSERT_EQ(std::rename(data.c_str(), (dir / "old-tree").c_str()), 0);
        dir.Write("tree/y", "y");
        break;
      case kMetaReplaced:
      case kMetaReplacedNamingTheData: {
        const std::string newer =
            dir.Write("staging", c.change == kMetaReplaced ? "{}" : R"({"path":")" + data + "\"}");
        ASSERT_EQ(std::rename(newer.c_str(), meta.c_str()), 0);
        break;
      }
    }
    EXPECT_FALSE(DeleteFile(meta, item));
    EXPECT_EQ(!utils::NotExist(meta), c.meta_kept);
    EXPECT_EQ(!utils::NotExist(data), c.data_kept);
    // One warning per kept file, and no errors.
    const size_t kept = (c.meta_kept ? 1u : 0u) + (c.data_kept ? 1u : 0u);
    EXPECT_EQ(capture.Messages(Level::kWarning).size(), kept) << ::testing::PrintToString(capture.Messages());
    EXPECT_THAT(capture.Messages(Level::kError), ::testing::IsEmpty());
    // Clearing all three paths lets the next row write the same names anew.
    std::filesystem::remove_all(meta);
    std::filesystem::remove_all(data);
    std::filesystem::remove_all(dir / "old-tree");
  }
}

TEST_F(AutoUploadTest, SamePathQueuedTwice) {
  AnswerWithMotoToken("twice/obj");
  // No watcher here: the test stores the entry and runs the task itself, twice on the same path.
  const Item item = Drop("t.meta", R"("type":"PICTURE")");
  auto record = utils::ReadMetaFile(item.meta);
  ASSERT_TRUE(record.ok());
  registry.Store(item.meta, record.value());
  // The first run uploads, then removes the meta file and the entry.
  AutoUploadTask(item.meta, auto_options);
  EXPECT_TRUE(utils::NotExist(item.meta));
  EXPECT_EQ(registry.Load(item.meta), nullptr);
  // The later task finds the meta file gone: its read fails, nothing else happens.
  capture.Clear();
  AutoUploadTask(item.meta, auto_options);
  EXPECT_THAT(capture.Messages(Level::kError), ::testing::ElementsAre(HasSubstr("no such file or directory")));
  // Only the first run reached the cloud.
  EXPECT_EQ(calls.Count(kPrepareUpload), 1u);
}

}  // namespace
}  // namespace robot::watch
