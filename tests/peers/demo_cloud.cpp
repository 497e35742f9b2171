// The local stand-ins scripts/demo runs the service against: a moto S3 server
// and the cloud metadata and dirty-detection data services over TLS, on the
// ports conf/envs-config.yaml names. Writes the test CA to <dir>/ca.pem (the
// service trusts it through SSL_CERT_FILE), prints "ready", then one line per
// call it receives, until killed.
//
//   demo_cloud <dir>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "peers/cloud_fakes.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "peers/s3_peers.h"
#include "support/temp_dir.h"

using namespace robot::testing;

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
  std::cout << "ready: metadata service " << meta_server.target() << " (TLS), dirty-detection data service "
            << gorm_server.target() << ", S3 " << moto.endpoint() << std::endl;

  for (size_t seen = 0; !stop;) {
    calls.WaitFor(seen + 1, std::chrono::milliseconds(200));
    const auto all = calls.Calls();
    for (; seen < all.size(); ++seen) {
      const auto& c = all[seen];
      std::string what;
      if (c.method == kPrepareUpload) {
        what = "metaPath=" + c.Request<meta_backend::PrepareUploadRequest>().meta().metapath();
      } else if (c.method == kFinishUplod) {
        const auto m = c.Request<meta_backend::FinishUplodRequest>().meta();
        what = "etag=" + m.etag() + " length=" + std::to_string(m.contentlength());
        const auto stored = moto.Inspect(token.ObjKey);
        what += " (in S3: " + std::to_string(stored.length) + " bytes at " + token.ObjKey + ")";
      }
      std::cout << "cloud: " << c.method << " " << what << std::endl;
    }
  }
  return 0;
}
