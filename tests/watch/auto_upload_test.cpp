// The watcher with its real cloud-facing steps: the TLS metadata fake, moto,
// real inotify.
#include "watch/auto_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include "conf/config.h"
#include "pipeline_fixture.h"
#include "utils/paths.h"
#include "watch/watcher.h"

namespace robot::watch {
namespace {

using namespace std::chrono_literals;
using robot::testing::kFinishUplod;
using robot::testing::kPrepareUpload;
using robot::testing::kUpdateState;
using ::testing::Contains;
using ::testing::HasSubstr;

class AutoUploadTest : public ::testing::Test, public PipelineFixture {
 protected:
  void SetUp() override {
    conf::CurrentConfig = conf::Config{};
    conf::CurrentConfig.Workerpool = {2, 10};
    conf::CurrentConfig.AutoUpload.On = true;
    conf::AutoUploadSet = {"listed"};
    auto_options.registry = &registry;
    auto_options.ops = ops.get();
    auto_options.s3 = s3_options;
    meta_dir = dir.Mkdir("meta");
  }

  void StartWatcher() {
    auto ready = std::make_shared<std::promise<void>>();
    WatchDeps deps;
    deps.registry = &registry;
    deps.preUpload = [o = auto_options](const std::string& p) { return PreUploadRosbagFile(p, o); };
    deps.autoUpload = [o = auto_options](const std::string& p) { autoUploadTask(p, o); };
    deps.watching = [ready] { ready->set_value(); };
    std::thread([deps, dir = meta_dir, errors = errors] { WatchPath({dir}, *errors, deps); }).detach();
    ASSERT_EQ(ready->get_future().wait_for(10s), std::future_status::ready);
  }

  // A data file and its meta file, written elsewhere and moved in.
  struct Item {
    std::string meta;
    std::string data;
  };
  Item Drop(const std::string& name, const std::string& members, size_t size = 1000, std::string data_name = "") {
    if (data_name.empty()) data_name = name + ".bin";
    const std::string data = dir.Write("data/" + data_name, std::string(size, 'p'));
    const std::string tmp = dir.Write("staging/" + name,
                                      "{" + members + R"(,"collect_time":"2024-07-04 10:05:19","path":")" + data + "\"}");
    const std::string to = meta_dir + "/" + name;
    EXPECT_EQ(std::rename(tmp.c_str(), to.c_str()), 0);
    return {to, data};
  }

  std::string meta_dir;
  utils::MetaRegistry registry;
  AutoUploadOptions auto_options;
  std::shared_ptr<WatchErrors> errors = std::make_shared<WatchErrors>();
};

TEST_F(AutoUploadTest, AutomaticItemsAreUploadedAndRemoved) {
  AnswerWithMotoToken("auto/pic");
  StartWatcher();
  const Item pic = Drop("pic.meta", R"("type":"PICTURE")", 5242881);
  ASSERT_TRUE(capture.WaitForMessage(pic.data + " Upload success", 60s));
  ASSERT_TRUE(calls.WaitFor(kFinishUplod, 1));
  // Registration and completion on one connection.
  const auto prepare = calls.Calls(kPrepareUpload).at(0);
  const auto finish = calls.Calls(kFinishUplod).at(0);
  EXPECT_EQ(prepare.peer, finish.peer);
  const auto reg = prepare.Request<meta_backend::PrepareUploadRequest>().meta();
  const auto fin = finish.Request<meta_backend::FinishUplodRequest>().meta();
  EXPECT_EQ(fin.metaid().uuid(), reg.metaid().uuid());
  EXPECT_EQ(reg.metapath(), "pic.meta");
  const auto stored = SharedMoto().Inspect("auto/pic");
  EXPECT_EQ(fin.etag(), stored.etag);
  EXPECT_EQ(fin.contentlength(), 5242881);
  EXPECT_EQ(stored.metadata.at("orgin_file"), "pic.meta.bin");
  EXPECT_EQ(stored.metadata.at("robothostname").empty(), false);
  // Entry and both files go once the task is done.
  for (int i = 0; i < 200 && registry.Load(pic.meta) != nullptr; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(registry.Load(pic.meta), nullptr);
  EXPECT_TRUE(utils::NotExist(pic.meta));
  EXPECT_TRUE(utils::NotExist(pic.data));
  EXPECT_EQ(calls.Count(kUpdateState), 0u);
  EXPECT_THAT(capture.Messages(), Contains(pic.meta + " store"));
  EXPECT_THAT(capture.Messages(), Contains(pic.meta + " start upload"));
}

TEST_F(AutoUploadTest, Decisions) {
  AnswerWithMotoToken("auto/decided");
  StartWatcher();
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf::CurrentConfig.AutoUpload.On = c.on;
    conf::AutoUploadSet = listed_empty(c.name) ? std::unordered_set<std::string>{"listed", ""}
                                               : std::unordered_set<std::string>{"listed"};
    const Item item = Drop(c.name, c.members);
    if (c.automatic) {
      ASSERT_TRUE(capture.WaitForMessage(item.data + " Upload success", 60s));
    } else {
      ASSERT_TRUE(capture.WaitForMessage(item.meta + " init"));
      EXPECT_FALSE(utils::NotExist(item.meta));
      EXPECT_FALSE(utils::NotExist(item.data));
      EXPECT_EQ(registry.Load(item.meta), nullptr);
    }
  }
}

TEST_F(AutoUploadTest, FailuresKeepEntryAndFiles) {
  StartWatcher();
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* error;
  };
  const Case cases[] = {
      {"prepare.meta",
       [&] { meta.Push(kPrepareUpload, {grpc::Status(grpc::StatusCode::UNAVAILABLE, "later"), nullptr}); },
       "code = Unavailable"},
      {"s3.meta", [&] { AnswerWithMotoToken("fail/s3"); /* the bucket below does not exist */ }, "NoSuchBucket"},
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
    ASSERT_TRUE(capture.WaitFor([&](const auto& e) {
      return e.level == Level::kError && e.message.find(c.error) != std::string::npos;
    }, 60s));
    EXPECT_NE(registry.Load(item.meta), nullptr);
    EXPECT_FALSE(utils::NotExist(item.meta));
    EXPECT_FALSE(utils::NotExist(item.data));
  }
  EXPECT_EQ(calls.Count(kUpdateState), 0u);
}

TEST_F(AutoUploadTest, FailedRegistrationStillLogsInit) {
  StartWatcher();
  meta.Push(kPrepareUpload, {grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), nullptr});
  conf::CurrentConfig.AutoUpload.On = false;
  const Item item = Drop("r.meta", R"("type":"ROSBAG")");
  ASSERT_TRUE(capture.WaitForMessage(item.meta + " init"));
  const auto messages = capture.Messages();
  const auto init = std::find(messages.begin(), messages.end(), item.meta + " init");
  ASSERT_NE(init, messages.begin());
  EXPECT_THAT(*(init - 1), HasSubstr("code = Unavailable desc = down"));
}

TEST_F(AutoUploadTest, ReusedNameKeepsTheNewerItem) {
  AnswerWithMotoToken("reuse/obj");
  meta.Hold(kFinishUplod);
  StartWatcher();
  const Item a = Drop("x.meta", R"("type":"PICTURE")");
  ASSERT_TRUE(meta.WaitHeld(1, 60s));  // A is uploaded, its completion held
  // Item B under the same name, with data of its own.
  const Item b = Drop("x.meta", R"("type":"PICTURE","description":"second")", 1000, "b.bin");
  auto stores = [&] {
    const auto m = capture.Messages();
    return std::count(m.begin(), m.end(), b.meta + " store");
  };
  for (int i = 0; i < 500 && stores() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(stores(), 2);
  const auto b_record = registry.Load(b.meta);
  ASSERT_NE(b_record, nullptr);
  EXPECT_EQ(b_record->Description, "second");
  meta.Release(kFinishUplod);
  ASSERT_TRUE(calls.WaitFor(kFinishUplod, 2, 60s));
  ASSERT_TRUE(capture.WaitForMessage(b.data + " Upload success", 60s));
  for (int i = 0; i < 200 && registry.Load(b.meta) != nullptr; ++i) std::this_thread::sleep_for(20ms);
  // A's task found a newer record and removed nothing; B's task removed B.
  EXPECT_FALSE(utils::NotExist(a.data)) << "A's task must not remove files it did not upload";
  EXPECT_EQ(registry.Load(b.meta), nullptr);
  EXPECT_TRUE(utils::NotExist(b.meta));
  EXPECT_TRUE(utils::NotExist(b.data));
}

TEST(DeleteFileTest, DataPaths) {
  robot::testing::TempDir dir;
  robot::testing::LogCapture capture;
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    const std::string meta = dir.Write("m.meta", "{}");
    utils::MetaFileInfo info;
    info.Path = std::string(c.name) == "directory" ? dir / "tree" : c.data;
    EXPECT_FALSE(deleteFile(meta, info));
    EXPECT_TRUE(utils::NotExist(meta));
    EXPECT_EQ(capture.Messages(Level::kError).size(), c.refused ? 1u : 0u);
    if (!c.refused) {
      EXPECT_TRUE(utils::NotExist(info.Path));
    }
  }
  EXPECT_FALSE(utils::NotExist(target)) << "a link goes, not its target";
  EXPECT_FALSE(utils::NotExist(dir.path()));
}

TEST_F(AutoUploadTest, SamePathQueuedTwice) {
  AnswerWithMotoToken("twice/obj");
  const Item item = Drop("t.meta", R"("type":"PICTURE")");
  auto record = utils::ReadMetaFile(item.meta);
  ASSERT_TRUE(record.ok());
  registry.Store(item.meta, record.value());
  autoUploadTask(item.meta, auto_options);
  EXPECT_TRUE(utils::NotExist(item.meta));
  EXPECT_EQ(registry.Load(item.meta), nullptr);
  // The later task finds the meta file gone: its read fails, nothing else happens.
  capture.Clear();
  autoUploadTask(item.meta, auto_options);
  EXPECT_THAT(capture.Messages(Level::kError), ::testing::ElementsAre(HasSubstr("no such file or directory")));
  EXPECT_EQ(calls.Count(kPrepareUpload), 1u);
}

}  // namespace
}  // namespace robot::watch
