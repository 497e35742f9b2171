// Several workers upload at once, each with its own client (also run under TSan).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "peers/s3_peers.h"
#include "s3/s3.h"
#include "s3/sigv4.h"
#include "support/temp_dir.h"

namespace robot::s3 {
namespace {

TEST(ParallelUploadTest, FourWorkersAgainstMoto) {
  robot::testing::MotoS3 moto;
  robot::testing::TempDir dir;
  constexpr int kWorkers = 4;
  std::vector<std::string> keys, paths, hashes;
  for (int i = 0; i < kWorkers; ++i) {
    std::mt19937 rng(static_cast<unsigned>(i));
    std::string data(kMultipartPartSize + 1000 * static_cast<size_t>(i + 1), '\0');
    for (char& c : data) c = static_cast<char>(rng());
    keys.push_back("worker/" + std::to_string(i));
    paths.push_back(dir.Write("f" + std::to_string(i) + ".bin", data));
    hashes.push_back(Sha256Hex(data));
  }
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kWorkers; ++i) {
    results.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      const int fd = ::open(paths[i].c_str(), O_RDONLY);
      if (fd < 0) return "open failed";
      auto version = MultipartUploadObject(moto.Token(keys[i]), fd, paths[i]);
      ::close(fd);
      if (!version.ok()) return version.error().message();
      auto head = HeadMeta(moto.Token(keys[i]));
      return head.ok() ? "" : head.error().message();
    }));
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(std::chrono::minutes(3)), std::future_status::ready);
    EXPECT_EQ(r.get(), "");
  }
  const auto stored = moto.Inspect(keys);
  for (int i = 0; i < kWorkers; ++i) {
    EXPECT_EQ(stored[i].sha256, hashes[i]) << keys[i];
    EXPECT_TRUE(stored[i].etag.ends_with("-2\"")) << stored[i].etag;
    EXPECT_EQ(stored[i].metadata.at("orgin_file"), "f" + std::to_string(i) + ".bin");
  }
}

}  // namespace
}  // namespace robot::s3
