// The upload-control node's retries through the real upload: the TLS metadata
// fake and moto.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <set>

#include "pipeline_fixture.h"
#include "support/thread_count.h"
#include "utils/paths.h"
#include "watch/upload_node.h"

namespace robot::watch {
namespace {

using namespace std::chrono_literals;
using robot::testing::kFinishUplod;
using robot::testing::kPrepareUpload;
using robot::testing::UnnamedThreadCount;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class UploadNodePipelineTest : public ::testing::Test, public PipelineFixture {
 protected:
  UploadNodePipelineTest() {
    UploadNodeOptions o;
    o.upload.registry = &registry;
    o.upload.ops = ops.get();
    o.upload.s3 = s3_options;
    o.pool_started = passes.Recorder();
    node = std::make_unique<UploadNode>(o);
  }

  // No pass's task may outlive the fixture.
  void TearDown() override { EXPECT_TRUE(passes.WaitEnded()); }

  // turn_on as the node thread runs it; true once it replied.
  bool TurnOn() {
    CountingSender sender;
    node->TurnOn({}, {}, sender);
    return sender.sent == 1;
  }

  // Bounded wait for `done` to hold.
  static bool Eventually(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  struct Item {
    std::string meta;
    std::string data;
  };
  Item Add(const std::string& name, const std::string& data_name) {
    Item item;
    item.data = dir.Write("data/" + data_name, std::string(3000, 'p'));
    item.meta = dir.Write("meta/" + name,
                          R"({"type":"PICTURE","collect_time":"2024-07-04 10:05:19","path":")" + item.data + "\"}");
    auto record = utils::ReadMetaFile(item.meta);
    EXPECT_TRUE(record.ok());
    registry.Store(item.meta, record.value());
    return item;
  }
  static bool Gone(const Item& i) { return utils::NotExist(i.meta) && utils::NotExist(i.data); }
  static bool Kept(const Item& i) { return !utils::NotExist(i.meta) && !utils::NotExist(i.data); }

  utils::MetaRegistry registry;
  PassPools passes;
  std::unique_ptr<UploadNode> node;
};

TEST_F(UploadNodePipelineTest, RetrySucceedsOrFails) {
  AnswerWithMotoToken("retry/obj");
  // (A data directory, which only a removal can meet, is in upload_node_test.)
  const struct {
    const char* name;
    bool fail;
  } cases[] = {{"file.meta", false}, {"failing.meta", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    const Item item = Add(c.name, std::string(c.name) + ".data");
    if (c.fail) meta.Push(kFinishUplod, {grpc::Status(grpc::StatusCode::INTERNAL, "db"), nullptr});
    node->RetryUploadTask(item.meta);
    EXPECT_THAT(capture.Messages(), Contains(item.meta + "  start upload"));
    if (c.fail) {
      EXPECT_THAT(capture.Messages(Level::kError),
                  ElementsAre("upload file error:  rpc error: code = Internal desc = db"));
      EXPECT_TRUE(Kept(item));
      EXPECT_NE(registry.Load(item.meta), nullptr);
    } else {
      EXPECT_THAT(capture.Messages(Level::kError), ::testing::IsEmpty());
      EXPECT_TRUE(Gone(item));
      EXPECT_EQ(registry.Load(item.meta), nullptr);
    }
  }
}

// The meta file's name reused while the retry waits for its completion
// report: the new item keeps its entry and files, and the old item's data,
// uploaded and owned by nobody now, is removed.
TEST_F(UploadNodePipelineTest, NameReusedWhileTheRetryIsHeld) {
  AnswerWithMotoToken("reuse/retry");
  meta.Hold(kFinishUplod);
  const Item old_item = Add("x.meta", "old.jpg");
  auto task = std::async(std::launch::async, [&] { node->RetryUploadTask(old_item.meta); });
  ASSERT_TRUE(meta.WaitHeld(1, 60s));
  const Item new_item = Add("x.meta", "new.jpg");
  meta.Release(kFinishUplod);
  ASSERT_EQ(task.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(capture.WaitForMessage(old_item.data + " Upload success"));
  ASSERT_NE(registry.Load(new_item.meta), nullptr);
  EXPECT_EQ(registry.Load(new_item.meta)->Path, new_item.data);
  EXPECT_TRUE(Kept(new_item));
  EXPECT_TRUE(utils::NotExist(old_item.data));
}

// A stale picture entry whose meta file was then replaced, under the same
// name, by a bag that is only registered: turn_on uploads nothing and
// removes nothing; the bag waits for the cloud to ask for it.
TEST_F(UploadNodePipelineTest, RetrySkipsAMetaFileReplacedSinceItWasRegistered) {
  AnswerWithMotoToken("replaced/obj");
  const AutoUploadOptions auto_options{&registry, ops.get(), s3_options};
  const struct {
    const char* name;
    bool in_place;
  } cases[] = {{"renamed-over", false}, {"rewritten-in-place", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const Item a = Add(name + ".meta", name + ".jpg");
    const std::string bag = dir.Write("data/" + name + ".bag", "bag bytes");
    const std::string b_text =
        R"({"type":"ROSBAG","collect_time":"2024-07-04 10:05:19","path":")" + bag + R"(","map_id":"m"})";
    if (c.in_place) {
      dir.Write("meta/" + name + ".meta", b_text);
    } else {
      const std::string staged = dir.Write("staging/" + name + ".meta", b_text);
      ASSERT_EQ(std::rename(staged.c_str(), a.meta.c_str()), 0);
    }
    ASSERT_FALSE(PreUploadRosbagFile(a.meta, auto_options));  // as the watcher does with a bag
    calls.Clear();
    capture.Clear();
    ASSERT_TRUE(TurnOn());
    ASSERT_TRUE(passes.WaitEnded());
    EXPECT_THAT(capture.Messages(Level::kWarning),
                ElementsAre("meta file replaced since it was registered: " + a.meta));
    EXPECT_THAT(capture.Messages(Level::kError), ::testing::IsEmpty());
    EXPECT_EQ(calls.Count(), 0u) << "nothing registered for A";
    EXPECT_FALSE(SharedMoto().Inspect("replaced/obj").error.empty()) << "nothing stored for A";
    EXPECT_EQ(testing::ReadAll(a.meta), b_text);
    EXPECT_EQ(testing::ReadAll(bag), "bag bytes");
    EXPECT_FALSE(utils::NotExist(a.data));
    EXPECT_NE(registry.Load(a.meta), nullptr);
    registry.Delete(a.meta);  // the next row's pass sees only its own entry
  }
}

// Twenty turn_on calls at once while ten pictures wait: the first pass
// claims every entry and the others find them claimed, reply and end empty.
// Each picture is registered and stored once; the passes' threads go.
TEST_F(UploadNodePipelineTest, RepeatedTurnOnUploadsEachPictureOnce) {
  // Each registration gets a key of its own, so that moto counts the uploads.
  std::atomic<int> registered{0};
  meta.SetResponder(kPrepareUpload, [&](const google::protobuf::Message& request) {
    const auto& req = static_cast<const meta_backend::PrepareUploadRequest&>(request);
    return MotoTokenAnswer("storm/" + req.meta().metapath() + "/" + std::to_string(registered++));
  });
  auto add = [&](const std::string& prefix, int n) {
    std::vector<Item> items;
    for (int i = 0; i < n; ++i) items.push_back(Add(prefix + std::to_string(i) + ".meta", prefix + std::to_string(i)));
    return items;
  };
  auto all_gone = [&](const std::vector<Item>& items) {
    return Eventually([&] { return registry.Size() == 0 && std::all_of(items.begin(), items.end(), Gone); });
  };
  // A first pass of three uploads at once starts what lives on after it.
  const auto warm = add("warm", 3);
  ASSERT_TRUE(TurnOn());
  ASSERT_TRUE(all_gone(warm));
  ASSERT_TRUE(passes.WaitEnded());
  // The passes' workers; gRPC's own threads grow with load and stay.
  const int baseline = UnnamedThreadCount();
  calls.Clear();

  const auto pictures = add("p", 10);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(TurnOn()) << "call " << i;
  ASSERT_TRUE(all_gone(pictures));
  ASSERT_TRUE(passes.WaitEnded());
  std::multiset<std::string> registered_names;
  for (const auto& call : calls.Calls(kPrepareUpload)) {
    registered_names.insert(call.Request<meta_backend::PrepareUploadRequest>().meta().metapath());
  }
  std::multiset<std::string> expected;
  for (const Item& p : pictures) expected.insert(p.meta.substr(p.meta.rfind('/') + 1));
  EXPECT_EQ(registered_names, expected);
  EXPECT_EQ(SharedMoto().List("storm/p").size(), pictures.size());
  EXPECT_THAT(capture.Messages(Level::kError), ::testing::IsEmpty());
  EXPECT_TRUE(Eventually([&] { return UnnamedThreadCount() <= baseline; }))
      << UnnamedThreadCount() << " threads, " << baseline << " before";
}

}  // namespace
}  // namespace robot::watch
