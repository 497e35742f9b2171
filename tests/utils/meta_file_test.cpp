/*
 * Tests meta file decoding, the MetaRegistry map, the path helpers and the ListMeta start-up scan.
 * They use real files made in a TempDir and check the exact log lines a LogCapture collects. The
 * ListMeta fixture pins the umask to 022 and gives each test a fresh directory, capture and
 * registry. Configure sets the meta directory, the dirty directory and the retry count. Some cases
 * depend on Linux, such as /sys refusing mkdir.
 */
#include "utils/meta_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/list_meta.h"
#include "utils/meta_registry.h"
#include "utils/paths.h"

namespace robot::utils {
namespace {

using robot::testing::LogCapture;
using robot::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each row is one file content and its expected outcome. The rows expect key case to be ignored
// and the last of duplicate keys to win. Extra members and a null path are accepted. Non-string
// values, non-objects and trailing text are refused, and every failure message must name the file.
TEST(ReadMetaFileTest, DecodingRules) {
  TempDir dir;
  const struct {
    std::string content;
    bool ok;
    std::string type;
    std::string path;
  } cases[] = {
      {R"({"TYPE":"PICTURE"})", true, "PICTURE", ""},
      {R"({"type":"PICTURE","Type":"ROSBAG"})", true, "ROSBAG", ""},
      {R"({"Type":"ROSBAG","type":"PICTURE"})", true, "PICTURE", ""},
      {R"( {"type":"MODEL","path":"/d/x.bag","other":{"y":[1]},"n":3} )", true, "MODEL", "/d/x.bag"},
      {R"({"type":"PICTURE","path":null})", true, "PICTURE", ""},
      {R"({"collect_time":123})", false, "", ""},
      {R"({"type":true})", false, "", ""},
      {R"({"path":["a"]})", false, "", ""},
      {"", false, "", ""},
      {"[]", false, "", ""},
      {R"("text")", false, "", ""},
      {"{}x", false, "", ""},
      {"{} {}", false, "", ""},
      {"{\"path\":\"\xff\"}", false, "", ""},  // invalid UTF-8 is refused, not mangled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The same file name is rewritten for each row, with truncation.
    const std::string path = dir.Write("m.meta", c.content);
    auto got = ReadMetaFile(path);
    ASSERT_EQ(got.ok(), c.ok) << got.error().message();
    if (c.ok) {
      EXPECT_EQ(got.value()->FileType, c.type);
      EXPECT_EQ(got.value()->Path, c.path);
    } else {
      EXPECT_THAT(got.error().message(), HasSubstr(path));
    }
  }
}

TEST(ReadMetaFileTest, AllMembersAndReadErrors) {
  TempDir dir;
  auto full = ReadMetaFile(dir.Write(
      "a.meta",
      R"({"type":"ROSBAG","description":"d","collect_time":"2024-07-04 10:05:19","path":"/p","map_id":"m"})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value()->Description, "d");
  EXPECT_EQ(full.value()->CollectTime, "2024-07-04 10:05:19");
  EXPECT_EQ(full.value()->MapId, "m");

  // Error texts take the form "operation path: reason", with a lowercase reason.
  EXPECT_EQ(ReadMetaFile(dir / "missing").error().message(),
            "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_EQ(ReadMetaFile(dir.Mkdir("d.meta")).error().message(), "read " + (dir / "d.meta") + ": not a regular file");

  // Exactly the limit reads; one byte more is refused.
  std::string big = R"({"type":"PICTURE","pad":")";
  // The 2 leaves room for the closing quote and brace, so the document is exactly kMaxMetaFileSize
  // bytes. The trailing space added next is valid JSON whitespace, so only the size can make that
  // read fail.
  big += std::string(kMaxMetaFileSize - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), kMaxMetaFileSize);
  EXPECT_TRUE(ReadMetaFile(dir.Write("big", big)).ok());
  EXPECT_EQ(ReadMetaFile(dir.Write("big", big + " ")).error().message(), "read " + (dir / "big") + ": file too large");
}

// The visitor deletes each key it visits and stores key+"x". A visit count of 2 means entries
// added during Range are expected not to be visited, which leaves "ax" and "bx".
TEST(MetaRegistryTest, RangeVisitorMayStoreAndDelete) {
  MetaRegistry reg;
  auto a = std::make_shared<const MetaFileInfo>();
  reg.Store("a", a);
  reg.Store("b", a);
  int visited = 0;
  reg.Range([&](const std::string& key, const MetaFilePtr&) {
    ++visited;
    reg.Delete(key);
    reg.Store(key + "x", a);
    return true;
  });
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(reg.Size(), 2u);
  EXPECT_EQ(reg.Load("a"), nullptr);
  EXPECT_EQ(reg.Load("ax"), a);
}

// The copy has equal content at another address, so CompareAndDelete is expected to compare
// pointers, not contents. It should also return false once the key is gone.
TEST(MetaRegistryTest, CompareAndDeleteKeepsANewerRecord) {
  MetaRegistry reg;
  auto old_record = std::make_shared<const MetaFileInfo>();
  auto new_record = std::make_shared<const MetaFileInfo>(*old_record);  // equal content, another object
  reg.Store("k", old_record);
  reg.Store("k", new_record);
  EXPECT_FALSE(reg.CompareAndDelete("k", old_record));
  EXPECT_EQ(reg.Load("k"), new_record);
  EXPECT_TRUE(reg.CompareAndDelete("k", new_record));
  EXPECT_EQ(reg.Load("k"), nullptr);
  EXPECT_FALSE(reg.CompareAndDelete("k", new_record));
}

// Four threads share 50 keys, and the odd-numbered threads delete what they just stored. The only
// assertion is that at most 50 keys remain; the rest of the check is that nothing crashes or
// races.
TEST(MetaRegistryTest, ConcurrentUse) {
  MetaRegistry reg;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string(i % 50);
        auto rec = std::make_shared<const MetaFileInfo>();
        reg.Store(key, rec);
        if (t % 2) reg.CompareAndDelete(key, rec);
        reg.Range([](const std::string&, const MetaFilePtr& v) { return v != nullptr; });
        reg.Load(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(reg.Size(), 50u);
}

TEST(PathsTest, CleanAndJoin) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},         {"a//b/./c", "a/b/c"}, {"meta/./", "meta"}, {"/a/../../b", "/b"},
      {"a/../..", ".."}, {"//", "/"},           {"a/..", "."},       {"./x/", "x"},
  };
  // The expected results follow lexical rules: "" becomes ".", a ".." above the root is dropped,
  // and a ".." on a relative path is kept.
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("meta/./", "sub"), "meta/sub");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
}

TEST(PathsTest, RemoveAllAndMkdirAll) {
  TempDir dir;
  dir.Write("tree/a/b/c.txt", "x");
  // RemoveAll and MkdirAll return an error object that tests false on success. RemoveAll on a
  // missing tree is expected to succeed too.
  EXPECT_FALSE(RemoveAll(dir / "tree"));
  EXPECT_TRUE(NotExist(dir / "tree"));
  EXPECT_FALSE(RemoveAll(dir / "tree"));  // already gone
  const std::string file = dir.Write("f", "");
  EXPECT_FALSE(NotExist(file + "/sub"));  // ENOTDIR counts as existing
  // The message names the plain file that blocks the path, not the requested directory.
  EXPECT_EQ(MkdirAll(file + "/sub/x").message(), "mkdir " + file + ": not a directory");
  EXPECT_FALSE(MkdirAll(dir / "n/e/w/"));
}

class ListMetaTest : public ::testing::Test {
 protected:
  // Pins the umask so the 0755 mode check does not depend on the runner's umask.
  void SetUp() override { ::umask(022); }
  void Configure(const std::string& meta, const std::string& dirty, int64_t retry) { datapath = {meta, dirty, retry}; }
  DatapathSettings datapath;
  TempDir dir;
  LogCapture capture;
  MetaRegistry reg;
};

TEST_F(ListMetaTest, BothPresent) {
  Configure(dir.Mkdir("meta"), dir.Mkdir("dirty"), 3);
  ListMeta(datapath, reg);
  // ListMeta is expected to log exactly these lines, in this order, when both directories already
  // exist.
  EXPECT_THAT(capture.Messages(), ElementsAre("metaDir exist", "dirtyDir exist"));
}

TEST_F(ListMetaTest, MissingMetaDirIsMade) {
  Configure(dir / "a/meta", dir.Mkdir("dirty"), 2);
  ListMeta(datapath, reg);
  EXPECT_THAT(capture.Messages(),
              ElementsAre("metaDir not exist, creating...", "metaDir create success", "dirtyDir exist"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/meta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// With retry 2 there are two creation attempts, but the dirty check is logged only after the
// first. The walk still runs afterwards and logs its single lstat error. The pid keeps concurrent
// runs apart, and the double space after "fail:" is part of the expected text.
TEST_F(ListMetaTest, CreationFailsOnEveryAttempt) {
  // As root only a file system that refuses mkdir shows this: /sys does.
  const std::string meta = "/sys/robot-test-" + std::to_string(::getpid()) + "/meta";
  ASSERT_TRUE(NotExist(meta));
  Configure(meta, dir.Mkdir("dirty"), 2);
  ListMeta(datapath, reg);
  const auto m = capture.Messages();
  ASSERT_EQ(m.size(), 6u) << ::testing::PrintToString(m);
  EXPECT_EQ(m[0], "metaDir not exist, creating...");
  EXPECT_THAT(m[1], StartsWith("create metaDir fail:  mkdir /sys/robot-test-"));
  EXPECT_EQ(m[2], "dirtyDir exist");
  EXPECT_EQ(m[3], "metaDir not exist, creating...");
  EXPECT_THAT(m[4], StartsWith("create metaDir fail:  "));
  EXPECT_EQ(m[5], "lstat " + meta + ": no such file or directory");  // the walk's one error
}

TEST_F(ListMetaTest, MetaBelowAPlainFileCountsAsExisting) {
  const std::string file = dir.Write("file", "");
  // A path below a regular file gives ENOTDIR, which NotExist treats as existing, so no creation
  // is tried and the walk then reports the lstat error.
  Configure(file + "/meta", dir.Mkdir("dirty"), 1);
  ListMeta(datapath, reg);
  EXPECT_THAT(capture.Messages(),
              ElementsAre("metaDir exist", "dirtyDir exist", "lstat " + file + "/meta: not a directory"));
}

// With retry 0 no directory check or creation is logged at all. The walk still runs, logs the
// missing meta directory and stores nothing.
TEST_F(ListMetaTest, NoAttemptsWithRetryZero) {
  Configure(dir / "missing", dir / "dirty", 0);
  ListMeta(datapath, reg);
  EXPECT_THAT(capture.Messages(), ElementsAre("lstat " + (dir / "missing") + ": no such file or directory"));
  EXPECT_EQ(reg.Size(), 0u);
}

// Files are read whatever their name or extension. Only records whose type is "PICTURE", matched
// case-sensitively, are stored; the ROSBAG record and the lowercase "picture" are skipped without
// an error. The non-JSON file gives the only error. Keys are the cleaned walk paths, so the
// configured "/./" does not appear in them.
TEST_F(ListMetaTest, LoadsPicturesUnderTheirWalkPaths) {
  const std::string meta = dir.Mkdir("meta");
  dir.Write("meta/sub/a.meta", R"({"type":"PICTURE","path":"/p/a.jpg"})");
  dir.Write("meta/notes.txt", R"({"TYPE":"PICTURE"})");
  dir.Write("meta/image.jpg", "\xff\xd8\xff\xe0 binary");
  dir.Write("meta/bag.meta", R"({"type":"ROSBAG","description":"calibration"})");
  dir.Write("meta/lower.meta", R"({"type":"picture"})");
  Configure(meta + "/./", dir.Mkdir("dirty"), 1);
  ListMeta(datapath, reg);
  const auto errors = capture.Messages(Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("image.jpg"));
  EXPECT_EQ(reg.Size(), 2u);
  EXPECT_NE(reg.Load(meta + "/sub/a.meta"), nullptr);
  EXPECT_NE(reg.Load(meta + "/notes.txt"), nullptr);
}

// Errors follow byte order within a directory: "Z" sorts before "a", and directory "a" is walked
// before "b".
TEST_F(ListMetaTest, UnreadableFilesAreLoggedInWalkOrder) {
  const std::string meta = dir.Mkdir("meta");
  for (const char* name : {"b", "Z", "a/x"}) dir.Write(std::string("meta/") + name, "not json");
  Configure(meta, dir.Mkdir("dirty"), 1);
  ListMeta(datapath, reg);
  const auto errors = capture.Messages(Level::kError);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_THAT(errors[0], HasSubstr("/meta/Z"));
  EXPECT_THAT(errors[1], HasSubstr("/meta/a/x"));
  EXPECT_THAT(errors[2], HasSubstr("/meta/b"));
}

// A FIFO, a symlink to a device, a socket and a symlink to a directory must each give one "not a
// regular file" line without being opened. The walk then goes on to load e.meta.
TEST_F(ListMetaTest, SpecialFilesCostOneErrorLineEach) {
  // Before the fix the FIFO held the start-up read for ever (this test then
  // ends at its time limit).
  const std::string meta = dir.Mkdir("meta");
  const std::string fifo = dir.Fifo("meta/a-fifo.meta");
  ASSERT_EQ(::symlink("/dev/zero", (meta + "/b-zero.meta").c_str()), 0);
  const std::string socket = dir.Socket("meta/c-socket.meta");
  ASSERT_EQ(::symlink(dir.Mkdir("tree").c_str(), (meta + "/d-tree.meta").c_str()), 0);
  dir.Write("meta/e.meta", R"({"type":"PICTURE"})");
  Configure(meta, dir.Mkdir("dirty"), 1);
  ListMeta(datapath, reg);
  EXPECT_THAT(
      capture.Messages(Level::kError),
      ElementsAre("read " + fifo + ": not a regular file", "read " + meta + "/b-zero.meta: not a regular file",
                  "read " + socket + ": not a regular file", "read " + meta + "/d-tree.meta: not a regular file"));
  EXPECT_NE(reg.Load(meta + "/e.meta"), nullptr);
  EXPECT_EQ(reg.Size(), 1u);
}

// Only the configured root symlink is resolved. The inner symlink to a directory is refused like a
// special file, so q.meta is never reached, and keys keep the link's path rather than the
// target's.
TEST_F(ListMetaTest, RootLinkIsFollowedInnerLinksAreNot) {
  const std::string real = dir.Mkdir("real");
  dir.Write("real/p.meta", R"({"type":"PICTURE"})");
  dir.Write("other/q.meta", R"({"type":"PICTURE"})");
  ASSERT_EQ(::symlink((dir / "other").c_str(), (real + "/inner").c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), (dir / "link").c_str()), 0);
  Configure(dir / "link", dir.Mkdir("dirty"), 1);
  ListMeta(datapath, reg);
  EXPECT_NE(reg.Load(dir / "link/p.meta"), nullptr);
  EXPECT_EQ(reg.Size(), 1u);
  EXPECT_THAT(capture.Messages(Level::kError), ElementsAre("read " + (dir / "link/inner") + ": not a regular file"));
}

}  // namespace
}  // namespace robot::utils
