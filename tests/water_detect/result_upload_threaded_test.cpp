// Several pool workers uploading at once, sharing one data-service client:
// a hand-written stub that records, so that ThreadSanitizer sees every line
// of ours (real gRPC calls stay out of TSan builds).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "peers/s3_peers.h"
#include "result_fixtures.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/paths.h"
#include "watch/workpool.h"
#include "water_detect/result_upload.h"

namespace robot::water_detect {
namespace {

using ::testing::IsEmpty;
namespace mtm = manage_task_map;

// Each create request's payload s3key is recorded under a mutex. The other synchronous calls
// return an UNIMPLEMENTED status, and every async hook returns nullptr. One instance is handed to
// all workers, so the recording must hold up under concurrent calls.
class RecordingStub final : public client::DirtyDetectDataServerClient {
 public:
  grpc::Status CreateDirtyDetectData(grpc::ClientContext*, const mtm::CreateDirtyDetectDataReq& request,
                                     mtm::CreateDirtyDetectDataResp*) override {
    // Four pool workers can reach this on the same instance at once. Without the lock, the
    // push_back calls would race and ThreadSanitizer would report it.
    std::lock_guard lock(mu_);
    keys_.push_back(request.payload().s3key());
    return grpc::Status::OK;
  }
  // Returns a copy taken under the lock, so the test reads a consistent snapshot and never holds a
  // reference into the guarded vector.
  std::vector<std::string> keys() const {
    std::lock_guard lock(mu_);
    return keys_;
  }

  grpc::Status ReadDirtyDetectDataById(grpc::ClientContext*, const mtm::ReadDirtyDetectDataByIdReq&,
                                       mtm::ReadDirtyDetectDataByIdResp*) override {
    return Unused();
  }
  grpc::Status UpdateDirtyDetectData(grpc::ClientContext*, const mtm::UpdateDirtyDetectDataReq&,
                                     mtm::UpdateDirtyDetectDataResp*) override {
    return Unused();
  }
  grpc::Status DeleteDirtyDetectData(grpc::ClientContext*, const mtm::DeleteDirtyDetectDataReq&,
                                     google::protobuf::Empty*) override {
    return Unused();
  }
  grpc::Status ListDirtyDetectData(grpc::ClientContext*, const mtm::ListDirtyDetectDataReq&,
                                   mtm::ListDirtyDetectDataResp*) override {
    return Unused();
  }

 private:
  // Shared by every RPC the upload is not expected to use. Each one answers with UNIMPLEMENTED and
  // the text "not used", and does not record anything.
  static grpc::Status Unused() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not used"); }
// Defines both raw async hooks for one RPC, returning nullptr. They exist only so that the stub
// overrides every pure virtual of the gRPC client interface and can be instantiated.
#define ROBOT_NO_ASYNC(Name, Req, Resp)                                                                      \
  grpc::ClientAsyncResponseReaderInterface<Resp>* Async##Name##Raw(grpc::ClientContext*, const Req&,         \
                                                                   grpc::CompletionQueue*) override {        \
    return nullptr;                                                                                          \
  }                                                                                                          \
  grpc::ClientAsyncResponseReaderInterface<Resp>* PrepareAsync##Name##Raw(grpc::ClientContext*, const Req&,  \
                                                                          grpc::CompletionQueue*) override { \
    return nullptr;                                                                                          \
  }
  ROBOT_NO_ASYNC(CreateDirtyDetectData, mtm::CreateDirtyDetectDataReq, mtm::CreateDirtyDetectDataResp)
  ROBOT_NO_ASYNC(ReadDirtyDetectDataById, mtm::ReadDirtyDetectDataByIdReq, mtm::ReadDirtyDetectDataByIdResp)
  ROBOT_NO_ASYNC(UpdateDirtyDetectData, mtm::UpdateDirtyDetectDataReq, mtm::UpdateDirtyDetectDataResp)
  ROBOT_NO_ASYNC(DeleteDirtyDetectData, mtm::DeleteDirtyDetectDataReq, google::protobuf::Empty)
  ROBOT_NO_ASYNC(ListDirtyDetectData, mtm::ListDirtyDetectDataReq, mtm::ListDirtyDetectDataResp)
#undef ROBOT_NO_ASYNC

  mutable std::mutex mu_;  // guards keys_
  std::vector<std::string> keys_;
};

TEST(ResultUploadThreaded, FourWorkersEightDirectories) {
  testing::MotoS3 moto;
  testing::TempDir dir;
  testing::LogCapture capture;
  auto stub = std::make_shared<RecordingStub>();
  UploadOptions options;
  options.s3_server = {moto.endpoint().substr(std::string("http://").size()), moto.access_key(), moto.secret_key(),
                       moto.bucket()};
  options.tmp_dir = dir.Mkdir("tmp");
  // The identity callback always succeeds with a default-constructed Uuid, and the hostname comes
  // from the fake environment, so no real hardware or host lookup is involved.
  options.identity = [] { return Result<hardware_info::Uuid>(hardware_info::Uuid()); };
  testing::FakeEnv env;
  env.hostname = [] { return Result<std::string>("robot-7"); };
  options.env = &env;
  // The factory ignores the endpoint and the environment and returns the same stub on every call.
  // However many times the workers build a client, they all end up sharing one object, which is
  // the sharing this test exercises.
  options.data_client = [stub](const configure::GrpcEndpoint&,
                               Env&) -> Result<std::shared_ptr<client::DirtyDetectDataServerClient>> {
    return std::shared_ptr<client::DirtyDetectDataServerClient>(stub);
  };

  std::vector<std::string> dirs;
  for (int i = 0; i < 8; ++i) {
    // Each directory differs only in its cam index, and each picture is named by the same index,
    // so eight distinct trees produce eight distinct uploads.
    const std::string rel = "tree/task-1/cam" + std::to_string(i) + "/dirty";
    dirs.push_back(dir.Mkdir(rel));
    dir.Write(rel + "/a.yaml", RecognitionMeta(dir.Write("pics/" + std::to_string(i) + ".jpg", "p")));
  }
  // The pool is started before tasks are pushed. The same upload callable is then queued once per
  // directory.
  auto pool = watch::WorkPool::New(4, 8)->Start();
  const auto upload = MakeUploadTask(options);
  for (const auto& d : dirs) pool->PushTaskFunc(upload, d);
  // EndWhenDrained followed by Join waits until all eight tasks have finished. Only after that is
  // it valid to read the stub's keys and the bucket.
  pool->EndWhenDrained();
  pool->Join();

  EXPECT_THAT(capture.Messages(Level::kError), IsEmpty());
  const auto keys = stub->keys();
  // Exactly eight records with eight distinct keys means each directory was filed once. A lost or
  // duplicated call under concurrency would change one of the two counts.
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 8u);
  EXPECT_EQ(moto.List("dirtyData/").size(), 8u);
  // A successful upload removes its result directory and leaves nothing behind in tmp_dir.
  for (const auto& d : dirs) EXPECT_TRUE(utils::NotExist(d));
  EXPECT_THAT(DirNames(options.tmp_dir), IsEmpty());
}

}  // namespace
}  // namespace robot::water_detect
