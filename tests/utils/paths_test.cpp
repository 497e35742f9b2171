// The walk's order: a directory is listed before it is visited, so a visitor
// may remove the directory it is given and the walk goes on.
#include "utils/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace robot::utils {
namespace {

TEST(Walk, AVisitorMayRemoveTheDirectoryItIsGiven) {
  testing::TempDir dir;
  for (const char* d : {"root/a", "root/b", "root/c"}) dir.Mkdir(d);
  dir.Write("root/d.txt", "x");
  const std::string root = dir / "root";
  std::vector<std::string> visited;
  const Error err = Walk(root, [&](const std::string& path, const struct stat* info, const Error& walk_err) {
    if (walk_err) return walk_err;
    visited.push_back(path);
    if (path != root && S_ISDIR(info->st_mode) && ::rmdir(path.c_str()) != 0) return OsError("remove", path, errno);
    return Error();
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_THAT(visited, ::testing::ElementsAre(root, root + "/a", root + "/b", root + "/c", root + "/d.txt"));
  EXPECT_TRUE(NotExist(root + "/c"));
}

}  // namespace
}  // namespace robot::utils
