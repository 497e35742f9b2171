// One multipart upload of a file and one HEAD of the object, as the service
// does them; the driver (s3_upload_bench.py) times this process against other
// tools. Usage: s3_upload ENDPOINT AK SK BUCKET KEY FILE
// Prints "<etag> <length>" and exits 0, or the error and exits 1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "s3/s3.h"

int main(int argc, char** argv) {
  robot::s3::GlobalInit();
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s ENDPOINT AK SK BUCKET KEY FILE\n", argv[0]);
    return 2;
  }
  const robot::s3::S3Token token{argv[2], argv[3], argv[1], argv[4], argv[5]};
  const std::string path = argv[6];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    return 1;
  }
  auto version = robot::s3::MultipartUploadObject(token, fd, path);
  ::close(fd);
  if (!version.ok()) {
    std::fprintf(stderr, "upload: %s\n", version.error().message().c_str());
    return 1;
  }
  auto meta = robot::s3::HeadMeta(token);
  if (!meta.ok()) {
    std::fprintf(stderr, "head: %s\n", meta.error().message().c_str());
    return 1;
  }
  std::printf("%s %lld\n", meta->Etag.c_str(), static_cast<long long>(meta->ContentLength));
  return 0;
}
