// Start-up's load of the meta tree against the bare file work it rests on:
// ListMeta over ~10 000 small meta files in 100 directories, against a loop
// that only lstat()s and reads the same files. The ratio shows the per-file
// overhead (JSON decoding, the registry, the walk). Printed, never asserted.
//
//   list_meta [files]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "robotlib/log/log.h"
#include "utils/list_meta.h"

namespace {

double Seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t BareLoop(const std::string& root) {
  size_t bytes = 0;
  char buf[4096];
  for (const auto& dir : std::filesystem::directory_iterator(root)) {
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      struct stat st {};
      ::lstat(f.path().c_str(), &st);
      const int fd = ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes += static_cast<size_t>(n);
      ::close(fd);
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  char templ[] = "/tmp/list-meta-bench.XXXXXX";
  const std::string root = ::mkdtemp(templ);
  const std::string meta = root + "/meta";
  for (int i = 0; i < files; ++i) {
    const std::string dir = meta + "/d" + std::to_string(i % 100);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/item" + std::to_string(i) + ".meta")
        << R"({"type":")" << (i % 2 ? "PICTURE" : "ROSBAG")
        << R"(","description":"bench","collect_time":"2024-07-04 10:05:19","path":"/data/item)" << i
        << R"(.jpg","map_id":"m1"})";
  }
  const robot::utils::DatapathSettings datapath{meta, root + "/dirty", 1};
  // The check lines of ListMeta go to the console; keep them off the timings.
  (void)robot::log::GetLogger();

  double ours = 1e9, bare = 1e9;
  size_t kept = 0;
  for (int round = 0; round < 5; ++round) {
    robot::utils::MetaRegistry registry;
    ours = std::min(ours, Seconds([&] { robot::utils::ListMeta(datapath, registry); }));
    kept = registry.Size();
    bare = std::min(bare, Seconds([&] { BareLoop(meta); }));
  }
  std::printf("files: %d (%zu pictures kept)\n", files, kept);
  std::printf("ListMeta: %.1f ms (%.1f us/file)\n", ours * 1e3, ours * 1e6 / files);
  std::printf("lstat + read loop: %.1f ms (%.1f us/file)\n", bare * 1e3, bare * 1e6 / files);
  std::printf("ratio ListMeta / bare loop: %.2f\n", ours / bare);
  std::filesystem::remove_all(root);
  return 0;
}
