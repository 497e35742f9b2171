// Opening files named by someone else: never held by a FIFO or a device, and
// recognised again only while they are the same file.
#include "robotlib/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "support/temp_dir.h"

namespace robot {
namespace {

using namespace std::chrono_literals;
using robot::testing::TempDir;

// The read on a thread of its own, so that a read that hangs fails the test
// instead of holding it (the thread is then left behind).
Result<std::string> ReadBounded(const std::string& path, FileIdentity* identity = nullptr) {
  auto done = std::make_shared<std::promise<std::pair<Result<std::string>, FileIdentity>>>();
  auto got = done->get_future();
  std::thread([done, path] {
    FileIdentity id;
    auto text = ReadRegularFile(path, 1 << 20, &id);
    done->set_value({std::move(text), id});
  }).detach();
  if (got.wait_for(10s) != std::future_status::ready) return Error("still reading " + path);
  auto [text, id] = got.get();
  if (identity != nullptr) *identity = id;
  return text;
}

TEST(ReadRegularFileTest, AnythingButARegularFileFailsAtOnce) {
  TempDir dir;
  const std::string fifo = dir.Fifo("fifo");
  const std::string socket = dir.Socket("socket");
  const std::string tree = dir.Mkdir("tree");
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), (dir / "to-fifo").c_str()), 0);
  const struct {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"fifo", fifo, "read " + fifo + ": not a regular file"},
      {"link to a fifo", dir / "to-fifo", "read " + (dir / "to-fifo") + ": not a regular file"},
      {"character device", "/dev/zero", "read /dev/zero: not a regular file"},
      {"link to a character device", dir / "zero", "read " + (dir / "zero") + ": not a regular file"},
      {"socket", socket, "read " + socket + ": not a regular file"},
      {"directory", tree, "read " + tree + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadBounded(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A link to a regular file is followed.
  const std::string file = dir.Write("file", "text");
  ASSERT_EQ(::symlink(file.c_str(), (dir / "to-file").c_str()), 0);
  auto linked = ReadBounded(dir / "to-file");
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  EXPECT_EQ(linked.value(), "text");
}

TEST(ReadRegularFileTest, IdentityMatchesOnlyTheFileThatWasRead) {
  TempDir dir;
  const std::string path = dir.Write("item.meta", "first");
  FileIdentity read;
  ASSERT_TRUE(ReadBounded(path, &read).ok());
  EXPECT_EQ(MatchFile(path, read), FileMatch::kSame);
  EXPECT_EQ(MatchFile(path, FileIdentity{}), FileMatch::kOther) << "nothing read matches nothing";

  // Written again in place: same inode, another size or time.
  {
    std::FILE* f = std::fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs("+", f);
    std::fclose(f);
  }
  EXPECT_EQ(MatchFile(path, read), FileMatch::kOther);
  ASSERT_TRUE(ReadBounded(path, &read).ok());
  const timespec later[2] = {{0, UTIME_OMIT}, {read.mtime.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(MatchFile(path, read), FileMatch::kOther);

  // Another file moved in under the name, then none at all.
  ASSERT_TRUE(ReadBounded(path, &read).ok());
  const std::string other = dir.Write("other", "first+");
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(MatchFile(path, read), FileMatch::kOther);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(MatchFile(path, read), FileMatch::kMissing);

  // A directory is itself while its device and inode are.
  const std::string tree = dir.Mkdir("tree");
  struct stat st {};
  ASSERT_EQ(::stat(tree.c_str(), &st), 0);
  const FileIdentity tree_id = IdentityOf(st);
  dir.Write("tree/new", "x");
  EXPECT_EQ(MatchFile(tree, tree_id), FileMatch::kSame);
  ASSERT_EQ(std::rename(tree.c_str(), (dir / "moved").c_str()), 0);
  dir.Mkdir("tree");
  EXPECT_EQ(MatchFile(tree, tree_id), FileMatch::kOther);
}

// A NUL byte cuts a path short for every system call: "/x\0.jpg" would act
// on "/x". Such a path names nothing, and the file before the NUL is never
// touched.
TEST(SysPathTest, APathHoldingANulNamesNoFile) {
  TempDir dir;
  const std::string victim = dir.Write("victim", "keep me");
  FileIdentity victim_id;
  ASSERT_TRUE(ReadBounded(victim, &victim_id).ok());
  const std::string cut = victim + std::string("\0.jpg", 5);
  const std::string quoted = "\"" + victim + "\\x00.jpg\"";

  auto sys_path = SysPath("lstat", cut);
  ASSERT_FALSE(sys_path.ok());
  EXPECT_EQ(sys_path.error().message(), "lstat " + quoted + ": invalid argument");
  EXPECT_EQ(sys_path.error().sys_errno(), EINVAL);
  auto plain = SysPath("lstat", victim);
  ASSERT_TRUE(plain.ok());
  EXPECT_STREQ(plain.value(), victim.c_str());

  const struct {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"ReadFile", ReadFile(cut).error(), "open " + quoted + ": invalid argument"},
      {"ReadRegularFile", ReadRegularFile(cut, 1 << 20).error(), "open " + quoted + ": invalid argument"},
      {"OpenForeignFile", OpenForeignFile(cut).error(), "open " + quoted + ": invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.want);
  }
  EXPECT_EQ(MatchFile(cut, victim_id), FileMatch::kOther) << "what names nothing never matches";
  auto still = ReadFile(victim);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still.value(), "keep me");
}

}  // namespace
}  // namespace robot
