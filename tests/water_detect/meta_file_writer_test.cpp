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

#include "support/subprocess.h"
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
  EXPECT_EQ(err.message(), "open " + file + "/.tmp-XXXXXX: not a directory");
  EXPECT_EQ(ReadAll(file), "keep");
}

// Any name that fits is filed: the temporary name is short whatever the final
// one. The mode is what a plain create under the umask gives, as before.
TEST(MetaFileWriter, LongestStemsAreFiled) {
  const struct {
    size_t stem;
    mode_t mask;
    mode_t mode;
  } rows[] = {{250, 022, 0644}, {246, 027, 0640}, {245, 0, 0644}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stem);
    TempDir dir;
    const std::string stem(row.stem, 's');
    const mode_t mask = ::umask(row.mask);
    const Error err = WriteMetaFile(dir.path(), "/pics/" + stem + ".jpg", "x: 1\n");
    ::umask(mask);
    ASSERT_FALSE(err) << err.message();
    EXPECT_THAT(Entries(dir.path()), ::testing::ElementsAre(stem + ".yaml"));
    EXPECT_EQ(ReadAll(dir / stem + ".yaml"), "x: 1\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / stem + ".yaml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.mode);
  }
}

// A path holding a NUL byte names no file: the system would see only what is
// before it ("/etc/shadow\0.jpg" gave a file named "shadow"). Nothing is made,
// in the result directory or beside it.
TEST(MetaFileWriter, PathHoldingANulIsRefused) {
  const std::string nul(1, '\0');
  const struct {
    std::string name;
    std::string base;  // below the temporary directory
    std::string picture;
    std::string refused;  // the path as the error quotes it, below the temporary directory
  } rows[] = {
      {"in the picture's stem", "T1/cam5/dirty", "/etc/shadow" + nul + ".jpg", "T1/cam5/dirty/shadow\\x00.yaml"},
      {"the whole stem", "T1/cam5/dirty", nul + ".jpg", "T1/cam5/dirty/\\x00.yaml"},
      {"in a missing result directory", "T1/cam5/new" + nul + "x", "/p.jpg", "T1/cam5/new\\x00x/p.yaml"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    dir.Mkdir("T1/cam5/dirty");
    const Error err = WriteMetaFile(dir / row.base, row.picture, "x: 1\n");
    EXPECT_EQ(err.message(), "open \"" + dir / row.refused + "\": invalid argument");
    EXPECT_EQ(err.sys_errno(), EINVAL);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      left.push_back(e.path().string().substr(dir.path().size()));
    }
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ::testing::ElementsAre("/T1", "/T1/cam5", "/T1/cam5/dirty"));
  }
}

// What a crash mid-write leaves, from this version or an earlier one, is
// known for what it is (the archive leaves it out).
TEST(MetaFileWriter, TemporaryNamesOfBothVersions) {
  const struct {
    std::string name;
    bool temporary;
  } rows[] = {
      {".tmp-AbC123", true}, {".tmp-000000", true},  {".tmp-XXXXXX", true},   {".p.yaml.tmp", true},
      {"..yaml.tmp", true},  {".tmp-AbC12", false},  {".tmp-AbC1234", false}, {".tmp-AbC_12", false},
      {"tmp-AbC123", false}, {".tmp-AbC12.", false}, {"p.yaml", false},       {".yaml", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(water_detect::IsMetaTempName(row.name), row.temporary);
  }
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

// A result directory on a full file system (a 64 KiB tmpfs in a private mount
// namespace, run as a child of this binary): the write that does not fit
// fails with the system's text, and every document written before, the one
// it would have replaced included, stays whole.
TEST(MetaFileWriter, FullFileSystemKeepsWhatWasWritten) {
  const char* full = std::getenv("ROBOT_FULL_RESULTS");
  if (full == nullptr) {
    TempDir dir;
    const std::string mount = dir.Mkdir("results");
    const std::string self = SelfBinary();
    ProcessOptions o;
    o.path = "/usr/bin/unshare";
    o.argv = {"unshare",
              "-m",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              "set -e; mount -t tmpfs -o size=64k tmpfs " + ShellQuote(mount) + "\nexec " + ShellQuote(self) +
                  " --gtest_filter=MetaFileWriter.FullFileSystemKeepsWhatWasWritten"};
    o.env = {{"ROBOT_FULL_RESULTS", mount}};
    const ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << r.out << r.err;
    return;
  }
  const std::string base = std::string(full) + "/T1/cam5/dirty";
  const std::string document(12000, 'd');
  std::vector<std::string> written;
  Error err;
  for (int i = 0; i < 100 && !err; ++i) {
    const std::string name = "/pics/dirty_" + std::to_string(i) + ".jpg";
    err = WriteMetaFile(base, name, document);
    if (!err) written.push_back(MetaFileName(name));
  }
  ASSERT_TRUE(err) << "64 KiB never filled";
  ASSERT_FALSE(written.empty());
  EXPECT_THAT(err.message(), ::testing::EndsWith(": no space left on device"));
  // A replacement that does not fit keeps the earlier document.
  const Error replaced = WriteMetaFile(base, "/pics/dirty_0.jpg", std::string(100000, 'r'));
  EXPECT_THAT(replaced.message(), ::testing::EndsWith(": no space left on device"));
  std::sort(written.begin(), written.end());
  EXPECT_EQ(Entries(base), written);
  for (const auto& name : written) EXPECT_EQ(ReadAll(base + "/" + name), document) << name;
}

}  // namespace
}  // namespace robot::testing
