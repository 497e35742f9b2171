// A directory that fails while it is listed: readdir(3) is replaced in this
// binary so that the failure can be made on demand.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "utils/paths.h"

namespace {

// readdir calls left before the failure; negative: never fail.
std::atomic<int> calls_before_failure{-1};

}  // namespace

extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  static const auto next = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  if (calls_before_failure.load() == 0) {
    errno = EIO;
    return nullptr;
  }
  if (calls_before_failure.load() > 0) --calls_before_failure;
  return next(dir);
}

namespace robot::utils {
namespace {

using robot::testing::TempDir;

class ReaddirErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("tree/a", "");
    dir.Write("tree/b", "");
    dir.Write("tree/c", "");
  }
  void TearDown() override { calls_before_failure = -1; }
  TempDir dir;
};

TEST_F(ReaddirErrorTest, WalkHandsTheErrorToTheVisitor) {
  for (const int after : {0, 2}) {
    SCOPED_TRACE(after);
    calls_before_failure = after;
    std::vector<std::string> visited;
    const std::string root = dir / "tree";
    const Error err = Walk(root, [&](const std::string& path, const struct stat*, const Error& walk_err) -> Error {
      visited.push_back(path + (walk_err ? " " + walk_err.message() : ""));
      return walk_err;
    });
    EXPECT_EQ(err.message(), "readdirent " + root + ": input/output error");
    // The directory is visited once, with the listing error, and no entry read
    // before the failure is walked: the walk does not end short silently.
    EXPECT_EQ(visited, (std::vector<std::string>{root + " readdirent " + root + ": input/output error"}));
  }
}

TEST_F(ReaddirErrorTest, RemoveAllReportsItAndRemovesNothingMore) {
  calls_before_failure = 1;
  const std::string root = dir / "tree";
  EXPECT_EQ(RemoveAll(root).message(), "readdirent " + root + ": input/output error");
  calls_before_failure = -1;
  EXPECT_FALSE(NotExist(root + "/a"));
  EXPECT_FALSE(RemoveAll(root));
  EXPECT_TRUE(NotExist(root));
}

}  // namespace
}  // namespace robot::utils
