// The walk's order: a directory is listed before it is visited, so a visitor
// may remove the directory it is given and the walk goes on. A path holding a
// NUL byte reaches no system call.
#include "utils/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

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

// Cut short at the NUL, each path would name a file or directory that exists
// (or, for mkdir, one that could be made): none may be touched.
TEST(NulInPath, NamesNoFile) {
  testing::TempDir dir;
  const std::string file = dir.Write("victim.jpg", "kept");
  const std::string tree = dir.Mkdir("tree");
  const std::string empty = dir.Mkdir("empty");
  auto nul = [](const std::string& before) { return before + std::string("\0.png", 5); };
  auto quoted = [](const std::string& before) { return "\"" + before + "\\x00.png\""; };
  const struct {
    const char* name;
    std::function<Error()> call;
    std::string error;
  } cases[] = {
      {"RemoveAll of a file", [&] { return RemoveAll(nul(file)); }, "lstat " + quoted(file) + ": invalid argument"},
      {"RemoveAll of a tree", [&] { return RemoveAll(nul(tree)); }, "lstat " + quoted(tree) + ": invalid argument"},
      {"MkdirAll", [&] { return MkdirAll(nul(tree + "/made")); },
       "mkdir " + quoted(tree + "/made") + ": invalid argument"},
      {"IsEmptyDir", [&] { return IsEmptyDir(nul(empty)).error(); }, "open " + quoted(empty) + ": invalid argument"},
      {"Walk",
       [&] { return Walk(nul(tree), [](const std::string&, const struct stat*, const Error& e) { return e; }); },
       "lstat " + quoted(tree) + ": invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.call();
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(err.sys_errno(), EINVAL);
  }
  EXPECT_EQ(testing::ReadAll(file), "kept");
  EXPECT_FALSE(NotExist(tree));
  EXPECT_TRUE(NotExist(tree + "/made"));
  // Not known to be missing: "does not exist" would report a file that may be there.
  EXPECT_FALSE(NotExist(nul(dir / "missing")));
}

}  // namespace
}  // namespace robot::utils
