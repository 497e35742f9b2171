// The service binary serving the cloud through its reverse tunnel: the tunnel
// peer calls the upload service, which uploads to moto and reports to the
// metadata fake; /opt lives in a private mount namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "cloud/robot_upload_data.pb.h"
#include "peers/cloud_fakes.h"
#include "peers/fake_hardware.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "peers/s3_peers.h"
#include "peers/tunnel_peer.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "utils/service_version.pb.h"

namespace robot::app {
namespace {

using namespace std::chrono_literals;
using namespace robot::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Metapaths in UploadFile requests resolve under this fixed directory, not under Datapath.Meta, so
// the item is copied into its sub directory.
constexpr const char* kFixedMetaDir = "/opt/kestrune/rosbag-donot-touch-me-v2/rosbag_backup/meta/";
constexpr const char* kGetVersion = "/robot_upload_data.RobotUploadDataService/GetVersion";
constexpr const char* kUploadFile = "/robot_upload_data.RobotUploadDataService/UploadFile";

TEST(TunnelProcessTest, CloudCallsTheUploadServiceThroughTheTunnel) {
  MotoS3 moto;
  CallRecorder calls;
  FakeMetaService meta(&calls);
  PeerServer meta_server(PeerServerOptions().Serve(&meta));
  TunnelPeer peer;
  PeerServer tunnel_server(TunnelPeer::ServerArgs(PeerServerOptions()).Serve(&peer));

  TempDir dir;
  const std::string data = dir.Write("data/run7.bag", std::string(200000, 'b'));
  const std::string item = dir.Write("run7.meta", R"({"type":"ROSBAG","path":")" + data + "\"}");
  const std::string run = dir.Write(
      "client.yaml", "Datapath: {Meta: " + (dir / "watched") + ", Dirty: " + (dir / "dirty") + ", Retry: 1}\n");
  // IsSecure false: the tunnel uses TLS all the same.
  const std::string env =
      dir.Write("env.yaml", "MetaServer: {Addr: {Url: '" + meta_server.target() + "'}}\nTunnel: {Addr: {Url: '" +
                                tunnel_server.target() + "', IsSecure: false}}\n");
  // Creates the fixed meta directory and its sub directory, places the environment file and the
  // item, then execs the service.
  ProcessOptions o =
      InPrivateOpt("mkdir -p /opt/kestrune/envs_config " + std::string(kFixedMetaDir) + "sub; cp " + ShellQuote(env) +
                   " /opt/kestrune/envs_config/domain-name.yaml; cp " + ShellQuote(item) + " " + kFixedMetaDir +
                   "sub/run7.meta; exec " + ShellQuote(ServiceBinary()) + " -c " + ShellQuote(run));
  o.env["SSL_CERT_FILE"] = TestPki::Get().ca_pem;
  o.env["LD_LIBRARY_PATH"] = FakeHardware::Dir();
  Process p(o);
  // The tunnel is dialled first, and "Serving" follows once the services are registered.
  ASSERT_TRUE(peer.WaitTunnels(1, 30s)) << p.Err();
  ASSERT_TRUE(p.WaitForErr("Serving", 30s)) << p.Err();
  EXPECT_THAT(p.Err(), HasSubstr(tunnel_server.target() + " Connected"));

  auto version = peer.Call(kGetVersion, "");
  ASSERT_EQ(version.messages.size(), 1u) << p.Err();
  ::utils::ServiceVersion v;
  ASSERT_TRUE(v.ParseFromString(version.messages[0]));
  EXPECT_EQ(v.version(), "20240228142000");

  const auto token = moto.Token("robots/tunnel/run7.bag");
  // Every request carries the same 16-byte meta id and the S3 token. The endpoint keeps its scheme
  // here.
  auto request = [&](const std::string& meta_path) {
    robot_upload_data::UploadFileRequest r;
    r.set_metapath(meta_path);
    r.mutable_metaid()->set_uuid(std::string(16, '\x07'));
    r.mutable_s3token()->set_ak(token.AK);
    r.mutable_s3token()->set_sk(token.SK);
    r.mutable_s3token()->set_endpoint(token.Endpoint);
    r.mutable_s3token()->set_bucket(token.Bucket);
    r.set_objkey(token.ObjKey);
    return r.SerializeAsString();
  };

  // Both files present: answered at once, uploaded in the background.
  auto uploaded = peer.Call(kUploadFile, request("sub/run7.meta"), {}, 100);
  ASSERT_TRUE(uploaded.closed) << p.Err();
  EXPECT_FALSE(uploaded.status.has_value());
  ASSERT_EQ(uploaded.messages.size(), 1u);
  EXPECT_EQ(uploaded.messages[0], "\x08\x01");
  // The upload runs after the reply, so the test waits up to 60 s for FinishUplod.
  ASSERT_TRUE(calls.WaitFor(kFinishUplod, 1, 60s)) << p.Err();
  const auto stored = moto.Inspect(token.ObjKey);
  EXPECT_EQ(stored.length, 200000);
  const auto fin = calls.Calls(kFinishUplod).at(0).Request<meta_backend::FinishUplodRequest>();
  EXPECT_EQ(fin.meta().metaid().uuid(), std::string(16, '\x07'));
  EXPECT_EQ(fin.meta().etag(), stored.etag);
  EXPECT_EQ(fin.meta().contentlength(), 200000);

  // The meta file is gone: DELETED is reported, exist false (an empty message).
  auto missing = peer.Call(kUploadFile, request("sub/gone.meta"));
  ASSERT_TRUE(missing.closed);
  EXPECT_FALSE(missing.status.has_value());
  ASSERT_EQ(missing.chunks.size(), 1u);
  EXPECT_EQ(missing.chunks[0], std::vector<size_t>{0});
  ASSERT_TRUE(calls.WaitFor(kUpdateState, 1));
  EXPECT_EQ(calls.Calls(kUpdateState).at(0).Request<meta_backend::UpdateStateRequest>().state(), meta_backend::DELETED);

  // A path out of the meta directory.
  auto outside = peer.Call(kUploadFile, request("../x"));
  ASSERT_TRUE(outside.status.has_value());
  EXPECT_EQ(outside.status->code(), 3);
  EXPECT_EQ(outside.status->message(), "invalid metaPath");

  // The secret key from the token must not appear in the log.
  const ProcessResult r = p.Stop(SIGKILL);
  EXPECT_THAT(r.err, Not(HasSubstr(token.SK)));
  // No error but gRPC's own lines on the empty GormServer target, which this
  // environment file leaves out.
  for (size_t at = 0; (at = r.err.find("[ERROR]", at)) != std::string::npos; ++at) {
    // Every error line must be one of gRPC's DNS lines.
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_TRUE(line.find("dns URI") != std::string::npos || line.find("dns:///") != std::string::npos) << line;
  }
}

}  // namespace
}  // namespace robot::app
