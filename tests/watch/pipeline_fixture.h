// What the upload pipeline's tests share: the TLS metadata-service fake, a
// moto S3 server started once per test binary, and operations pointed at them.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/cloud_fakes.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "peers/s3_peers.h"
#include "ros2/service.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "watch/meta_ops.h"
#include "watch/workpool.h"

namespace robot::watch {

// One moto per binary: it takes seconds to start. Stopped at exit.
inline testing::MotoS3& SharedMoto() {
  static testing::MotoS3 moto;
  return moto;
}

inline const Uuid kRobotId =
    Uuid({0x00, 0x11, 0x22, 0x33, 0x44, 0x45, 0x56, 0x67, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});

struct PipelineFixture {
  PipelineFixture() {
    options.meta_url = server.target();
    options.s3_server_key = "store-1";
    options.identity = [] { return Result<Uuid>(kRobotId); };
    env.hostname = [] { return Result<std::string>("robot-7"); };
    env.trust_store = testing::TestPki::Get().ca_pem;
    options.env = &env;
    ops = std::make_unique<MetaOps>(options);
    s3_options.error_occur = [this] { ++error_occur; };
  }

  // PrepareUpload answers with a token for `key` at moto.
  void AnswerWithMotoToken(const std::string& key) { meta.SetDefault(testing::kPrepareUpload, MotoTokenAnswer(key)); }

  // A PrepareUpload answer with a token for `key` at moto.
  static testing::Answer MotoTokenAnswer(const std::string& key) {
    auto answer = std::make_shared<meta_backend::PrepareUploadResponse>();
    const auto token = SharedMoto().Token(key);
    answer->mutable_s3token()->set_ak(token.AK);
    answer->mutable_s3token()->set_sk(token.SK);
    answer->mutable_s3token()->set_endpoint(token.Endpoint);
    answer->mutable_s3token()->set_bucket(token.Bucket);
    answer->set_objkey(key);
    return {grpc::Status::OK, answer};
  }

  testing::FakeEnv env;
  testing::TempDir dir;
  testing::CallRecorder calls;
  testing::FakeMetaService meta{&calls};
  testing::PeerServer server{testing::PeerServerOptions().Serve(&meta)};
  MetaOpsOptions options;
  std::unique_ptr<MetaOps> ops;
  s3::ClientOptions s3_options;
  std::atomic<int> error_occur{0};
  testing::LogCapture capture;
};

// The pools of the upload-control node's passes (UploadNodeOptions::
// pool_started), so that a test can wait until every pass has ended.
class PassPools {
 public:
  std::function<void(const std::shared_ptr<WorkPool>&)> Recorder() {
    return [this](const std::shared_ptr<WorkPool>& pool) {
      std::lock_guard lock(mu_);
      pools_.push_back(pool);
    };
  }

  // Waits, at most `timeout` for each, until the workers of every pass so
  // far have left.
  bool WaitEnded(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::vector<std::shared_ptr<WorkPool>> pools;
    {
      std::lock_guard lock(mu_);
      pools = pools_;
    }
    for (const auto& pool : pools) {
      auto joined = std::make_shared<std::promise<void>>();
      auto done = joined->get_future();
      std::thread([pool, joined] {
        pool->Join();
        joined->set_value();
      }).detach();  // left behind only when the test fails
      if (done.wait_for(timeout) != std::future_status::ready) return false;
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<WorkPool>> pools_;
};

// Takes turn_on's reply and counts it.
class CountingSender final : public ros2::EmptyServiceResponseSender {
 public:
  Error SendResponse(const ros2::Empty_Response&) override {
    ++sent;
    return {};
  }
  int sent = 0;
};

}  // namespace robot::watch
