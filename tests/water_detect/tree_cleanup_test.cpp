// The clean-up of a task tree on real directories.
#include "water_detect/tree_cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "result_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace robot::water_detect {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Every path under `root`, relative to it.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  // The error code keeps a missing or unreadable root from throwing: the set is then empty or
  // stops at the first entry that fails.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Paths are stored relative to the root, so R1/T/cam5 under root R1 becomes "T/cam5", matching
    // the rows' spelling.
    out.insert(std::filesystem::relative(it->path(), root).string());
  }
  return out;
}

// "a/b/" makes a directory, anything else a file.
void Make(const testing::TempDir& dir, const std::string& root, const std::vector<std::string>& paths) {
  dir.Mkdir(root);
  for (const auto& p : paths) {
    // A trailing slash marks a directory; every file gets the content "x", so no file is empty.
    if (p.ends_with("/")) {
      dir.Mkdir(root + "/" + p);
    } else {
      dir.Write(root + "/" + p, "x");
    }
  }
}

std::vector<std::string> NotEmptyLines(const std::string& root, const std::vector<std::string>& dirs) {
  std::vector<std::string> lines;
  // An empty entry stands for the root itself, so {"T", ""} under /tmp/R1 gives the messages for
  // /tmp/R1/T and then /tmp/R1.
  for (const auto& d : dirs) lines.push_back("Directory '" + (d.empty() ? root : root + "/" + d) + "' is not empty.\n");
  return lines;
}

TEST(TreeCleanup, Trees) {
  const struct Row {
    const char* name;
    std::vector<std::string> tree;
    std::set<std::string> remains;
    // ElementsAreArray compares in order, so this lists the not-empty messages in the exact order
    // the clean-up must log them.
    std::vector<std::string> not_empty;  // "" is the root
  } rows[] = {
      {"every camera uploaded", {"T/cam5/", "T/fisheye/", "T/front/"}, {"T"}, {"T", ""}},
      {"a camera still holding empty result directories",
       {"T/cam5/clean/", "T/cam5/stubborn/", "T/front/"},
       {"T", "T/cam5"},
       {"T", "T/cam5", ""}},
      {"a failed upload keeps its files",
       {"T/cam5/clean/", "T/cam5/dirty/a.yaml", "T/front/"},
       {"T", "T/cam5", "T/cam5/dirty", "T/cam5/dirty/a.yaml"},
       {"T", "T/cam5", "T/cam5/dirty"}},
      {"a file in the task directory",
       {"T/note.txt", "T/cam5/", "T/front/clean/"},
       {"T", "T/front", "T/note.txt"},
       {"T", "T/front"}},
  };
  testing::TempDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own root (R1, R2, ...) in the shared temp directory, so rows never see
    // each other's leftovers.
    const std::string root = dir / ("R" + std::to_string(++n));
    Make(dir, "R" + std::to_string(n), row.tree);
    // The capture starts after Make, so it holds only the clean-up's own messages.
    testing::LogCapture capture;
    DelBaseMetaDir(root);
    EXPECT_EQ(Tree(root), row.remains);
    EXPECT_THAT(capture.Messages(), ElementsAreArray(NotEmptyLines(root, row.not_empty)));
    // Even the not-empty reports must be logged at info level.
    for (const auto& e : capture.Entries()) EXPECT_EQ(e.level, Level::kInfo);
  }
}

TEST(TreeCleanup, MissingRoot) {
  testing::TempDir dir;
  testing::LogCapture capture;
  DelBaseMetaDir(dir / "R");
  EXPECT_THAT(capture.Messages(), ElementsAreArray({"The path '" + dir / "R" + "' does not exist.\n"}));
}

// Root cannot list a mode-000 directory once it lacks the DAC capabilities:
// the walk stops there without a word, and the root is judged at the end.
TEST(TreeCleanup, UnlistableDirectoryStopsTheWalkSilently) {
  // The child branch: the parent sets this variable and reruns this test on its prepared tree.
  if (const char* root = std::getenv("ROBOT_CLEANUP_ROOT")) {
    testing::LogCapture capture;
    DelBaseMetaDir(root);
    EXPECT_THAT(capture.Messages(), ElementsAreArray(NotEmptyLines(root, {"T", ""})));
    return;
  }
  testing::TempDir dir;
  Make(dir, "R", {"T/cam5/clean/", "T/front/"});
  const std::string root = dir / "R";
  // Mode 0 on T/cam5 means a process without the DAC capabilities cannot list it.
  ASSERT_EQ(chmod((root + "/T/cam5").c_str(), 0), 0);
  const std::string self = testing::SelfBinary();
  testing::ProcessOptions o;
  o.path = "/usr/bin/setpriv";
  // setpriv drops both DAC capabilities from the inherited and bounding sets, then reruns only
  // this test in the same binary.
  o.argv = {"setpriv", "--inh-caps=-dac_override,-dac_read_search", "--bounding-set=-dac_override,-dac_read_search",
            self, "--gtest_filter=TreeCleanup.UnlistableDirectoryStopsTheWalkSilently"};
  o.env = {{"ROBOT_CLEANUP_ROOT", root}};
  const auto r = testing::RunProcess(o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A zero exit alone could mean no test ran; the PASSED line confirms that the child's checks
  // passed.
  EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test")) << r.out << r.err;
  // The permissions are restored first so that Tree can list the directory and the temp directory
  // can be removed.
  ASSERT_EQ(chmod((root + "/T/cam5").c_str(), 0755), 0);
  // T/cam5/clean and the empty T/front all remain, so nothing under the root was removed.
  EXPECT_EQ(Tree(root), (std::set<std::string>{"T", "T/cam5", "T/cam5/clean", "T/front"}));
}

}  // namespace
}  // namespace robot::water_detect
