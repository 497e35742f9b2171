// The upload-control node with its real pools and registry, a fake upload that
// can be held, a recording reply sender and a fake ROS side.
#include "watch/upload_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/thread_count.h"
#include "utils/paths.h"

namespace robot::watch {
namespace {

using namespace std::chrono_literals;
using robot::testing::LogCapture;
using robot::testing::TempDir;
using robot::testing::ThreadCount;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kCap = 20s;

// An upload that reads the meta file afresh (as the real one does) and then
// waits for a permit while held; counts what runs at once.
class FakeUpload {
 public:
  Result<UploadedItem> operator()(const std::string& meta_path) {
    auto record = utils::ReadMetaFile(meta_path);
    // The data file as the real upload would find it when reading its bytes.
    UploadedItem item;
    struct stat st {};
    if (record.ok() && ::stat(record.value()->Path.c_str(), &st) == 0) item.data = IdentityOf(st);
    std::unique_lock lock(mu_);
    ++started_;
    started_paths_.push_back(meta_path);
    max_running_ = std::max(max_running_, ++running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_ || permits_ > 0; });
    if (held_) --permits_;
    --running_;
    ++finished_;
    finished_paths_.push_back(meta_path);
    cv_.notify_all();
    if (!record.ok()) return record.error();
    if (!fail_.empty()) return Error(fail_);
    item.record = record.value();
    return item;
  }

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Permit(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void Fail(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  bool WaitStarted(int n) {
    return WaitUntil([&] { return started_ >= n; });
  }
  bool WaitFinished(int n) {
    return WaitUntil([&] { return finished_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int max_running() {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  std::vector<std::string> started_paths() {
    std::lock_guard lock(mu_);
    return started_paths_;
  }
  std::vector<std::string> finished_paths() {
    std::lock_guard lock(mu_);
    return finished_paths_;
  }

 private:
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kCap, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int permits_ = 0;
  int started_ = 0;
  int finished_ = 0;
  int running_ = 0;
  int max_running_ = 0;
  std::vector<std::string> started_paths_;
  std::vector<std::string> finished_paths_;
  std::string fail_;
};

class RecordingSender final : public ros2::EmptyServiceResponseSender {
 public:
  explicit RecordingSender(Error result = {}) : result_(std::move(result)) {}
  Error SendResponse(const ros2::Empty_Response&) override {
    ++sent;
    return result_;
  }
  int sent = 0;

 private:
  Error result_;
};

class UploadNodeTest : public ::testing::Test {
 protected:
  UploadNodeTest() { node_ = std::make_unique<UploadNode>(Options()); }

  // Every pass's workers have left, so no task still uses the fixture.
  void TearDown() override {
    upload_.ReleaseAll();
    std::lock_guard lock(pools_mu_);
    for (const auto& pool : pools_) pool->Join();
  }

  UploadNodeOptions Options() {
    UploadNodeOptions options;
    options.upload.registry = &registry_;
    options.upload_picture = [this](const std::string& p) { return upload_(p); };
    options.pool_started = [this](const std::shared_ptr<WorkPool>& pool) {
      std::lock_guard lock(pools_mu_);
      pools_.push_back(pool);
    };
    return options;
  }

  // A pending item: its data file, its meta file and its registry entry.
  struct Item {
    std::string meta;
    std::string data;
  };
  Item Add(const std::string& name, const std::string& data_name = "", bool tree = false) {
    Item item;
    const std::string data = "data/" + (data_name.empty() ? name + ".jpg" : data_name);
    item.data = tree ? dir_.Mkdir(data) : dir_.Write(data, "pixels");
    if (tree) dir_.Write(data + "/inner/x.bin", "x");
    item.meta = dir_.Write("meta/" + name + ".meta", R"({"type":"PICTURE","path":")" + item.data + "\"}");
    auto record = utils::ReadMetaFile(item.meta);
    EXPECT_TRUE(record.ok());
    registry_.Store(item.meta, record.value());
    return item;
  }

  // turn_on on a thread of its own, as the node thread would run it.
  std::future<int> TurnOnAsync() {
    return std::async(std::launch::async, [this] {
      RecordingSender sender;
      node_->TurnOn({}, {}, sender);
      return sender.sent;
    });
  }

  static bool Gone(const Item& item) { return utils::NotExist(item.meta) && utils::NotExist(item.data); }
  // A task removes the files after its upload returned: wait (bounded) for
  // `done` to hold.
  static bool Eventually(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + kCap; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  bool AllGone(const std::vector<Item>& items) {
    return Eventually([&] {
      return registry_.Size() == 0 && std::all_of(items.begin(), items.end(), [](const Item& i) { return Gone(i); });
    });
  }
  static bool Kept(const Item& item) { return !utils::NotExist(item.meta) && !utils::NotExist(item.data); }

  TempDir dir_;
  utils::MetaRegistry registry_;
  FakeUpload upload_;
  std::mutex pools_mu_;
  std::vector<std::shared_ptr<WorkPool>> pools_;
  std::unique_ptr<UploadNode> node_;
  LogCapture log_;
};

TEST_F(UploadNodeTest, EmptyRegistryRepliesAndLeavesNoThreads) {
  {
    // A first pass starts what lives on after it (a sanitizer's own thread).
    RecordingSender sender;
    node_->TurnOn({}, {}, sender);
    std::lock_guard lock(pools_mu_);
    pools_.at(0)->Join();
  }
  const int baseline = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    RecordingSender sender;
    node_->TurnOn({}, {}, sender);
    ASSERT_EQ(sender.sent, 1);
  }
  const auto messages = log_.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "upload PictureManager file over"), 101);
  // Each pass's workers leave once it is drained (300 threads otherwise).
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline; }))
      << ThreadCount() << " threads, " << baseline << " before";
}

// 30 entries, uploads held: 3 run, 20 wait, so the pass can hand over its
// last entry (and reply) only once 10 have started.
TEST_F(UploadNodeTest, ReplyWaitsForRoomAndAtMostThreeRun) {
  upload_.Hold();
  std::vector<Item> items;
  for (int i = 0; i < 30; ++i) items.push_back(Add("p" + std::to_string(i)));
  auto reply = TurnOnAsync();
  ASSERT_TRUE(upload_.WaitStarted(3));
  for (int started = 3; started < 9; ++started) {
    upload_.Permit(1);
    ASSERT_TRUE(upload_.WaitStarted(started + 1));
  }
  EXPECT_EQ(upload_.started(), 9);
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout) << "replied with 21 entries not yet queued";
  upload_.Permit(1);
  ASSERT_EQ(reply.wait_for(kCap), std::future_status::ready);
  EXPECT_EQ(reply.get(), 1);
  upload_.ReleaseAll();
  ASSERT_TRUE(upload_.WaitFinished(30));
  EXPECT_EQ(upload_.max_running(), 3);
  EXPECT_TRUE(AllGone(items));
  EXPECT_THAT(log_.Messages(), Contains(items[0].meta + "  start upload"));
}

// Two passes while the first one's uploads are held: the second finds every
// entry claimed, queues nothing and ends its pool; each item is uploaded and
// removed once, by the first pass.
TEST_F(UploadNodeTest, TwoPassesRemoveEachItemOnce) {
  upload_.Hold();
  const Item a = Add("a"), b = Add("b");
  EXPECT_EQ(TurnOnAsync().get(), 1);
  ASSERT_TRUE(upload_.WaitStarted(2));
  EXPECT_EQ(TurnOnAsync().get(), 1);
  std::shared_ptr<WorkPool> second;
  {
    std::lock_guard lock(pools_mu_);
    ASSERT_EQ(pools_.size(), 2u);
    second = pools_[1];
  }
  // Its workers leave only once it is drained: a queued retry would hold them.
  auto joined = std::make_shared<std::promise<void>>();
  auto drained = joined->get_future();
  std::thread([second, joined] {
    second->Join();
    joined->set_value();
  }).detach();
  EXPECT_EQ(drained.wait_for(kCap), std::future_status::ready) << "the second pass queued a claimed entry";
  EXPECT_EQ(upload_.started(), 2);
  EXPECT_THAT(log_.Messages(Level::kWarning), ::testing::IsEmpty());
  upload_.ReleaseAll();
  ASSERT_TRUE(upload_.WaitFinished(2));
  EXPECT_TRUE(AllGone({a, b}));
  EXPECT_THAT(upload_.started_paths(), ::testing::UnorderedElementsAre(a.meta, b.meta));
}

TEST_F(UploadNodeTest, RetryOutcomes) {
  const Item ok = Add("ok");
  const Item tree = Add("tree", "dir", true);
  const Item bad = Add("bad");
  node_->RetryUploadTask(ok.meta);
  node_->RetryUploadTask(tree.meta);
  EXPECT_TRUE(Gone(ok));
  EXPECT_TRUE(Gone(tree)) << "a data directory goes whole";
  EXPECT_EQ(registry_.Load(ok.meta), nullptr);
  EXPECT_EQ(registry_.Load(tree.meta), nullptr);
  EXPECT_THAT(log_.Messages(), Contains(ok.meta + "  start upload"));

  upload_.Fail("code = Unavailable desc = down");
  log_.Clear();
  node_->RetryUploadTask(bad.meta);
  EXPECT_TRUE(Kept(bad));
  EXPECT_NE(registry_.Load(bad.meta), nullptr);
  EXPECT_THAT(log_.Messages(Level::kError), ElementsAre("upload file error:  code = Unavailable desc = down"));
}

// An entry replaced while its upload ran (the meta file's name reused) keeps
// its entry and its files; so does the old data the task did not own anymore.
TEST_F(UploadNodeTest, NameReusedDuringTheUploadKeepsTheNewItem) {
  upload_.Hold();
  const Item old_item = Add("x");
  auto task = std::async(std::launch::async, [&] { node_->RetryUploadTask(old_item.meta); });
  ASSERT_TRUE(upload_.WaitStarted(1));
  const Item new_item = Add("x", "x-second.jpg");  // same meta path, new record
  upload_.ReleaseAll();
  ASSERT_EQ(task.wait_for(kCap), std::future_status::ready);
  ASSERT_NE(registry_.Load(new_item.meta), nullptr);
  EXPECT_EQ(registry_.Load(new_item.meta)->Path, new_item.data);
  EXPECT_TRUE(Kept(new_item));
}

TEST_F(UploadNodeTest, TurnOffStopsNothingQueuedAndSendFailuresAreIgnored) {
  upload_.Hold();
  std::vector<Item> items;
  for (int i = 0; i < 5; ++i) items.push_back(Add("q" + std::to_string(i)));
  RecordingSender failing_on(Error("reply reader did not match"));
  node_->TurnOn({}, {}, failing_on);
  RecordingSender failing_off(Error("reply reader did not match"));
  node_->TurnOff({}, {}, failing_off);
  EXPECT_EQ(failing_on.sent, 1);
  EXPECT_EQ(failing_off.sent, 1);
  upload_.ReleaseAll();
  ASSERT_TRUE(upload_.WaitFinished(5));
  EXPECT_TRUE(AllGone(items));
  // Switched off: the next pass queues nothing.
  const Item later = Add("later");
  node_->StartUpload();
  EXPECT_EQ(upload_.started(), 5);
  EXPECT_TRUE(Kept(later));
}

// ---- the node run over a fake ROS side ----

struct RosScript {
  int fail_at = 0;  // 1 context, 2 node, 3 turn_on service, 4 turn_off service
  Error spin_error;
  std::vector<std::string> events;
  std::map<std::string, ros2::EmptyServiceRequestHandler> handlers;
};

class FakeRos final : public UploadNodeRos {
 public:
  explicit FakeRos(RosScript& script) : s_(script) {}
  ~FakeRos() override {
    if (node_made_) s_.events.push_back("close");
  }
  Error NewContext() override { return Step(1, "context"); }
  Error NewNode(std::string_view name, std::string_view ns) override {
    if (Error e = Step(2, std::string("node ") + std::string(ns) + std::string(name))) return e;
    node_made_ = true;
    return {};
  }
  Error NewEmptyService(std::string_view name, ros2::EmptyServiceRequestHandler handler) override {
    const int step = name == kTurnOnService ? 3 : 4;
    if (Error e = Step(step, "service " + std::string(name))) return e;
    s_.handlers[std::string(name)] = std::move(handler);
    return {};
  }
  Error Spin() override {
    s_.events.push_back("spin");
    RecordingSender sender;
    s_.handlers.at(kTurnOnService)({}, {}, sender);
    s_.events.push_back("turn_on replied " + std::to_string(sender.sent));
    return s_.spin_error;
  }

 private:
  Error Step(int n, std::string what) {
    if (s_.fail_at == n) return Error("cannot make " + what);
    s_.events.push_back(std::move(what));
    return {};
  }
  RosScript& s_;
  bool node_made_ = false;
};

class UploadNodeRunTest : public UploadNodeTest {
 protected:
  Error Run(RosScript& script) {
    UploadNodeOptions options = Options();
    options.new_ros = [&script] { return std::make_unique<FakeRos>(script); };
    node_ = std::make_unique<UploadNode>(options);
    return node_->RosService([&script] { script.events.push_back("running"); });
  }
};

TEST_F(UploadNodeRunTest, SetUpFailures) {
  const struct {
    int fail_at;
    const char* error;
    std::vector<std::string> events;
  } cases[] = {
      {1, "cannot make context", {}},
      {2, "cannot make node /kestrune_upload_data", {"context"}},
      {3, "cannot make service /kestrune_upload_data/turn_on", {"context", "node /kestrune_upload_data", "close"}},
      {4,
       "cannot make service /kestrune_upload_data/turn_off",
       {"context", "node /kestrune_upload_data", "service /kestrune_upload_data/turn_on", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    log_.Clear();
    RosScript script;
    script.fail_at = c.fail_at;
    EXPECT_EQ(Run(script).message(), c.error);
    EXPECT_EQ(script.events, c.events) << "never running; the node closed once made";
    EXPECT_THAT(log_.Messages(), ::testing::Not(Contains("node spin")));
  }
}

TEST_F(UploadNodeRunTest, SpinEndsWithoutReturningItsError) {
  RosScript script;
  script.spin_error = Error("waiting for samples failed: error");
  EXPECT_FALSE(Run(script));
  EXPECT_EQ(script.events,
            (std::vector<std::string>{"context", "node /kestrune_upload_data", "service /kestrune_upload_data/turn_on",
                                      "service /kestrune_upload_data/turn_off", "running", "spin", "turn_on replied 1",
                                      "close"}));
  const auto entries = log_.Entries();
  const auto spin =
      std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.message == "node spin"; });
  ASSERT_NE(spin, entries.end());
  EXPECT_EQ(spin->level, Level::kInfo);
  EXPECT_THAT(log_.Messages(Level::kError), ElementsAre("waiting for samples failed: error"));
}

// Every run starts switched off, whatever the last one left.
TEST_F(UploadNodeRunTest, EachRunStartsSwitchedOff) {
  RosScript script;
  ASSERT_FALSE(Run(script));  // its spin switched uploading on
  const Item item = Add("after");
  script.fail_at = 1;
  EXPECT_TRUE(node_->RosService());  // the next run of the same node fails at once
  node_->StartUpload();
  EXPECT_EQ(upload_.started(), 0);
  EXPECT_TRUE(Kept(item));
}

}  // namespace
}  // namespace robot::watch
