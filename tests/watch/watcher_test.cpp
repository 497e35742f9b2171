// The watcher's event handling against real inotify, with the cloud-facing
// steps replaced by recorders.
#include "watch/watcher.h"

#include "utils/list_meta.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/meta_file.h"

namespace robot::watch {
namespace {

using namespace std::chrono_literals;
using robot::testing::LogCapture;
using robot::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what the watcher asked for, in order.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  void Add(std::string call) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    }
    cv.notify_all();
  }
  // Waits until a call ends with `suffix`.
  bool WaitFor(const std::string& suffix, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] {
      for (const auto& c : calls) {
        if (c.size() >= suffix.size() && c.compare(c.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.automatic_pictures = true;
    settings.automatic_descriptions = {"listed"};
    settings.worker_count = 2;
    settings.queue_length = 10;
    meta = dir.Mkdir("meta");
    dir.Mkdir("meta/sub");
  }

  // Starts the watcher on its own (detached) thread and waits until it watches.
  // `gate` (when given) holds every registration and upload until it opens.
  void Start(std::vector<std::string> paths = {}, std::shared_future<void> gate = {}) {
    if (paths.empty()) paths = {meta};
    auto ready = std::make_shared<std::promise<void>>();
    deps.registry = &registry;
    deps.pre_upload = [r = recorder, gate](const std::string& p) {
      if (gate.valid()) {
        r->Add("enter " + p);
        gate.wait();
      }
      r->Add("register " + p);
      return Error();
    };
    deps.auto_upload = [r = recorder, gate](const std::string& p) {
      if (gate.valid()) gate.wait();
      r->Add("upload " + p);
    };
    deps.watching = [ready] { ready->set_value(); };
    std::thread([paths, deps = deps, settings = settings] { (void)WatchPath(paths, settings, deps); }).detach();
    ASSERT_EQ(ready->get_future().wait_for(10s), std::future_status::ready);
  }

  std::string Picture() const { return R"({"type":"PICTURE","path":"/x.jpg"})"; }

  // Writes a file elsewhere and moves it in, as producers should.
  std::string MoveIn(const std::string& rel, const std::string& content) {
    const std::string tmp = dir.Write("staging/" + rel + ".tmp", content);
    const std::string to = meta + "/" + rel;
    EXPECT_EQ(std::rename(tmp.c_str(), to.c_str()), 0);
    return to;
  }

  // A sentinel handled after everything before it: proves what did not happen.
  void Sentinel(const std::string& rel = "zz-sentinel.meta") {
    const std::string p = MoveIn(rel, R"({"type":"ROSBAG"})");
    ASSERT_TRUE(recorder->WaitFor("register " + p)) << p;
  }

  TempDir dir;
  std::string meta;
  utils::MetaRegistry registry;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  WatchSettings settings;
  WatchDeps deps;
  LogCapture capture;
};

TEST_F(WatcherTest, DecidesBetweenAutomaticUploadAndRegistration) {
  // Settings are fixed for a watcher's run: one watcher per setting, each on
  // a directory of its own.
  const std::string on_dir = dir.Mkdir("meta/on");
  const std::string off_dir = dir.Mkdir("meta/off");
  Start({on_dir});
  settings.automatic_pictures = false;
  Start({off_dir});
  const struct {
    const char* name;
    std::string content;
    bool on;
    const char* want;
  } cases[] = {
      {"pic.meta", R"({"type":"PICTURE"})", true, "upload"},
      {"pic-off.meta", R"({"type":"PICTURE"})", false, "register"},
      {"lower.meta", R"({"type":"picture"})", true, "register"},
      {"bag-listed.meta", R"({"type":"ROSBAG","description":"listed"})", false, "upload"},
      {"bag.meta", R"({"type":"ROSBAG","description":"other"})", true, "register"},
  };
  for (const auto& c : cases) {
    const std::string p = MoveIn(std::string(c.on ? "on/" : "off/") + c.name, c.content);
    ASSERT_TRUE(recorder->WaitFor(std::string(c.want) + " " + p)) << c.name;
  }
  EXPECT_NE(registry.Load(on_dir + "/pic.meta"), nullptr);
  EXPECT_NE(registry.Load(off_dir + "/bag-listed.meta"), nullptr);
  EXPECT_EQ(registry.Load(on_dir + "/bag.meta"), nullptr);
  EXPECT_THAT(capture.Messages(Level::kInfo), ::testing::Contains(on_dir + "/pic.meta store"));
  // "init" follows the registration's return.
  EXPECT_TRUE(capture.WaitForMessage(on_dir + "/bag.meta init"));
}

TEST_F(WatcherTest, NameTest) {
  Start();
  for (const char* name : {"meta", "a.meta.tmp", "a.META", "x.metadata"}) MoveIn(name, Picture());
  const std::string dotmeta = MoveIn(".meta", R"({"type":"ROSBAG"})");
  ASSERT_TRUE(recorder->WaitFor("register " + dotmeta));
  Sentinel();
  EXPECT_EQ(recorder->Calls().size(), 2u) << ::testing::PrintToString(recorder->Calls());
  EXPECT_TRUE(IsMetaFileName("/a/b.meta"));
  EXPECT_FALSE(IsMetaFileName("/a.meta/b"));
}

TEST_F(WatcherTest, WrittenInPlaceIsHandledOnceWhateverTheTiming) {
  Start();
  // Created and written at once.
  const std::string a = dir.Write("meta/sub/a.meta", R"({"type":"ROSBAG"})");
  ASSERT_TRUE(recorder->WaitFor("register " + a));
  // Created empty and held open until its read failed, then written.
  const std::string b = meta + "/b.meta";
  const int fd = ::open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(capture.WaitForMessage("decode " + b));
  const std::string body = R"({"type":"ROSBAG"})";
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);
  ASSERT_TRUE(recorder->WaitFor("register " + b));
  // A later rewrite is not a creation.
  dir.Write("meta/b.meta", R"({"type":"ROSBAG","description":"again"})");
  Sentinel();
  const auto calls = recorder->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "register " + a), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "register " + b), 1);
}

TEST_F(WatcherTest, UnreadableAtCreationAndAtCloseIsDroppedAfterTwoErrors) {
  Start();
  const std::string p = dir.Write("meta/bad.meta", "not json");
  Sentinel();
  dir.Write("meta/bad.meta", "still not json");  // a rewrite: not handled again
  Sentinel("zz-second.meta");
  size_t errors = 0;
  for (const auto& m : capture.Messages(Level::kError)) errors += m.find(p) != std::string::npos;
  EXPECT_EQ(errors, 2u);
}

TEST_F(WatcherTest, DirectoriesAndWhatIsNotWatched) {
  Start();
  ASSERT_EQ(::mkdir((meta + "/d.meta").c_str(), 0755), 0);
  ASSERT_TRUE(capture.WaitForMessage("read " + meta + "/d.meta: not a regular file"));
  // Made after the start: not watched, also when removed and made again.
  dir.Mkdir("meta/later");
  dir.Write("meta/later/x.meta", Picture());
  std::filesystem::remove_all(meta + "/sub");
  dir.Write("meta/sub/y.meta", Picture());
  dir.Write("meta/d.meta/z.meta", Picture());
  Sentinel();
  EXPECT_EQ(recorder->Calls().size(), 1u) << ::testing::PrintToString(recorder->Calls());
}

TEST_F(WatcherTest, SpecialFilesMovedInCostOneErrorLineEach) {
  Start();
  const std::string made_fifo = dir.Fifo("staging/fifo");
  ASSERT_EQ(::symlink("/dev/zero", (dir / "staging/zero").c_str()), 0);
  const std::string made_socket = dir.Socket("staging/socket");
  const std::string made_tree = dir.Mkdir("staging/tree");
  const struct {
    const char* name;
    std::string made;
  } cases[] = {
      {"fifo", made_fifo},
      {"character device", dir / "staging/zero"},
      {"socket", made_socket},
      {"directory", made_tree},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = meta + "/special-" + std::to_string(++n) + ".meta";
    capture.Clear();
    ASSERT_EQ(std::rename(c.made.c_str(), to.c_str()), 0);
    // The loop goes on: the next meta file is handled.
    Sentinel("next-" + std::to_string(n) + ".meta");
    EXPECT_THAT(capture.Messages(Level::kError), ElementsAre("read " + to + ": not a regular file"));
  }
  EXPECT_EQ(registry.Size(), 0u);
}

TEST_F(WatcherTest, RootLinkIsFollowedInnerLinksAreNot) {
  const std::string other = dir.Mkdir("other");
  ASSERT_EQ(::symlink(other.c_str(), (meta + "/inner").c_str()), 0);
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(meta.c_str(), link.c_str()), 0);
  Start({link});
  dir.Write("other/o.meta", Picture());
  dir.Write("meta/v.meta", R"({"type":"ROSBAG"})");
  ASSERT_TRUE(recorder->WaitFor("register " + link + "/v.meta"));
  EXPECT_EQ(recorder->Calls().size(), 1u);
}

TEST_F(WatcherTest, MissingFirstPathStillWatchesTheSecond) {
  Start({dir / "missing", meta});
  EXPECT_THAT(capture.Messages(Level::kError),
              ElementsAre("lstat " + (dir / "missing") + ": no such file or directory"));
  Sentinel();
}

TEST_F(WatcherTest, FullQueueHoldsTheLoopAndLosesNothing) {
  settings.worker_count = 1;
  settings.queue_length = 0;
  std::promise<void> gate;
  Start({}, gate.get_future().share());
  std::vector<std::string> paths;
  for (const char* n : {"1.meta", "2.meta", "3.meta"}) paths.push_back(MoveIn(n, Picture()));
  // The first upload holds the only worker; the second waits in the hand-over.
  ASSERT_TRUE(capture.WaitForMessage(paths[1] + " store"));
  EXPECT_FALSE(capture.WaitForMessage(paths[2] + " store", 200ms));
  gate.set_value();
  ASSERT_TRUE(recorder->WaitFor("upload " + paths[2]));
  EXPECT_THAT(recorder->Calls(), ElementsAre("upload " + paths[0], "upload " + paths[1], "upload " + paths[2]));
}

TEST_F(WatcherTest, QueueOverflowIsReportedAndWatchingGoesOn) {
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  std::promise<void> gate;
  Start({}, gate.get_future().share());
  const std::string first = MoveIn("first.meta", R"({"type":"ROSBAG"})");
  ASSERT_TRUE(recorder->WaitFor("enter " + first));
  // The loop is held inside the first registration; each file below queues
  // a creation and a close.
  for (int i = 0; i < limit / 2 + 10; ++i) {
    const int fd = ::open((meta + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Moved in while the queue is full: its event is lost.
  const std::string lost = MoveIn("lost.meta", Picture());
  gate.set_value();
  ASSERT_TRUE(recorder->WaitFor("register " + first));
  // Until the loop has read up to the overflow mark the queue stays full.
  ASSERT_TRUE(capture.WaitForMessage("overflowed"));
  Sentinel();
  const auto errors = capture.Messages(Level::kError);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "inotify: event queue overflowed, events were lost"), 1);
  EXPECT_EQ(registry.Load(lost), nullptr);
  // The next start-up's load finds the missed picture (the empty files would
  // each cost it an error line).
  for (int i = 0; i < limit / 2 + 10; ++i) std::filesystem::remove(meta + "/f" + std::to_string(i));
  utils::MetaRegistry next_start;
  utils::ListMeta({meta, dir.Mkdir("dirty"), 1}, next_start);
  EXPECT_NE(next_start.Load(lost), nullptr);
}

// inotify_init1 with a full descriptor table fails with EMFILE. The table is
// full only around that call. Under the sanitizers even that is too much (their
// checks need descriptors of their own, and the error is made inside the call),
// so there the failure is handed in as it would come.
Result<std::unique_ptr<Inotify>> InotifyWithoutDescriptors() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return Error("inotify_init1: " + ErrnoText(EMFILE));
#endif
  rlimit rl{256, 256};
  ::setrlimit(RLIMIT_NOFILE, &rl);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  auto made = Inotify::New();
  for (int fd : fillers) ::close(fd);
  return made;
}

void WatchWithoutDescriptors() {
  WatchDeps deps;
  deps.make_inotify = InotifyWithoutDescriptors;
  (void)WatchPath({}, WatchSettings{}, deps);
}

TEST(WatcherDeathTest, FailingInotifyIsFatal) {
  EXPECT_EXIT(WatchWithoutDescriptors(), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] inotify_init1: too many open files");
}

}  // namespace
}  // namespace robot::watch
