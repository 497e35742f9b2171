// One run of the collector's upload task on a prepared result directory, for
// bench/collector_upload_bench.py:
//
//   collector_upload upload DIR ENDPOINT AK SK BUCKET TMP   archive, upload, record (a plaintext
//                                                           data-service fake served here)
//   collector_upload archive DIR TMP                        createTarFile only
//
// Exits 0 when the step succeeded (upload: the record arrived).
#include <cstdio>
#include <cstring>
#include <string>

#include "peers/cloud_fakes.h"
#include "peers/peer_server.h"
#include "s3/s3.h"
#include "water_detect/result_upload.h"
#include "water_detect/tar_archive.h"

namespace {

using namespace robot;

int Upload(char** argv) {
  testing::FakeDirtyDetectDataService data;
  testing::PeerServer server(testing::PeerServerOptions().Plaintext().Serve(&data));
  client::DirtyDetectDataClientHolder holder;
  water_detect::UploadOptions options;
  options.s3_server = {argv[3], argv[4], argv[5], argv[6]};
  options.tmp_dir = argv[7];
  options.identity = [] { return Result<hardware_info::Uuid>(hardware_info::Uuid()); };
  options.data_client = [&](const configure::GrpcEndpoint&, Env& env) {
    return holder.GetOrMake({server.target(), false}, env);
  };
  water_detect::UploadFileToS3(argv[2], options);
  return data.recorder().Count(testing::kCreateDirtyDetectData) == 1 ? 0 : 1;
}

int Archive(char** argv) {
  auto made = water_detect::CreateTarFile(argv[2], "bench", argv[3]);
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  robot::s3::GlobalInit();
  if (argc == 8 && std::strcmp(argv[1], "upload") == 0) return Upload(argv);
  if (argc == 4 && std::strcmp(argv[1], "archive") == 0) return Archive(argv);
  std::fprintf(stderr, "usage: collector_upload upload DIR ENDPOINT AK SK BUCKET TMP | archive DIR TMP\n");
  return 2;
}
