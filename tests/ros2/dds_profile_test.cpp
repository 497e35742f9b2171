// The robot's Fast DDS XML profile (FASTRTPS_DEFAULT_PROFILES_FILE) applies
// to our nodes as it does to a Humble node: the default participant profile
// moves the RTPS port base, and a <data_reader> profile named after a DDS
// topic shapes that topic's reader. The variable is set before this binary
// makes its first participant (Fast DDS loads the file once per process).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "ros2/dds_util.h"
#include "ros2/service.h"
#include "support/temp_dir.h"

namespace robot::testing {
namespace {

constexpr int kMovedPortBase = 17400;
constexpr int kReaderPort = 17123;

constexpr const char* kProfile = R"(<?xml version="1.0" encoding="UTF-8" ?>
<dds xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <profiles>
    <participant profile_name="robot" is_default_profile="true">
      <rtps>
        <port>
          <portBase>17400</portBase>
        </port>
      </rtps>
    </participant>
    <data_reader profile_name="rq/profiled/turn_onRequest">
      <unicastLocatorList>
        <locator>
          <udpv4>
            <address>127.0.0.1</address>
            <port>17123</port>
          </udpv4>
        </locator>
      </unicastLocatorList>
    </data_reader>
  </profiles>
</dds>
)";

// The local UDP ports this network namespace has sockets on.
std::set<int> UdpPorts() {
  std::set<int> ports;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;  // "0100007F:42E3"
    ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

class Profiles : public DdsTest {
 protected:
  static void SetUpTestSuite() {
    static auto* dir = new TempDir;  // kept until the process ends
    const std::string path = dir->Write("fastdds.xml", kProfile);
    ::setenv("FASTRTPS_DEFAULT_PROFILES_FILE", path.c_str(), 1);
  }

  void SetUp() override {
    DdsTest::SetUp();
    node_ = NewNode("profiled");
    ASSERT_TRUE(node_);
    auto svc = ros2::NewEmptyService(*node_, "/profiled/turn_on", {},
                                     [](const ros2::ServiceInfo&, const ros2::Empty_Request&,
                                        ros2::EmptyServiceResponseSender& sender) { (void)sender.SendResponse({}); });
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    spin_ = std::make_unique<Spinner>(*node_);
  }

  int DiscoveryPort(int base) const { return base + 250 * static_cast<int>(domain_); }

  std::unique_ptr<ros2::Node> node_;
  std::unique_ptr<Spinner> spin_;
};

TEST_F(Profiles, PortBaseAndTopicReaderFollowTheProfile) {
  const std::set<int> ports = UdpPorts();
  EXPECT_TRUE(ports.count(DiscoveryPort(kMovedPortBase))) << "discovery on the profile's port base";
  EXPECT_FALSE(ports.count(DiscoveryPort(7400))) << "discovery still on Fast DDS's default port base";
  EXPECT_TRUE(ports.count(kReaderPort)) << "the request reader's own locator from its profile";
}

// A Humble-style Fast DDS node reading the same file meets the node.
TEST_F(Profiles, HumblePeerWithTheSameProfileMeets) {
  ProcessResult r = RunProcess(FastDdsPeer({"--transport", "humble", "call", "/profiled/turn_on"}, domain_));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("REPLY 1"));
}

// Peer A knows nothing of the file and looks on the default ports: it never
// finds the service. (Its call is cut after a few seconds.)
TEST_F(Profiles, PeerOnTheDefaultPortsNeverMeets) {
  ProcessOptions peer = CyclonePeer({"call", "/profiled/turn_on"}, domain_);
  peer.timeout = std::chrono::seconds(4);
  ProcessResult r = RunProcess(peer);
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("READY")));
}

}  // namespace
}  // namespace robot::testing
