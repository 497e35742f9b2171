// The service binary end to end: the watcher, the metadata fake over TLS,
// moto, the stand-in hardware library, with /opt in a private mount namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "peers/cloud_fakes.h"
#include "peers/dds_peers.h"
#include "peers/fake_hardware.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "peers/s3_peers.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace robot::app {
namespace {

using namespace std::chrono_literals;
using namespace robot::testing;
using ::testing::HasSubstr;

// True once some inotify descriptor of `pid` watches the directory `dir`
// (its fdinfo lists "inotify wd:N ino:<hex inode> ...").
bool WaitWatched(pid_t pid, const std::string& dir, std::chrono::milliseconds timeout) {
  // WaitWatched reports false at once if the directory cannot be stat'ed. It formats the inode in
  // lowercase hex with a trailing space, so "ino:1a " cannot match inside "ino:1ab".
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  char ino[32];
  std::snprintf(ino, sizeof ino, "ino:%lx ", static_cast<unsigned long>(st.st_ino));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string proc = "/proc/" + std::to_string(pid);
  // Polls every 20 ms until the deadline. Each pass looks at every descriptor of the process,
  // keeps only those whose link reads "anon_inode:inotify", and searches that descriptor's fdinfo.
  // Errors land in ec, so a descriptor that closes mid-scan just gives no match.
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      if (std::filesystem::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
      if (ReadAll(proc + "/fdinfo/" + fd.path().filename().string()).find(ino) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(PipelineProcessTest, PicturesAreUploadedOthersRegistered) {
  // An empty string from PrivateNetworkProblem means the private-namespace setup the test relies
  // on is usable.
  ASSERT_EQ(PrivateNetworkProblem(), "");
  MotoS3 moto;
  CallRecorder calls;
  FakeMetaService meta(&calls);
  PeerServer server(PeerServerOptions().Serve(&meta));
  // Every PrepareUpload gets this one answer, so every upload in the test writes the same object
  // key. The last check relies on that.
  auto answer = std::make_shared<meta_backend::PrepareUploadResponse>();
  const auto token = moto.Token("robots/e2e/pic");
  answer->mutable_s3token()->set_ak(token.AK);
  answer->mutable_s3token()->set_sk(token.SK);
  answer->mutable_s3token()->set_endpoint(token.Endpoint.substr(token.Endpoint.find("://") + 3));  // no scheme: HTTP
  answer->mutable_s3token()->set_bucket(token.Bucket);
  answer->set_objkey(token.ObjKey);
  meta.SetDefault(kPrepareUpload, {grpc::Status::OK, answer});

  TempDir dir;
  const std::string meta_dir = dir.Mkdir("meta");
  // The picture and its meta file exist before the service starts, so they are found at startup
  // rather than through the watch.
  const std::string before = dir.Write("data/before.jpg", "old picture");
  const std::string before_meta = dir.Write(
      "meta/before.meta", R"({"type":"PICTURE","collect_time":"2024-07-04 10:05:19","path":")" + before + "\"}");
  // Retry 1, one worker with a queue of 4, automatic picture upload on, and the server key that
  // the PrepareUpload request must carry.
  const std::string run = dir.Write("client.yaml", "Datapath: {Meta: " + meta_dir + ", Dirty: " + (dir / "dirty") +
                                                       ", Retry: 1}\nWorkerpool: {WorkerCount: 1, PoolLen: 4}\n"
                                                       "AutoUpload: {On: true}\nServer: {S3ServerKey: store-9}\n");
  const std::string env = dir.Write("env.yaml", "MetaServer: {Addr: {Url: '" + server.target() + "'}}\n");
  // The environment file goes to the fixed path inside the private /opt. exec makes the shell
  // become the service, so p.pid() is the service's own pid, which WaitWatched needs for its /proc
  // lookup.
  ProcessOptions o = InPrivateOpt("mkdir -p /opt/kestrune/envs_config; cp " + ShellQuote(env) +
                                  " /opt/kestrune/envs_config/domain-name.yaml; exec " + ShellQuote(ServiceBinary()) +
                                  " -c " + ShellQuote(run));
  o.env["SSL_CERT_FILE"] = TestPki::Get().ca_pem;
  o.env["LD_LIBRARY_PATH"] = FakeHardware::Dir();
  Process p(o);
  // Files created before the inotify watch exists would only be seen by the startup scan; waiting
  // puts the writes below after the watch.
  ASSERT_TRUE(WaitWatched(p.pid(), meta_dir, 30s)) << p.Err();

  // A picture written elsewhere and moved in.
  const std::string pic = dir.Write("data/pic.jpg", std::string(300000, 'j'));
  const std::string staged = dir.Write("staging/pic.meta", R"({"type":"PICTURE","collect_time":"2024-07-04 10:05:19",)"
                                                           R"("path":")" +
                                                               pic + "\"}");
  // Written outside and renamed in, the meta file arrives complete as one move event.
  ASSERT_EQ(std::rename(staged.c_str(), (meta_dir + "/pic.meta").c_str()), 0);
  // A bag created in place.
  const std::string bag = dir.Write("data/run1.bag", "bag bytes");
  dir.Write("meta/run1.meta", R"({"type":"ROSBAG","collect_time":"2024-07-04 10:05:19","path":")" + bag + "\"}");

  ASSERT_TRUE(p.WaitForErr(pic + " Upload success", 60s)) << p.Err();
  ASSERT_TRUE(p.WaitForErr(meta_dir + "/run1.meta init", 30s)) << p.Err();
  ASSERT_TRUE(calls.WaitFor(kFinishUplod, 1));
  // Polls up to 250 × 20 ms = 5 s for the uploaded picture to be deleted.
  for (int i = 0; i < 250 && !utils::NotExist(pic); ++i) std::this_thread::sleep_for(20ms);

  const auto stored = moto.Inspect(token.ObjKey);
  EXPECT_EQ(stored.length, 300000);
  EXPECT_EQ(stored.metadata.at("orgin_file"), "pic.jpg");
  // The bag is registered on the watcher's thread, the picture on a worker: either may come first.
  std::map<std::string, meta_backend::PrepareUploadRequest> prepares;
  // Registrations are keyed by meta path relative to the meta directory, because the worker and
  // the watcher thread may call in either order.
  for (const auto& c : calls.Calls(kPrepareUpload)) {
    const auto req = c.Request<meta_backend::PrepareUploadRequest>();
    prepares[req.meta().metapath()] = req;
  }
  // Only two registrations: the picture that existed before the start is not registered until
  // turn_on.
  ASSERT_EQ(prepares.size(), 2u);
  ASSERT_EQ(prepares.count("run1.meta"), 1u);
  const auto pic_reg = prepares.at("pic.meta");
  const auto fin = calls.Calls(kFinishUplod).at(0).Request<meta_backend::FinishUplodRequest>();
  EXPECT_EQ(pic_reg.s3serverkey(), "store-9");
  EXPECT_EQ(pic_reg.meta().robotid().uuid(),
            std::string("\x00\x11\x22\x33\x44\x45\x56\x67\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
  // FinishUplod must name the same meta id as the registration and the etag that the S3 fake
  // stored.
  EXPECT_EQ(fin.meta().metaid().uuid(), pic_reg.meta().metaid().uuid());
  EXPECT_EQ(fin.meta().etag(), stored.etag);
  EXPECT_EQ(fin.meta().contentlength(), 300000);

  // An uploaded picture loses both its data file and its meta file; the bag is only registered, so
  // both of its files stay.
  EXPECT_TRUE(utils::NotExist(pic));
  EXPECT_TRUE(utils::NotExist(meta_dir + "/pic.meta"));
  EXPECT_FALSE(utils::NotExist(bag));
  EXPECT_FALSE(utils::NotExist(meta_dir + "/run1.meta"));
  // The picture present before the start waits for a turn_on request.
  EXPECT_FALSE(utils::NotExist(before));
  EXPECT_FALSE(utils::NotExist(before_meta));

  // Peer A asks for it.
  ASSERT_TRUE(p.WaitForErr("node spin", 30s)) << p.Err();
  // A separate DDS peer process calls the turn_on service; its output must show the reply.
  const ProcessResult call = RunProcess(CyclonePeer({"call", "/kestrune_upload_data/turn_on"}, TestDomain()));
  EXPECT_THAT(call.out, HasSubstr("REPLY 1")) << call.err;
  ASSERT_TRUE(p.WaitForErr(before + " Upload success", 60s)) << p.Err();
  ASSERT_TRUE(calls.WaitFor(kFinishUplod, 2));
  for (int i = 0; i < 250 && !(utils::NotExist(before) && utils::NotExist(before_meta)); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(utils::NotExist(before));
  EXPECT_TRUE(utils::NotExist(before_meta));
  // The shared object key means the second upload overwrites the first: "old picture" is 11 bytes,
  // replacing the 300000.
  EXPECT_EQ(moto.Inspect(token.ObjKey).length, 11) << "the object now holds the earlier picture";

  // SIGKILL leaves the log exactly as it was while running, with no shutdown lines.
  const ProcessResult r = p.Stop(SIGKILL);
  for (const std::string& line :
       {meta_dir + "/pic.meta store", meta_dir + "/pic.meta start upload", pic + " Upload success",
        std::string("[INFO] upload PictureManager file over "), before_meta + "  start upload"}) {
    EXPECT_THAT(r.err, HasSubstr(line));
  }
  // The secret key from the token must never reach the log.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr(token.SK)));
  // No tunnel address is configured: each tunnel attempt says so.
  const std::string no_tunnel = "[ERROR] TunnelServer error: tunnel target is empty: set Tunnel.Addr.Url";
  EXPECT_THAT(r.err, HasSubstr(no_tunnel));
  // The only other errors allowed: the bag written in place may be read once
  // while still empty (it is read again when closed), and gRPC's own lines on
  // the empty GormServer target, which this environment file leaves out.
  for (size_t at = 0; (at = r.err.find("[ERROR]", at)) != std::string::npos; ++at) {
    // Scans every "[ERROR]" occurrence: tunnel lines and gRPC DNS lines are skipped, and anything
    // else must be the decode error for run1.meta.
    if (r.err.compare(at, no_tunnel.size(), no_tunnel) == 0) continue;
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    if (line.find("dns URI") != std::string::npos || line.find("dns:///") != std::string::npos) continue;
    // "[ERROR] " is 8 characters and "decode " is 7. With meta_dir "/tmp/a/meta" (11 characters),
    // 26 characters are compared, and "/run1.meta:" must follow at offset 26.
    EXPECT_EQ(r.err.compare(at, 8 + 7 + meta_dir.size(), "[ERROR] decode " + meta_dir), 0) << r.err.substr(at, 200);
    EXPECT_EQ(r.err.compare(at + 15 + meta_dir.size(), 11, "/run1.meta:"), 0) << r.err.substr(at, 200);
  }
}

}  // namespace
}  // namespace robot::app
