// Meta file names and the atomic write, on a real file system.
#include "water_detect/meta_file_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "support/temp_dir.h"

namespace robot::testing {
namespace {

using water_detect::MetaFileName;
using water_detect::WriteMetaFile;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MetaFileWriter, NamesAndPlacesTheFile) {
  const struct {
    std::string picture;
    std::string name;
  } cases[] = {
      {"/a/b.c.jpg", "b.yaml"},
      {"/a/b/", "b.yaml"},
      {"/a/b", "b.yaml"},
      {"../../etc/passwd", "passwd.yaml"},
      {"", ".yaml"},
      {".x.jpg", ".yaml"},
      {"..", ".yaml"},
      {"/data/pics/img_0417.jpg", "img_0417.yaml"},
      {"/p/img.2024.06.jpg", "img.yaml"},
      {"/", "/.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picture);
    EXPECT_EQ(MetaFileName(c.picture), c.name);
    TempDir dir;
    ASSERT_FALSE(WriteMetaFile(dir.path(), c.picture, "x: 1\n"));
    // Whatever the picture path, the file lands directly in the directory.
    const std::string base = c.name == "/.yaml" ? ".yaml" : c.name;
    EXPECT_THAT(Entries(dir.path()), ::testing::ElementsAre(base));
    EXPECT_EQ(ReadAll(dir / base), "x: 1\n");
  }
}

TEST(MetaFileWriter, EmptyBaseDirTouchesNothing) {
  TempDir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Error err = WriteMetaFile("", "/a/b.jpg", "x");
  EXPECT_EQ(err.message(), "baseDir is empty");
  EXPECT_TRUE(Entries(dir.path()).empty());
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(MetaFileWriter, MakesAMissingDirectoryAndReplacesAFile) {
  TempDir dir;
  const std::string target = dir / "x/y/dirty";
  const mode_t mask = ::umask(022);
  ASSERT_FALSE(WriteMetaFile(target, "/a/p.jpg", "first"));
  ASSERT_FALSE(WriteMetaFile(target, "/b/p.png", "second"));
  ::umask(mask);
  EXPECT_EQ(ReadAll(target + "/p.yaml"), "second");
  EXPECT_THAT(Entries(target), ::testing::ElementsAre("p.yaml"));
  struct stat st {};
  ASSERT_EQ(::stat((target + "/p.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(MetaFileWriter, BaseDirThatIsAFileFails) {
  TempDir dir;
  const std::string file = dir.Write("f", "keep");
  Error err = WriteMetaFile(file, "/a/p.jpg", "x");
  EXPECT_EQ(err.message(), "open " + file + "/.p.yaml.tmp: not a directory");
  EXPECT_EQ(ReadAll(file), "keep");
}

// A write that fails half-way (the file size limit of a child process) keeps
// the earlier file whole and leaves no temporary file.
TEST(MetaFileWriter, FailedWriteKeepsTheEarlierFile) {
  TempDir dir;
  ASSERT_FALSE(WriteMetaFile(dir.path(), "/a/p.jpg", "earlier\n"));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Error err = WriteMetaFile(dir.path(), "/a/p.jpg", std::string(100000, 'x'));
    const bool expected =
        err && err.message().find("write ") == 0 && err.message().find("file too large") != std::string::npos;
    ::_exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's write did not fail with EFBIG";
  EXPECT_EQ(ReadAll(dir / "p.yaml"), "earlier\n");
  EXPECT_THAT(Entries(dir.path()), ::testing::ElementsAre("p.yaml"));
}

}  // namespace
}  // namespace robot::testing
