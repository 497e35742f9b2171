// The Empty service against clients of both Humble middleware schemes: fresh
// single-call processes (the discovery race), long loops, a client that
// never reads its reply, and a request that does not decode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "ros2/dds_util.h"
#include "ros2/service.h"
#include "support/log_capture.h"

namespace robot::testing {
namespace {

class Services : public DdsTest {
 protected:
  void SetUp() override {
    DdsTest::SetUp();
    node_ = NewNode("service_node");
    ASSERT_TRUE(node_);
    auto svc = ros2::NewEmptyService(
        *node_, "/service_node/turn_on", {},
        [this](const ros2::ServiceInfo&, const ros2::Empty_Request&, ros2::EmptyServiceResponseSender& sender) {
          ++calls_;
          send_results_.Push(sender.SendResponse({}));
        });
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    spin_ = std::make_unique<Spinner>(*node_);
  }

  // Runs `count` fresh client processes one after another; returns how many
  // got their reply.
  int SingleCalls(bool cyclone, int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      const std::vector<std::string> args = {"call", "/service_node/turn_on"};
      ProcessResult r = RunProcess(cyclone ? CyclonePeer(args, domain_) : FastDdsPeer(args, domain_));
      if (r.exit_code == 0 && r.out.find("REPLY 1") != std::string::npos) {
        ++answered;
      } else {
        ADD_FAILURE() << "call " << i << ": " << r.out << r.err;
      }
    }
    return answered;
  }

  std::unique_ptr<ros2::Node> node_;
  std::unique_ptr<Spinner> spin_;
  std::atomic<int> calls_{0};
  Inbox<Error> send_results_;
};

TEST_F(Services, FreshCycloneClientsAllAnswered) { EXPECT_EQ(SingleCalls(true, 20), 20); }

TEST_F(Services, FreshFastDdsClientsAllAnswered) { EXPECT_EQ(SingleCalls(false, 20), 20); }

TEST_F(Services, LongLoopsOfBothSchemes) {
  ProcessResult a = RunProcess(CyclonePeer({"call", "/service_node/turn_on", "--count", "2000"}, domain_));
  EXPECT_THAT(a.out, ::testing::HasSubstr("DONE 2000")) << a.err;
  ProcessResult b = RunProcess(FastDdsPeer({"call", "/service_node/turn_on", "--count", "2000"}, domain_));
  EXPECT_THAT(b.out, ::testing::HasSubstr("DONE 2000")) << b.err;
  EXPECT_EQ(calls_.load(), 4000);
}

// A client without a reply reader: the handler runs, the reply is not sent
// (bounded wait, error to the handler), and the next client is answered.
TEST_F(Services, ClientWithoutReplyReaderDoesNotStickTheSpin) {
  ProcessResult r = RunProcess(CyclonePeer({"call", "/service_node/turn_on", "--no-reply-reader"}, domain_));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto results = send_results_.WaitFor(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0].message(), ::testing::HasSubstr("did not match"));
  EXPECT_EQ(SingleCalls(true, 1), 1);
  results = send_results_.WaitFor(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1]);
}

// A request that does not decode is dropped with one log line.
TEST_F(Services, MalformedRequestIsDropped) {
  LogCapture log;
  ProcessResult r = RunProcess(FastDdsPeer(
      {"raw", "rq/service_node/turn_onRequest", "std_srvs::srv::dds_::Empty_Request_", "0001000000"}, domain_));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(log.WaitForMessage("dropped a request that does not decode"));
  EXPECT_EQ(SingleCalls(false, 1), 1);
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_EQ(log.Messages().size(), 1u);
}

}  // namespace
}  // namespace robot::testing
