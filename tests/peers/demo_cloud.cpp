// The local stand-ins scripts/demo runs the service against: a moto S3 server,
// the cloud metadata and dirty-detection data services, and the cloud side of
// the reverse tunnel over TLS, on the ports conf/envs-config.yaml names.
// Writes the test CA to <dir>/ca.pem (the service trusts it through
// SSL_CERT_FILE), prints "ready", then one line per call it receives and per
// tunnel the robot opens (its metadata), until killed.
//
// Commands, one per line, from the FIFO <dir>/commands (reopened at its end):
//   version             GetVersion through the tunnel
//   services            list the robot's services by reflection v1
//   upload <metaPath>   UploadFile of a meta file in the robot's fixed meta
//                       directory, with a fresh moto token (never printed)
//   stop | start        stop or start the tunnel endpoint
//
//   demo_cloud <dir>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cloud/robot_upload_data.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "peers/tunnel_peer.h"
#include "utils/service_version.pb.h"

#include "peers/cloud_fakes.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "peers/s3_peers.h"
#include "support/temp_dir.h"

using namespace robot::testing;

namespace {

std::mutex print_mu;

void Print(const std::string& line) {
  std::lock_guard lock(print_mu);
  std::cout << line << std::endl;
}

std::string Describe(const TunnelPeer::CallResult& r) {
  if (!r.closed) return "no answer (is the robot connected?)";
  if (r.status) return "error " + std::to_string(r.status->code()) + ": " + r.status->message();
  return "OK";
}

// Runs the commands of the FIFO at `path` against the tunnel peer.
void Commands(const std::string& path, TunnelPeer& peer, std::unique_ptr<PeerServer>& tunnel_server,
              const MotoS3& moto, std::mutex& server_mu) {
  for (int n = 0;; ++n) {
    std::ifstream in(path);  // blocks until a writer opens the FIFO
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string cmd, arg;
      words >> cmd >> arg;
      if (cmd == "version") {
        auto r = peer.Call("/robot_upload_data.RobotUploadDataService/GetVersion", "", {}, 0, std::chrono::seconds(5));
        ::utils::ServiceVersion v;
        if (!r.messages.empty()) (void)v.ParseFromString(r.messages[0]);
        Print("cloud: GetVersion " + Describe(r) + (r.messages.empty() ? "" : " version=" + v.version()));
      } else if (cmd == "services") {
        ::grpc::reflection::v1::ServerReflectionRequest req;
        req.set_list_services("");
        auto r = peer.Call("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", req.SerializeAsString(), {}, 0,
                           std::chrono::seconds(5));
        std::string names;
        ::grpc::reflection::v1::ServerReflectionResponse resp;
        if (!r.messages.empty() && resp.ParseFromString(r.messages[0])) {
          for (const auto& s : resp.list_services_response().service()) names += " " + s.name();
        }
        Print("cloud: reflection list_services " + Describe(r) + names);
      } else if (cmd == "upload" && !arg.empty()) {
        const auto token = moto.Token("robots/demo/" + arg);
        robot_upload_data::UploadFileRequest req;
        req.set_metapath(arg);
        req.mutable_metaid()->set_uuid(std::string(16, '\x42'));
        req.mutable_s3token()->set_ak(token.AK);
        req.mutable_s3token()->set_sk(token.SK);
        req.mutable_s3token()->set_endpoint(token.Endpoint);
        req.mutable_s3token()->set_bucket(token.Bucket);
        req.set_objkey(token.ObjKey);
        auto r = peer.Call("/robot_upload_data.RobotUploadDataService/UploadFile", req.SerializeAsString(), {}, 0,
                           std::chrono::seconds(10));
        robot_upload_data::UploadFileResponse resp;
        if (!r.messages.empty()) (void)resp.ParseFromString(r.messages[0]);
        const std::string exist = r.messages.empty() ? "" : resp.exist() ? " exist=true" : " exist=false";
        Print("cloud: UploadFile " + arg + " " + Describe(r) + exist + " (object key " + token.ObjKey + ")");
      } else if (cmd == "stop") {
        std::lock_guard lock(server_mu);
        tunnel_server.reset();
        Print("cloud: tunnel endpoint stopped");
      } else if (cmd == "start") {
        std::lock_guard lock(server_mu);
        if (!tunnel_server) {
          tunnel_server =
              std::make_unique<PeerServer>(TunnelPeer::ServerArgs(PeerServerOptions()).Serve(&peer).Port(50051));
        }
        Print("cloud: tunnel endpoint on " + tunnel_server->target());
      } else if (!cmd.empty()) {
        Print("cloud: commands: version | services | upload <metaPath> | stop | start");
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: demo_cloud <dir>\n";
    return 2;
  }
  // SIGINT/SIGTERM end the loop below, so that moto is stopped on the way out.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  static std::atomic<bool> stop{false};
  std::thread([stop_signals] {
    int sig;
    sigwait(&stop_signals, &sig);
    stop = true;
  }).detach();

  const std::string dir = argv[1];
  std::ofstream(dir + "/ca.pem") << TestPki::Get().ca_text;

  MotoS3 moto;
  CallRecorder calls;
  FakeMetaService meta(&calls);
  FakeDirtyDetectDataService gorm(&calls);
  auto answer = std::make_shared<meta_backend::PrepareUploadResponse>();
  const auto token = moto.Token("robots/demo/latest");
  answer->mutable_s3token()->set_ak(token.AK);
  answer->mutable_s3token()->set_sk(token.SK);
  answer->mutable_s3token()->set_endpoint(token.Endpoint.substr(token.Endpoint.find("://") + 3));
  answer->mutable_s3token()->set_bucket(token.Bucket);
  answer->set_objkey(token.ObjKey);
  meta.SetDefault(kPrepareUpload, {grpc::Status::OK, answer});

  PeerServer meta_server(PeerServerOptions().Serve(&meta).Port(50052));
  PeerServer gorm_server(PeerServerOptions().Plaintext().Serve(&gorm).Port(50053));
  TunnelPeer peer;
  std::mutex server_mu;
  auto tunnel_server =
      std::make_unique<PeerServer>(TunnelPeer::ServerArgs(PeerServerOptions()).Serve(&peer).Port(50051));
  std::cout << "ready: metadata service " << meta_server.target() << " (TLS), dirty-detection data service "
            << gorm_server.target() << ", tunnel " << tunnel_server->target() << " (TLS), S3 " << moto.endpoint()
            << std::endl;
  std::thread([&] { Commands(dir + "/commands", peer, tunnel_server, moto, server_mu); }).detach();
  size_t tunnels_seen = 0;

  for (size_t seen = 0; !stop;) {
    calls.WaitFor(seen + 1, std::chrono::milliseconds(200));
    const auto tunnels = peer.Tunnels();
    for (; tunnels_seen < tunnels.size(); ++tunnels_seen) {
      std::string md;
      for (const auto& [k, v] : tunnels[tunnels_seen].metadata) {
        if (k == "hostname" || k == "services") md += " " + k + "=" + v;
      }
      Print("cloud: tunnel opened by " + tunnels[tunnels_seen].peer + md);
    }
    const auto all = calls.Calls();
    for (; seen < all.size(); ++seen) {
      const auto& c = all[seen];
      std::string what;
      if (c.method == kPrepareUpload) {
        what = "metaPath=" + c.Request<meta_backend::PrepareUploadRequest>().meta().metapath();
      } else if (c.method == kFinishUplod) {
        const auto m = c.Request<meta_backend::FinishUplodRequest>().meta();
        what = "etag=" + m.etag() + " length=" + std::to_string(m.contentlength());
        if (m.metaid().uuid() != std::string(16, '\x42')) {  // tunnel uploads print their own key
          const auto stored = moto.Inspect(token.ObjKey);
          what += " (in S3: " + std::to_string(stored.length) + " bytes at " + token.ObjKey + ")";
        }
      }
      Print("cloud: " + c.method + " " + what);
    }
  }
  std::lock_guard lock(server_mu);
  tunnel_server.reset();
  return 0;
}
