// The local stand-ins scripts/demo runs the service against: a moto S3 server,
// the cloud metadata and dirty-detection data services, and the cloud side of
// the reverse tunnel over TLS, on the ports conf/envs-config.yaml names.
//
// Writes the test CA to <dir>/ca.pem (the service trusts it through
// SSL_CERT_FILE) and the run configuration's S3Server section for moto to
// <dir>/s3server.yaml (mode 0600: it holds moto's secret key), prints
// "ready: ...", then one line per call it receives and per tunnel the robot
// opens, until SIGINT or SIGTERM.
//
// The metadata service hands out one object key per item:
// "robots/demo/<meta file name without its extension>"; a requested upload
// goes to the same key. Secret keys are never printed.
//
// Commands, one per line, from the FIFO <dir>/commands (reopened at its end);
// each answers with one line that starts as shown:
//   version             GetVersion through the tunnel    "cloud: GetVersion"
//   services            reflection v1 list_services      "cloud: reflection"
//   upload <metaPath>   UploadFile of a meta file in the robot's fixed meta
//                       directory, with a fresh moto token "cloud: UploadFile"
//   stop | start        stop or start the tunnel endpoint "cloud: tunnel endpoint"
//   get <key> <file>    the stored object's bytes into <file>  "cloud: get"
//   summary             the objects in S3 and the calls each fake saw, ending
//                       with "cloud: end of summary"
//
//   demo_cloud <dir>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cloud/robot_upload_data.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "peers/cloud_fakes.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "peers/s3_peers.h"
#include "peers/tunnel_peer.h"
#include "utils/service_version.pb.h"

using namespace robot::testing;

namespace {

constexpr int kTunnelPort = 50051;
constexpr int kMetaPort = 50052;
constexpr int kDirtyDataPort = 50053;
constexpr const char* kGetVersion = "/robot_upload_data.RobotUploadDataService/GetVersion";
constexpr const char* kUploadFile = "/robot_upload_data.RobotUploadDataService/UploadFile";
constexpr const char* kReflection = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

std::mutex print_mu;  // guards std::cout

void Print(const std::string& text) {
  std::lock_guard lock(print_mu);
  std::cout << text << std::endl;
}

// "robots/demo/<base name without extension>" of a meta path.
std::string ObjectKey(const std::string& meta_path) {
  std::string base = std::filesystem::path(meta_path).filename().string();
  if (const size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
  return "robots/demo/" + base;
}

std::string YamlQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string Describe(const TunnelPeer::CallResult& r) {
  if (!r.closed) return "no answer (is the robot connected?)";
  if (r.status) return "error " + std::to_string(r.status->code()) + ": " + r.status->message();
  return "OK";
}

// The metadata records' ids, so that a completion names its object.
class KeyBook {
 public:
  void Add(const std::string& meta_id, const std::string& key) {
    std::lock_guard lock(mu_);
    keys_[meta_id] = key;
  }
  std::string Find(const std::string& meta_id) const {
    std::lock_guard lock(mu_);
    const auto it = keys_.find(meta_id);
    return it == keys_.end() ? "(unknown metaId)" : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;  // guarded by mu_
};

struct Stands {
  std::unique_ptr<MotoS3> moto = std::make_unique<MotoS3>();
  CallRecorder calls;
  FakeMetaService meta{&calls};
  FakeDirtyDetectDataService dirty_data{&calls};
  TunnelPeer peer;
  KeyBook keys;
};

// Runs the commands of the FIFO at `path`; owns the tunnel endpoint.
class Commands {
 public:
  Commands(Stands& stands, std::string path) : stands_(stands), path_(std::move(path)) { Start(); }

  void Run() {
    for (;;) {
      std::ifstream in(path_);  // blocks until a writer opens the FIFO
      for (std::string line; std::getline(in, line);) {
        std::lock_guard lock(busy_);
        Do(line);
      }
    }
  }

  // Waits for a command still running, then ends moto, the one stand-in with
  // a process of its own; the rest ends with this process.
  void StopMoto() {
    std::lock_guard lock(busy_);
    stands_.moto.reset();
  }

 private:
  void Do(const std::string& line) {
    std::istringstream words(line);
    std::string cmd, arg, arg2;
    words >> cmd >> arg >> arg2;
    if (cmd == "version") {
      Version();
    } else if (cmd == "services") {
      Services();
    } else if (cmd == "upload" && !arg.empty()) {
      Upload(arg);
    } else if (cmd == "stop") {
      tunnel_server_.reset();
      Print("cloud: tunnel endpoint stopped");
    } else if (cmd == "start") {
      Start();
    } else if (cmd == "get" && !arg2.empty()) {
      Get(arg, arg2);
    } else if (cmd == "summary") {
      Summary();
    } else if (!cmd.empty()) {
      Print("cloud: commands: version | services | upload <metaPath> | stop | start | get <key> <file> | summary");
    }
  }

  TunnelPeer::CallResult Call(const char* method, const std::string& request, std::chrono::seconds timeout) {
    ++tunnelled_[std::filesystem::path(method).filename().string()];
    return stands_.peer.Call(method, request, {}, 0, timeout);
  }

  void Start() {
    if (!tunnel_server_) {
      tunnel_server_ = std::make_unique<PeerServer>(
          TunnelPeer::ServerArgs(PeerServerOptions()).Serve(&stands_.peer).Port(kTunnelPort));
    }
    Print("cloud: tunnel endpoint on " + tunnel_server_->target());
  }

  void Version() {
    const auto r = Call(kGetVersion, "", std::chrono::seconds(5));
    ::utils::ServiceVersion v;
    if (!r.messages.empty()) (void)v.ParseFromString(r.messages[0]);
    Print("cloud: GetVersion " + Describe(r) + (r.messages.empty() ? "" : " version=" + v.version()));
  }

  void Services() {
    ::grpc::reflection::v1::ServerReflectionRequest req;
    req.set_list_services("");
    const auto r = Call(kReflection, req.SerializeAsString(), std::chrono::seconds(5));
    std::string names;
    ::grpc::reflection::v1::ServerReflectionResponse resp;
    if (!r.messages.empty() && resp.ParseFromString(r.messages[0])) {
      for (const auto& s : resp.list_services_response().service()) names += " " + s.name();
    }
    Print("cloud: reflection list_services " + Describe(r) + names);
  }

  void Upload(const std::string& meta_path) {
    const auto token = stands_.moto->Token(ObjectKey(meta_path));
    robot_upload_data::UploadFileRequest req;
    req.set_metapath(meta_path);
    // A record id of its own per request, so that its completion names the key.
    const std::string meta_id = std::string(15, '\x42') + static_cast<char>(++requests_);
    stands_.keys.Add(meta_id, token.ObjKey);
    req.mutable_metaid()->set_uuid(meta_id);
    req.mutable_s3token()->set_ak(token.AK);
    req.mutable_s3token()->set_sk(token.SK);
    req.mutable_s3token()->set_endpoint(token.Endpoint);
    req.mutable_s3token()->set_bucket(token.Bucket);
    req.set_objkey(token.ObjKey);
    const auto r = Call(kUploadFile, req.SerializeAsString(), std::chrono::seconds(10));
    robot_upload_data::UploadFileResponse resp;
    if (!r.messages.empty()) (void)resp.ParseFromString(r.messages[0]);
    const std::string exist = r.messages.empty() ? "" : resp.exist() ? " exist=true" : " exist=false";
    Print("cloud: UploadFile " + meta_path + " " + Describe(r) + exist + " (object key " + token.ObjKey + ")");
  }

  void Get(const std::string& key, const std::string& file) {
    try {
      stands_.moto->Download(key, file);
      Print("cloud: get " + key + ": " + std::to_string(std::filesystem::file_size(file)) + " bytes");
    } catch (const std::exception& e) {
      Print("cloud: get " + key + " failed: " + e.what());
    }
  }

  void Summary() {
    std::ostringstream out;
    out << "cloud: summary\n";
    out << "  objects in S3 (bucket " << stands_.moto->bucket() << "):\n";
    try {
      const auto keys = stands_.moto->List("");
      if (keys.empty()) out << "    none\n";
      for (const auto& object : stands_.moto->Inspect(keys)) {
        char size[32];
        std::snprintf(size, sizeof size, "%12lld", static_cast<long long>(object.length));
        out << "    " << size << " bytes  " << object.key << "\n";
      }
    } catch (const std::exception& e) {
      out << "    cannot list: " << e.what() << "\n";
    }
    std::map<std::string, std::map<std::string, int>> by_service;  // service -> method -> calls
    for (const auto& c : stands_.calls.Calls()) {
      const std::filesystem::path method(c.method);
      ++by_service[method.parent_path().filename().string()][method.filename().string()];
    }
    auto line = [&out](const std::string& who, const std::map<std::string, int>& counts) {
      out << "  " << who << ":";
      if (counts.empty()) out << " none";
      for (const auto& [name, n] : counts) out << " " << name << " " << n;
      out << "\n";
    };
    line("calls seen by the metadata service", by_service["meta_backend.MetaService"]);
    line("calls seen by the dirty-detection data service", by_service["manage_task_map.DirtyDetectDataServer"]);
    line("tunnels opened by the robot: " + std::to_string(stands_.peer.Tunnels().size()) + "; calls through them",
         tunnelled_);
    out << "cloud: end of summary";
    Print(out.str());
  }

  Stands& stands_;
  const std::string path_;
  std::mutex busy_;  // held while a command runs; guards stands_.moto's end
  std::unique_ptr<PeerServer> tunnel_server_;
  std::map<std::string, int> tunnelled_;  // method name -> calls made through the tunnel
  int requests_ = 0;
};

// The line printed for one call a fake received.
std::string CallLine(const RecordedCall& c, KeyBook& keys) {
  const std::string name = std::filesystem::path(c.method).filename().string();
  if (c.method == kPrepareUpload) {
    const auto m = c.Request<meta_backend::PrepareUploadRequest>().meta();
    const std::string key = ObjectKey(m.metapath());
    keys.Add(m.metaid().uuid(), key);
    return name + " " + m.metapath() + " type=" + meta_backend::Metadata::ObjType_Name(m.type()) + " -> " + key;
  }
  if (c.method == kFinishUplod) {
    const auto m = c.Request<meta_backend::FinishUplodRequest>().meta();
    return name + " " + keys.Find(m.metaid().uuid()) + " etag=" + m.etag() +
           " length=" + std::to_string(m.contentlength());
  }
  if (c.method == kUpdateState) {
    const auto r = c.Request<meta_backend::UpdateStateRequest>();
    return name + " " + keys.Find(r.metaid().uuid()) + " state=" + meta_backend::ObjState_Name(r.state());
  }
  if (c.method == kCreateDirtyDetectData) {
    const auto d = c.Request<manage_task_map::CreateDirtyDetectDataReq>().payload();
    return name + " s3Key=" + d.s3key() + " length=" + std::to_string(d.contentlength()) +
           " type=" + manage_task_map::DataType_Name(d.type());
  }
  return name;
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

  ::umask(077);  // s3server.yaml holds moto's secret key
  const std::string dir = argv[1];
  std::ofstream(dir + "/ca.pem") << TestPki::Get().ca_text;

  // main never returns (the command thread keeps using these): it ends in _Exit.
  Stands stands;
  const auto token = stands.moto->Token("");
  const std::string host_port = token.Endpoint.substr(token.Endpoint.find("://") + 3);
  std::ofstream(dir + "/s3server.yaml") << "S3Server:\n  Endpoint: " << YamlQuoted(host_port)
                                        << "\n  AK: " << YamlQuoted(token.AK) << "\n  SK: " << YamlQuoted(token.SK)
                                        << "\n  Bucket: " << YamlQuoted(token.Bucket) << "\n";
  stands.meta.SetResponder(kPrepareUpload, [token, host_port](const google::protobuf::Message& request) {
    meta_backend::PrepareUploadRequest req;
    req.CopyFrom(request);
    auto answer = std::make_shared<meta_backend::PrepareUploadResponse>();
    answer->mutable_s3token()->set_ak(token.AK);
    answer->mutable_s3token()->set_sk(token.SK);
    answer->mutable_s3token()->set_endpoint(host_port);
    answer->mutable_s3token()->set_bucket(token.Bucket);
    answer->set_objkey(ObjectKey(req.meta().metapath()));
    return Answer{grpc::Status::OK, answer};
  });

  PeerServer meta_server(PeerServerOptions().Serve(&stands.meta).Port(kMetaPort));
  PeerServer dirty_data_server(PeerServerOptions().Plaintext().Serve(&stands.dirty_data).Port(kDirtyDataPort));
  Commands commands(stands, dir + "/commands");  // starts the tunnel endpoint
  Print("ready: metadata service " + meta_server.target() + " (TLS), dirty-detection data service " +
        dirty_data_server.target() + ", tunnel localhost:" + std::to_string(kTunnelPort) + " (TLS), S3 " +
        stands.moto->endpoint());
  std::thread([&commands] { commands.Run(); }).detach();

  for (size_t seen = 0, tunnels_seen = 0; !stop;) {
    stands.calls.WaitFor(seen + 1, std::chrono::milliseconds(200));
    const auto tunnels = stands.peer.Tunnels();
    for (; tunnels_seen < tunnels.size(); ++tunnels_seen) {
      std::string md;
      for (const auto& [k, v] : tunnels[tunnels_seen].metadata) {
        if (k == "hostname" || k == "services") md += " " + k + "=" + v;
      }
      Print("cloud: tunnel opened by " + tunnels[tunnels_seen].peer + md);
    }
    const auto all = stands.calls.Calls();
    for (; seen < all.size(); ++seen) Print("cloud: " + CallLine(all[seen], stands.keys));
  }
  commands.StopMoto();
  std::_Exit(0);
}
