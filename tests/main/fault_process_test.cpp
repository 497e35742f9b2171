// The service binary under faults: S3 or the metadata service down, the
// process killed mid-upload, the hardware library or the trust store unusable.
// What was written stays until it is uploaded, a later start-up (with turn_on)
// finishes the job, and the service keeps running. Runs in a private network
// and mount namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "peers/cloud_fakes.h"
#include "peers/dds_peers.h"
#include "peers/fake_hardware.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "peers/s3_peers.h"
#include "peers/tunnel_peer.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace robot::app {
namespace {

using namespace std::chrono_literals;
using namespace robot::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback port that refuses every connection: bound, never listening, held
// for the object's lifetime so that no one else takes it.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// CPU seconds (user + system) the process has used, from /proc/<pid>/stat.
double CpuSeconds(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long utime = 0, stime = 0;
  // After the command: state, then fields 4..13, then utime and stime.
  if (std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
      2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The one file the collector filed for `task` under `dirty`, waited for (bounded); "" when none came.
std::string FindFiled(const std::string& dirty, const std::string& task) {
  namespace fs = std::filesystem;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dirty, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string path = it->path().string();
      if (it->is_regular_file(ec) && path.find("/" + task + "/front/dirty/") != std::string::npos) return path;
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

class FaultProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(PrivateNetworkProblem(), ""); }

  // The service with the metadata service at `meta_target` (and the tunnel's
  // cloud end at `tunnel_target`, the dirty-detection data service at
  // `gorm_target`, when given).
  std::unique_ptr<Process> Start(const std::string& meta_target, const std::string& tunnel_target = "",
                                 std::map<std::string, std::string> env_vars = {},
                                 const std::string& gorm_target = "") {
    std::string env_text = "MetaServer: {Addr: {Url: '" + meta_target + "'}}\n";
    if (!tunnel_target.empty()) env_text += "Tunnel: {Addr: {Url: '" + tunnel_target + "', IsSecure: true}}\n";
    if (!gorm_target.empty()) env_text += "GormServer: {Addr: {Url: '" + gorm_target + "', IsSecure: true}}\n";
    const std::string env = dir.Write("env.yaml", env_text);
    ProcessOptions o = InPrivateOpt("mkdir -p /opt/kestrune/envs_config; cp " + ShellQuote(env) +
                                    " /opt/kestrune/envs_config/domain-name.yaml; exec " + ShellQuote(ServiceBinary()) +
                                    " -c " + ShellQuote(run));
    o.env["SSL_CERT_FILE"] = TestPki::Get().ca_pem;
    o.env["LD_LIBRARY_PATH"] = FakeHardware::Dir();
    for (auto& [name, value] : env_vars) o.env[name] = value;
    o.timeout = 240s;
    auto p = std::make_unique<Process>(o);
    EXPECT_TRUE(p->WaitForErr("node spin", 30s)) << p->Err();
    return p;
  }

  // A picture and its meta file, written elsewhere and moved in.
  std::pair<std::string, std::string> DropPicture(const std::string& name, size_t size) {
    const std::string pic = dir.Write("data/" + name + ".jpg", std::string(size, 'f'));
    const std::string staged =
        dir.Write("staging/" + name + ".meta",
                  R"({"type":"PICTURE","collect_time":"2024-07-04 10:05:19","path":")" + pic + "\"}");
    const std::string meta = meta_dir + "/" + name + ".meta";
    EXPECT_EQ(std::rename(staged.c_str(), meta.c_str()), 0);
    return {meta, pic};
  }

  void AnswerWith(FakeMetaService& meta, const s3::S3Token& token) {
    auto answer = std::make_shared<meta_backend::PrepareUploadResponse>();
    answer->mutable_s3token()->set_ak(token.AK);
    answer->mutable_s3token()->set_sk(token.SK);
    answer->mutable_s3token()->set_endpoint(token.Endpoint.substr(token.Endpoint.find("://") + 3));
    answer->mutable_s3token()->set_bucket(token.Bucket);
    answer->set_objkey(token.ObjKey);
    meta.SetDefault(kPrepareUpload, {grpc::Status::OK, answer});
  }

  TempDir dir;
  const std::string meta_dir = dir.Mkdir("meta");
  const std::string run = dir.Write("client.yaml", "Datapath: {Meta: " + meta_dir + ", Dirty: " + (dir / "dirty") +
                                                       ", Retry: 1}\nWorkerpool: {WorkerCount: 1, PoolLen: 4}\n"
                                                       "AutoUpload: {On: true}\nServer: {S3ServerKey: store-9}\n"
                                                       "CamList: [cam5, front, fisheye]\n");
};

// A first run that ends without the upload (S3 unreachable, or killed while a
// cloud call is in flight); the next start-up's turn_on uploads the picture:
// one object, the files removed once.
TEST_F(FaultProcessTest, UnfinishedUploadsAreDoneAfterTheNextStart) {
  enum class Fault { kS3Down, kKilledRegistering, kKilledCompleting };
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"S3 down for the whole upload", Fault::kS3Down},
      {"SIGKILL while registering", Fault::kKilledRegistering},
      {"SIGKILL after the object is stored", Fault::kKilledCompleting},
  };
  MotoS3 moto;
  RefusingPort no_s3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("faults/") + std::to_string(static_cast<int>(c.fault));
    CallRecorder calls;
    FakeMetaService meta(&calls);
    PeerServer server(PeerServerOptions().Serve(&meta));
    const auto token = moto.Token(key);
    if (c.fault == Fault::kS3Down) {
      auto down = token;
      down.Endpoint = "http://" + no_s3.target();
      AnswerWith(meta, down);
    } else {
      AnswerWith(meta, token);
      meta.Hold(c.fault == Fault::kKilledRegistering ? kPrepareUpload : kFinishUplod);
    }

    auto first = Start(server.target());
    const auto [meta_file, pic] = DropPicture(key.substr(7), 300000);
    if (c.fault == Fault::kS3Down) {
      ASSERT_TRUE(first->WaitForErr("CreateMultipartUpload", 60s)) << first->Err();
      EXPECT_THAT(first->Err(), Not(HasSubstr(pic + " Upload success")));
    } else {
      ASSERT_TRUE(meta.WaitHeld(1, 60s)) << first->Err();
    }
    const ProcessResult killed = first->Stop(SIGKILL);
    EXPECT_THAT(killed.err, Not(HasSubstr("[FATAL]")));
    EXPECT_FALSE(utils::NotExist(meta_file));
    EXPECT_FALSE(utils::NotExist(pic));
    meta.Release();
    AnswerWith(meta, token);
    const size_t finished_before = calls.Count(kFinishUplod);

    auto second = Start(server.target());
    const ProcessResult call = RunProcess(CyclonePeer({"call", "/kestrune_upload_data/turn_on"}, TestDomain()));
    EXPECT_THAT(call.out, HasSubstr("REPLY 1")) << call.err;
    ASSERT_TRUE(second->WaitForErr(pic + " Upload success", 60s)) << second->Err();
    ASSERT_TRUE(calls.WaitFor(kFinishUplod, finished_before + 1));
    for (int i = 0; i < 250 && !(utils::NotExist(pic) && utils::NotExist(meta_file)); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(utils::NotExist(pic));
    EXPECT_TRUE(utils::NotExist(meta_file));
    EXPECT_EQ(moto.List(key), std::vector<std::string>{key});
    EXPECT_EQ(moto.Inspect(key).length, 300000);
    const ProcessResult r = second->Stop(SIGKILL);
    EXPECT_EQ(r.err.find(pic + " Upload success"), r.err.rfind(pic + " Upload success")) << "uploaded once";
    EXPECT_THAT(r.err, Not(HasSubstr("no such file or directory"))) << "removed once";
    EXPECT_THAT(r.err, Not(HasSubstr(token.SK)));
  }
}

// The metadata service unreachable, or refusing with Unavailable: the files
// stay, the error is logged, and the process waits without spinning.
TEST_F(FaultProcessTest, MetadataServiceDownKeepsTheFilesAndIdles) {
  CallRecorder calls;
  FakeMetaService meta(&calls);
  PeerServer refusing(PeerServerOptions().Serve(&meta));
  meta.SetDefault(kPrepareUpload, {grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance"), nullptr});
  RefusingPort unreachable;
  const struct {
    const char* name;
    std::string target;
    const char* error;
  } cases[] = {
      {"unreachable", unreachable.target(), "code = Unavailable"},
      {"refusing with 14", refusing.target(), "code = Unavailable desc = maintenance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Start(c.target);
    const auto [meta_file, pic] = DropPicture(std::string("down-") + c.name[0], 1000);
    ASSERT_TRUE(p->WaitForErr(c.error, 60s)) << p->Err();
    // A busy loop would use about a CPU second per second.
    const double before = CpuSeconds(p->pid());
    const auto window_end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < window_end && p->Running()) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(p->Running()) << p->Err();
    const double used = CpuSeconds(p->pid()) - before;
    EXPECT_GE(before, 0);
    EXPECT_LT(used, 0.5) << "CPU seconds in a 3 s wait";
    const ProcessResult r = p->Stop(SIGKILL);
    EXPECT_THAT(r.err, Not(HasSubstr(pic + " Upload success")));
    EXPECT_FALSE(utils::NotExist(meta_file));
    EXPECT_FALSE(utils::NotExist(pic));
  }
}

// How many times `text` occurs in `in`.
size_t Occurrences(const std::string& in, const std::string& text) {
  size_t n = 0;
  for (size_t at = 0; (at = in.find(text, at)) != std::string::npos; ++at) ++n;
  return n;
}

// The platform unusable: the hardware library missing (nothing on the library
// path), the trust store missing or garbage. The service starts all the same;
// the upload, the tunnel and the collector report why they cannot work, and
// the tunnel and the collector try again after a back-off; the files stay.
TEST_F(FaultProcessTest, UnusablePlatformIsReportedAndRetried) {
  const auto& pki = TestPki::Get();
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string tunnel_error;
    std::string collector_error;
  } cases[] = {
      {"hardware library missing", {{"LD_LIBRARY_PATH", ""}}, "TunnelServer error: ", "get deviceInfo error: "},
      {"trust store missing",
       {{"SSL_CERT_FILE", pki.missing_bundle}},
       "TunnelServer error: open " + pki.missing_bundle + ": no such file or directory",
       "create DirtyDetectMetaInfo error: "},
      {"trust store garbage",
       {{"SSL_CERT_FILE", pki.garbage_bundle}},
       "TunnelServer error: credentials: failed to append certificates",
       "create DirtyDetectMetaInfo error: "},
  };
  const uint32_t domain = TestDomain();
  auto talk = [domain](std::vector<std::string> args) {
    args.insert(args.begin(), "talk");
    const ProcessResult r = RunProcess(CyclonePeer(args, domain));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  };
  CallRecorder calls;
  FakeMetaService meta(&calls);
  PeerServer meta_server(PeerServerOptions().Serve(&meta));
  TunnelPeer peer;
  PeerServer tunnel_server(TunnelPeer::ServerArgs(PeerServerOptions()).Serve(&peer));
  FakeDirtyDetectDataService data(&calls);
  PeerServer data_server(PeerServerOptions().Serve(&data));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto p = Start(meta_server.target(), tunnel_server.target(), c.env, data_server.target());
    ASSERT_TRUE(p->Running()) << p->Err();
    const auto [meta_file, pic] = DropPicture("platform-" + std::to_string(i), 1000);
    ASSERT_TRUE(p->WaitForErr(meta_file + " start upload", 30s)) << p->Err();
    // A cleaning task with one result, then the next task: the result's directory goes up.
    const std::string task = "platform-task-" + std::to_string(i);
    talk({"task", "rt/taskid_and_mapid", "--task-id", task, "--map-id", "M1", "--sub-task-id", "S1"});
    ASSERT_TRUE(p->WaitForErr("taskId is null, msg.TaskId: " + task, 30s)) << p->Err();
    ASSERT_TRUE(p->WaitForErr("create fisheye internvl success", 30s)) << p->Err();
    talk({"dirty", "rt/dirty_recognition_front", "--zones", "1.5,2,0", "--result-source", "seg", "--picture-path",
          "/data/front/gone.jpg", "--result", "dirty", "--time-sec", "1700000001"});
    const std::string filed = FindFiled(dir / "dirty", task);
    ASSERT_NE(filed, "") << p->Err();
    talk({"task", "rt/taskid_and_mapid", "--task-id", task + "-next", "--map-id", "M1", "--sub-task-id", "S1"});
    // The second attempt of each comes after the first back-off.
    for (int i = 0;
         i < 300 && (Occurrences(p->Err(), c.tunnel_error) < 2 || Occurrences(p->Err(), c.collector_error) < 2); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(Occurrences(p->Err(), c.tunnel_error), 2u) << p->Err();
    EXPECT_GE(Occurrences(p->Err(), c.collector_error), 2u) << p->Err();
    ASSERT_TRUE(p->Running()) << p->Err();
    EXPECT_FALSE(utils::NotExist(filed));
    const ProcessResult r = p->Stop(SIGKILL);
    EXPECT_THAT(r.err, Not(HasSubstr(pic + " Upload success")));
    EXPECT_THAT(r.err, Not(HasSubstr("[FATAL]")));
    EXPECT_FALSE(utils::NotExist(meta_file));
    EXPECT_FALSE(utils::NotExist(pic));
    EXPECT_EQ(peer.Tunnels().size(), 0u);
    EXPECT_EQ(calls.Count(kCreateDirtyDetectData), 0u);
  }
}

// A run that ended (killed, power lost) while a finished task's result
// directories waited for their upload: the next start-up uploads and records
// every non-empty one and prunes the tree as a task change does.
TEST_F(FaultProcessTest, ResultDirectoriesLeftByAnEarlierRunAreUploadedAtStartUp) {
  MotoS3 moto;
  CallRecorder calls;
  FakeMetaService meta(&calls);
  PeerServer meta_server(PeerServerOptions().Serve(&meta));
  FakeDirtyDetectDataService data(&calls);
  PeerServer data_server(PeerServerOptions().Serve(&data));
  dir.Write("client.yaml", ReadAll(run) + "S3Server: {Endpoint: '" + moto.endpoint() + "', AK: " + moto.access_key() +
                               ", SK: " + moto.secret_key() + ", Bucket: " + moto.bucket() + "}\n");

  const std::string root = dir / "dirty/0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string camera = root + "/T-left/front";
  std::vector<std::string> pictures;
  for (const std::string kind : {"dirty", "internvl", "stubborn"}) {
    const std::string pic = dir.Write("pics/" + kind + "_7.jpg", "picture of " + kind);
    pictures.push_back(pic);
    dir.Write(camera.substr(dir.path().size() + 1) + "/" + kind + "/" + kind + "_7.yaml",
              "dirtyrecognition: null\ninternvldetect:\n  picture_path: " + pic +
                  "\n  result: dirty\n  time_sec: 7\nsub_task_id: S1\nmap_id: M1\n");
  }
  dir.Mkdir(camera.substr(dir.path().size() + 1) + "/clean");

  auto p = Start(meta_server.target(), "", {}, data_server.target());
  ASSERT_TRUE(calls.WaitFor(kCreateDirtyDetectData, 3, 60s)) << p->Err();
  ASSERT_TRUE(p->WaitForErr("Directory '" + root + "' is not empty.", 30s)) << p->Err();

  const std::vector<std::string> keys = moto.List("dirtyData/");
  ASSERT_EQ(keys.size(), 3u) << ::testing::PrintToString(keys);
  std::vector<std::string> recorded;
  for (const auto& c : calls.Calls(kCreateDirtyDetectData)) {
    recorded.push_back(c.Request<manage_task_map::CreateDirtyDetectDataReq>().payload().s3key());
  }
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, keys);
  const char* kinds[] = {"dirty", "internvl", "stubborn"};
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_THAT(keys[i], ::testing::StartsWith(std::string("dirtyData/") + kinds[i] + "/"));
    EXPECT_THAT(keys[i], HasSubstr("/T-left/front_"));
  }
  for (const auto& pic : pictures) EXPECT_TRUE(utils::NotExist(pic)) << pic;
  // Pruned as after a task: the result directories gone, the camera and task
  // directories kept.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "dirty")) left.push_back(e.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{root, root + "/T-left", camera}));
  const ProcessResult r = p->Stop(SIGKILL);
  EXPECT_THAT(r.err, Not(HasSubstr(moto.secret_key())));
}

}  // namespace
}  // namespace robot::app
