// One tunnel attempt after another under supervision, against the TLS tunnel
// peer: set-up, request metadata, what ends an attempt, and the back-off.
#include "main/tunnel_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "grpc/reflection/v1/reflection.pb.h"
#include "hardware_info/hardware_info.h"
#include "peers/counting_proxy.h"
#include "peers/fake_hardware.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "peers/tunnel_peer.h"
#include "proto/schemas.h"
#include "robotlib/log/log.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/service_version.pb.h"
#include "watch/meta_ops.h"
#include "watch/upload_service.h"

namespace robot::app {
namespace {

using namespace std::chrono_literals;
using robot::testing::CountingProxy;
using robot::testing::FakeHardware;
using robot::testing::LogCapture;
using robot::testing::PeerServer;
using robot::testing::PeerServerOptions;
using robot::testing::TempDir;
using robot::testing::TestPki;
using robot::testing::TunnelPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kGetVersion = "/robot_upload_data.RobotUploadDataService/GetVersion";
constexpr const char* kUploadFile = "/robot_upload_data.RobotUploadDataService/UploadFile";

size_t ThreadCount() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// The tunnel task as main runs it, for a fixed number of attempts, with a
// sleeper that records its waits instead of waiting.
class Supervised {
 public:
  Supervised(TunnelSettings settings, int attempts) {
    env_.sleep_for = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    thread_ = std::thread([this, settings, attempts] {
      int started = 0;
      Supervise({[settings](const Running& running) { return TunnelServer(settings, running); },
                 [](const Error& err) { log::Errorf("TunnelServer error: %v", err); }, &env_,
                 [&started, attempts] { return started++ < attempts; }});
    });
  }
  ~Supervised() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<long> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<long> waits_;
  testing::FakeEnv env_;  // outlives the loop's thread
  std::thread thread_;
};

class TunnelServerTest : public ::testing::Test {
 protected:
  TunnelServerTest() { schemas::RegisterSchemas(); }

  TunnelSettings Settings(const std::string& target) {
    TunnelSettings s;
    s.target = target;
    s.env = &ca_env;
    s.identity = [] {
      hardware_info::HardwareLibrary library(FakeHardware::Path());
      return watch::GetUuid(library);
    };
    s.dial_bound = 3s;
    return s;
  }

  std::vector<std::string> Errors() const { return log.Messages(Level::kError); }

  FakeHardware hardware;
  LogCapture log;
  testing::FakeEnv ca_env{TestPki::Get().ca_pem};  // outlives the attempts
  TunnelPeer peer;
  PeerServer server{TunnelPeer::ServerArgs(PeerServerOptions()).Serve(&peer)};
};

TEST_F(TunnelServerTest, ServesThroughTheTunnelAndReconnectsAfterACleanEnd) {
  hardware.SetUuid("00112233444556678899AABBCCDDEEFF");
  Supervised task(Settings(server.target()), 2);
  ASSERT_TRUE(peer.WaitTunnels(1));
  auto md = peer.Tunnels()[0].metadata;
  ASSERT_EQ(md.count("hostname"), 1u);
  EXPECT_EQ(md.find("hostname")->second, "00112233-4445-5667-8899-aabbccddeeff");
  ASSERT_EQ(md.count("services"), 1u);
  const std::string services = md.find("services")->second;
  EXPECT_EQ(services, R"({"robot_upload_data.RobotUploadDataService":"20240228142000"})");
  EXPECT_EQ(services.size(), 61u);
  EXPECT_TRUE(log.WaitForMessage("Serving"));
  auto messages = log.Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], server.target() + " Connected");
  EXPECT_EQ(messages[1], "Serving");

  auto version = peer.Call(kGetVersion, "");
  ASSERT_TRUE(version.closed);
  EXPECT_FALSE(version.status.has_value());
  ASSERT_EQ(version.messages.size(), 1u);
  ::utils::ServiceVersion v;
  ASSERT_TRUE(v.ParseFromString(version.messages[0]));
  EXPECT_EQ(v.version(), "20240228142000");

  ::grpc::reflection::v1::ServerReflectionRequest list;
  list.set_list_services("");
  auto listed = peer.Call("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", list.SerializeAsString());
  ASSERT_EQ(listed.messages.size(), 1u);
  ::grpc::reflection::v1::ServerReflectionResponse response;
  ASSERT_TRUE(response.ParseFromString(listed.messages[0]));
  std::vector<std::string> names;
  for (const auto& s : response.list_services_response().service()) names.push_back(s.name());
  EXPECT_THAT(names, ElementsAre("grpc.reflection.v1.ServerReflection", "robot_upload_data.RobotUploadDataService"));

  peer.End(grpc::Status::OK);
  ASSERT_TRUE(peer.WaitTunnels(2));
  auto tunnels = peer.Tunnels();
  EXPECT_NE(tunnels[0].peer, tunnels[1].peer);  // a new connection
  ASSERT_TRUE(log.WaitFor([](const auto& e) { return e.message == "Serving"; }));
  peer.End(grpc::Status::OK);
  task.Join();
  EXPECT_TRUE(Errors().empty());
  EXPECT_TRUE(task.Waits().empty());
}

TEST_F(TunnelServerTest, RefusalIsLoggedAndWaitedFor) {
  peer.Refuse(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "who are you"), 2);
  Supervised task(Settings(server.target()), 3);
  ASSERT_TRUE(peer.WaitTunnels(3));
  peer.End(grpc::Status::OK);
  task.Join();
  EXPECT_THAT(Errors(), ElementsAre("TunnelServer error: rpc error: code = PermissionDenied desc = who are you",
                                    "TunnelServer error: rpc error: code = PermissionDenied desc = who are you"));
  // Never up, so the wait doubles; the clean end restarts at once.
  EXPECT_THAT(task.Waits(), ElementsAre(1, 2));
}

// The link reset while an UploadFile call is open through the tunnel: the
// attempt ends with an error, and the next one connects after the back-off.
TEST_F(TunnelServerTest, ResetDuringAnUploadFileReconnectsAfterABackOff) {
  CountingProxy proxy(server.port());
  Supervised task(Settings(proxy.target()), 2);
  ASSERT_TRUE(peer.WaitTunnels(1));
  ASSERT_TRUE(log.WaitForMessage("Serving"));
  TunnelPeer::Frame open;
  open.set_stream_id(peer.NextStreamId());
  open.mutable_new_stream()->set_method_name("/robot_upload_data.RobotUploadDataService/UploadFile");
  ASSERT_TRUE(peer.Send(open));
  // Part of a request: the call waits for the rest.
  TunnelPeer::Frame part;
  part.set_stream_id(open.stream_id());
  part.mutable_request_message()->set_size(64);
  part.mutable_request_message()->set_data(std::string(16, '\x0a'));
  ASSERT_TRUE(peer.Send(part));
  // A call after it is answered: the robot has read the frames before it.
  ASSERT_TRUE(peer.Call(kGetVersion, "").closed);
  proxy.Reset();
  ASSERT_TRUE(peer.WaitTunnels(2, 30s)) << ::testing::PrintToString(Errors());
  ASSERT_TRUE(log.WaitFor([n = 0](const auto& e) mutable { return e.message == "Serving" && ++n == 2; }));
  peer.End(grpc::Status::OK);
  task.Join();
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_THAT(errors[0], ::testing::StartsWith("TunnelServer error: "));
  EXPECT_THAT(task.Waits(), ElementsAre(1));
  EXPECT_EQ(proxy.accepted(), 2);
}

// A frame from the cloud that does not decode ends the tunnel with one error
// line: the robot cancels the call itself (the cloud would never end it), and
// the next tunnel serves.
TEST_F(TunnelServerTest, UndecodableFrameEndsTheTunnelAndTheNextOneServes) {
  TunnelPeer::Frame open;
  open.set_stream_id(7);
  open.mutable_new_stream()->set_method_name(kGetVersion);
  const std::string whole = open.SerializeAsString();
  struct Row {
    std::string name;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"ff ff ff", "\xff\xff\xff"},
      {"new_stream with its method name cut short", whole.substr(0, whole.size() - 4)},
  };
  const std::string error =
      "TunnelServer error: rpc error: code = Internal desc = grpc: failed to unmarshal the received message: proto: "
      "cannot parse invalid wire-format data";
  Supervised task(Settings(server.target()), static_cast<int>(rows.size()) + 1);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_TRUE(peer.WaitTunnels(i + 1));
    ASSERT_TRUE(peer.SendBytes(rows[i].bytes));
    ASSERT_TRUE(peer.WaitTunnels(i + 2)) << ::testing::PrintToString(Errors());
    // Logged before the next attempt starts.
    EXPECT_EQ(Errors().size(), i + 1);
    auto version = peer.Call(kGetVersion, "");
    ASSERT_TRUE(version.closed);
    EXPECT_FALSE(version.status.has_value());
    ASSERT_EQ(version.messages.size(), 1u);
  }
  peer.End(grpc::Status::OK);
  task.Join();
  EXPECT_THAT(Errors(), ElementsAre(error, error));
  // The first tunnel never got a frame that decoded; the second had served a call.
  EXPECT_THAT(task.Waits(), ElementsAre(1, 1));
}

// UploadFile calls waiting for room in a full upload pool give up when their
// tunnel ends, so a cloud that repeats its requests after each reconnect does
// not pile up threads; nothing is queued for them and the item stays.
TEST_F(TunnelServerTest, CallsWaitingForAFullPoolEndWithTheirTunnel) {
  TempDir dir;
  const std::string data = dir.Write("data/x.bin", "data");
  const std::string meta = dir.Write("meta/x.meta", R"({"type":"ROSBAG","path":")" + data + "\"}");
  // One worker held in a task, 30 tasks queued behind it.
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  auto pool = watch::WorkPool::New(1, 30)->Start();
  std::latch busy(1);
  pool->PushTaskFunc([&busy, gate] {
    busy.count_down();
    gate.wait();
  });
  busy.wait();
  for (int i = 0; i < 30; ++i) pool->PushTaskFunc([] {});
  struct Release {
    std::shared_ptr<watch::WorkPool> pool;
    std::promise<void>& gate;
    bool opened = false;
    // Nothing queued may run if the test failed before the check below.
    ~Release() {
      if (opened) return;
      pool->Stop();
      gate.set_value();
    }
  } release{pool, open_gate};

  watch::UploadOptions options;
  options.meta_dir = dir / "meta/";
  options.pool = pool;
  watch::Upload upload(options);  // outlives every call: they end with their tunnels
  auto settings = Settings(server.target());
  settings.register_services = [&upload](rpc::ServiceRegistrar& registrar, std::map<std::string, std::string>& v) {
    robot_upload_data::RegisterRobotUploadDataServiceServer(registrar, &upload);
    v[robot_upload_data::kRobotUploadDataServiceName] = watch::GetUploadDataServiceVersion();
  };
  constexpr int kRounds = 5;
  constexpr int kCalls = 150;  // 100 run, the rest are refused
  Supervised task(settings, kRounds + 1);
  ASSERT_TRUE(peer.WaitTunnels(1));
  ASSERT_TRUE(peer.Call(kGetVersion, "").closed);
  const size_t before = ThreadCount();

  robot_upload_data::UploadFileRequest request;
  request.set_metapath("x.meta");
  const std::string body = request.SerializeAsString();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(peer.WaitTunnels(round + 1));
    std::vector<int64_t> ids;
    for (int i = 0; i < kCalls; ++i) {
      TunnelPeer::Frame f;
      f.set_stream_id(peer.NextStreamId());
      ids.push_back(f.stream_id());
      f.mutable_new_stream()->set_method_name(kUploadFile);
      ASSERT_TRUE(peer.Send(f));
      f.mutable_request_message()->set_size(static_cast<int32_t>(body.size()));
      f.mutable_request_message()->set_data(body);
      ASSERT_TRUE(peer.Send(f));
      f.mutable_half_close();
      ASSERT_TRUE(peer.Send(f));
    }
    // The refusals come after every frame of the calls before them was read.
    for (int i = kCalls - 50; i < kCalls; ++i) {
      auto refusal = peer.Pop(ids[i]);
      ASSERT_TRUE(refusal.has_value() && refusal->has_close_stream());
      EXPECT_EQ(refusal->close_stream().status().code(), static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED));
    }
    peer.End(grpc::Status::OK);
  }
  ASSERT_TRUE(peer.WaitTunnels(kRounds + 1));
  ASSERT_TRUE(peer.Call(kGetVersion, "").closed);
  // gRPC's own threads come and go; a call left behind would add 100 a round.
  constexpr size_t kSlack = 10;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  size_t now = ThreadCount();
  while (now > before + kSlack && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    now = ThreadCount();
  }
  ASSERT_LE(now, before + kSlack) << "threads before the first round: " << before;

  // Every task queued before this one has run once it runs: none was an upload.
  release.opened = true;
  open_gate.set_value();
  std::promise<void> drained;
  pool->PushTaskFunc([&drained] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(20s), std::future_status::ready);
  peer.End(grpc::Status::OK);
  task.Join();
  for (const auto& m : log.Messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("start upload")));
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
  EXPECT_TRUE(std::filesystem::exists(meta));
  EXPECT_TRUE(std::filesystem::exists(data));
}

TEST_F(TunnelServerTest, UnusableTrustStores) {
  const auto& pki = TestPki::Get();
  struct Row {
    std::string bundle;
    std::string error;
  };
  const std::vector<Row> rows = {
      {pki.missing_bundle, "TunnelServer error: open " + pki.missing_bundle + ": no such file or directory"},
      {pki.empty_bundle, "TunnelServer error: credentials: failed to append certificates"},
      {pki.garbage_bundle, "TunnelServer error: credentials: failed to append certificates"},
  };
  CountingProxy proxy(server.port());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bundle);
    log.Clear();
    auto settings = Settings(proxy.target());
    testing::FakeEnv row_env(row.bundle);
    settings.env = &row_env;
    Supervised task(settings, 3);
    task.Join();
    EXPECT_THAT(Errors(), ElementsAre(row.error, row.error, row.error));
    EXPECT_THAT(task.Waits(), ElementsAre(1, 2, 4));
  }
  EXPECT_EQ(proxy.accepted(), 0);
}

TEST_F(TunnelServerTest, IdentityThatCannotBeRead) {
  hardware.SetMode(FakeHardware::kNullText);
  CountingProxy proxy(server.port());
  Supervised task(Settings(proxy.target()), 1);
  task.Join();
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], proxy.target() + " Connected");
  EXPECT_THAT(messages[1], HasSubstr("TunnelServer error: "));
  EXPECT_TRUE(proxy.WaitOpen(0));
  EXPECT_TRUE(peer.Tunnels().empty());
}

TEST_F(TunnelServerTest, PeersThatCannotBeTrustedAndNoTarget) {
  const auto& pki = TestPki::Get();
  PeerServer untrusted(TunnelPeer::ServerArgs(PeerServerOptions())
                           .Certificate(pki.untrusted_server.cert_text, pki.untrusted_server.key_text)
                           .Serve(&peer));
  PeerServer other_name(TunnelPeer::ServerArgs(PeerServerOptions())
                            .Certificate(pki.other_name.cert_text, pki.other_name.key_text)
                            .Serve(&peer));
  for (const std::string& target : {untrusted.target(), other_name.target()}) {
    SCOPED_TRACE(target);
    log.Clear();
    Supervised task(Settings(target), 1);
    task.Join();
    EXPECT_THAT(log.Messages(),
                ElementsAre("TunnelServer error: dial " + target + ": not connected within the dial bound"));
  }
  log.Clear();
  Supervised task(Settings(""), 1);
  task.Join();
  EXPECT_THAT(log.Messages(), ElementsAre("TunnelServer error: tunnel target is empty: set Tunnel.Addr.Url"));
  EXPECT_TRUE(peer.Tunnels().empty());
}

TEST(ServicesJsonTest, KeyOrderAndEscaping) {
  EXPECT_EQ(ServicesJson({}), "{}");
  EXPECT_EQ(ServicesJson({{"b", "2"}, {"a", "<1>"}}), R"({"a":"\u003c1\u003e","b":"2"})");
}

}  // namespace
}  // namespace robot::app
