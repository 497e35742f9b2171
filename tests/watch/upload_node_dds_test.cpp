// The upload-control node through DDS: its real ROS side answers turn_on and
// turn_off from peer A (Cyclone conventions) and peer B (Fast DDS
// conventions, plain and as a Humble node, also one that disagrees about
// ROS_LOCALHOST_ONLY). Uploads are faked; entries stay, so
// every turn_on queues each of them again.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "ros2/dds_util.h"
#include "ros2/node.h"
#include "watch/upload_node.h"

namespace robot::watch {
namespace {

using namespace std::chrono_literals;
using robot::testing::CyclonePeer;
using robot::testing::FastDdsPeer;
using robot::testing::Inbox;
using robot::testing::ProcessOptions;
using robot::testing::ProcessResult;
using robot::testing::RunProcess;
using ::testing::HasSubstr;

// The production ROS side, with a way for the test to end the spin.
class StoppableRos final : public DdsUploadNodeRos {
 public:
  struct Handle {
    std::mutex mu;
    ros2::Node* node = nullptr;  // while it spins
    bool stopped = false;        // a stop may come before the spin starts
    void Stop() {
      std::lock_guard lock(mu);
      stopped = true;
      if (node != nullptr) node->Stop();
    }
  };
  explicit StoppableRos(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  Error Spin() override {
    {
      std::lock_guard lock(handle_->mu);
      if (handle_->stopped) return Error();
      handle_->node = node();
    }
    Error err = DdsUploadNodeRos::Spin();
    std::lock_guard lock(handle_->mu);
    handle_->node = nullptr;
    return err;
  }

 private:
  std::shared_ptr<Handle> handle_;
};

class UploadNodeDdsTest : public robot::testing::DdsTest {
 protected:
  void SetUp() override {
    DdsTest::SetUp();
    for (const char* key : {"/robot/meta/a.meta", "/robot/meta/b.meta"}) {
      registry_.Store(key, std::make_shared<utils::MetaFileInfo>());
    }
    UploadNodeOptions options;
    options.upload.registry = &registry_;
    options.upload_picture = [this](const std::string& p) -> Result<UploadedItem> {
      uploads_.Push(p);
      return Error("held back by the test");
    };
    options.new_ros = [handle = handle_] { return std::make_unique<StoppableRos>(handle); };
    options.pool_started = [this](const std::shared_ptr<WorkPool>& pool) {
      std::lock_guard lock(pools_mu_);
      pools_.push_back(pool);
    };
    node_ = std::make_unique<UploadNode>(options);
    std::promise<void> running;
    auto spinning = running.get_future();
    run_ = std::async(std::launch::async,
                      [this, &running] { return node_->RosService([&running] { running.set_value(); }); });
    ASSERT_EQ(spinning.wait_for(20s), std::future_status::ready);
  }

  void TearDown() override {
    if (run_.valid()) {
      handle_->Stop();
      ASSERT_EQ(run_.wait_for(20s), std::future_status::ready);
      EXPECT_FALSE(run_.get());
    }
    std::lock_guard lock(pools_mu_);
    for (const auto& pool : pools_) pool->Join();  // no task still uses the fixture
  }

  // One call by a fresh peer process; "" when answered, else what it said.
  static std::string Call(ProcessOptions peer) {
    ProcessResult r = RunProcess(peer);
    if (r.exit_code == 0 && r.out.find("REPLY 1") != std::string::npos) return "";
    return "exit " + std::to_string(r.exit_code) + ": " + r.out + r.err;
  }

  utils::MetaRegistry registry_;
  Inbox<std::string> uploads_;
  std::shared_ptr<StoppableRos::Handle> handle_ = std::make_shared<StoppableRos::Handle>();
  std::mutex pools_mu_;
  std::vector<std::shared_ptr<WorkPool>> pools_;
  std::unique_ptr<UploadNode> node_;
  std::future<Error> run_;
};

TEST_F(UploadNodeDdsTest, TurnOnAndOffFromBothPeers) {
  const struct {
    const char* name;
    ProcessOptions peer;
  } calls[] = {
      {"A turn_on", CyclonePeer({"call", kTurnOnService}, domain_)},
      {"B turn_on over UDP", FastDdsPeer({"call", kTurnOnService}, domain_)},
      {"B turn_on as a Humble node", FastDdsPeer({"--transport", "humble", "call", kTurnOnService}, domain_)},
      {"A turn_off", CyclonePeer({"call", kTurnOffService}, domain_)},
      {"B turn_off", FastDdsPeer({"call", kTurnOffService}, domain_)},
  };
  size_t queued = 0;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.peer), "");
    if (std::string(c.name).find("turn_on") != std::string::npos) queued += 2;
    const auto uploads = uploads_.WaitFor(queued);
    EXPECT_EQ(uploads.size(), queued);
  }
  EXPECT_THAT(uploads_.WaitFor(queued), ::testing::Each(::testing::StartsWith("/robot/meta/")));
}

// The node keeps Fast DDS's shared-memory transport (a Humble node's same-host
// path) beside UDPv4 on 127.0.0.1: its ports of the domain are in this run's
// private /dev/shm. (Fast DDS always discovers over UDP, so a test cannot take
// UDP away and keep the meeting.)
TEST_F(UploadNodeDdsTest, SharedMemoryTransportIsOn) {
  std::vector<std::string> ports;
  if (DIR* d = ::opendir("/dev/shm")) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("fastrtps_port", 0) == 0 && name.find('_', 13) == std::string::npos) ports.push_back(name);
    }
    ::closedir(d);
  }
  // RTPS ports of this domain: 7400 + 250 * domain and up.
  const int first = 7400 + 250 * static_cast<int>(domain_);
  EXPECT_THAT(ports, ::testing::Contains(::testing::ResultOf(
                         [first](const std::string& name) {
                           const int port = std::atoi(name.c_str() + 13);
                           return port >= first && port < first + 250;
                         },
                         true)));
}

// A Humble node on Fast DDS whose launch leaves ROS_LOCALHOST_ONLY unset (all
// interfaces, builtin transports) still reaches the node, which has it set.
TEST_F(UploadNodeDdsTest, HumblePeerThatDisagreesAboutLocalhostOnly) {
  ProcessOptions peer = FastDdsPeer({"--transport", "humble", "call", kTurnOnService}, domain_);
  peer.unset_env.push_back("ROS_LOCALHOST_ONLY");
  EXPECT_EQ(Call(peer), "");
  EXPECT_EQ(uploads_.WaitFor(2).size(), 2u);
}

}  // namespace
}  // namespace robot::watch
