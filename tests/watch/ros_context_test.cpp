// The ROS 2 context of the node runs: ROS_DOMAIN_ID, ROS_LOCALHOST_ONLY and
// the argument parser, as the nodes see them.
#include "watch/ros_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace robot::watch {
namespace {

// Only plain decimal digits count, leading zeros included; signs, hex, blanks and separators give
// 0, and any value above 255, even 30 nines that overflow every integer type, clamps to 255.
TEST(DomainId, OnlyAPlainRunOfDigitsCounts) {
  struct Case {
    const char* value;  // nullptr: unset
    uint32_t want;
  };
  const std::string nines(30, '9');
  const Case cases[] = {{nullptr, 0},         {"", 0},   {"abc", 0}, {"4a", 0},  {"-1", 0},  {"+5", 0},    {"0x10", 0},
                        {"1_0", 0},           {" 5", 0}, {"5 ", 0},  {"42", 42}, {"007", 7}, {"255", 255}, {"256", 255},
                        {nines.c_str(), 255}, {"0", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(DomainIdFromText(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(LocalhostOnly, OnlyTheTextOneRestricts) {
  EXPECT_TRUE(LocalhostOnlyFromText("1"));
  // Only the exact text "1" restricts; "true", "01" and padded forms do not.
  for (const char* v : {static_cast<const char*>(nullptr), "", "0", "true", " 1", "1 ", "01"}) {
    EXPECT_FALSE(LocalhostOnlyFromText(v)) << (v ? v : "(unset)");
  }
}

// Each context reads the variables when it is created, so changing them between calls changes only
// later contexts, and an unset domain id gives 0.
TEST(NewDefaultRCLContext, ReadsTheEnvironmentForEveryContext) {
  ::setenv("ROS_DOMAIN_ID", "42", 1);
  ::setenv("ROS_LOCALHOST_ONLY", "1", 1);
  auto first = NewDefaultRCLContext();
  ::setenv("ROS_DOMAIN_ID", "7", 1);
  ::unsetenv("ROS_LOCALHOST_ONLY");
  auto second = NewDefaultRCLContext();
  ::unsetenv("ROS_DOMAIN_ID");
  auto third = NewDefaultRCLContext();
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_EQ((*first)->domain_id(), 42u);
  EXPECT_TRUE((*first)->localhost_only());
  EXPECT_EQ((*second)->domain_id(), 7u);
  EXPECT_FALSE((*second)->localhost_only());
  EXPECT_EQ((*third)->domain_id(), 0u);
  // Contexts default to ROS time and the INFO log level.
  const auto& o = (*first)->options();
  EXPECT_EQ(o.clock_type, ros2::ClockType::kRosTime);
  EXPECT_EQ(o.arguments.log_level, "INFO");
}

TEST(ParseArgsMust, KeepsTheRosSectionAndDropsTheRest) {
  // Arguments outside the --ros-args section, the program name and everything after "--", are
  // dropped rather than returned in non_ros.
  const std::vector<std::string> args = {"prog", "--ros-args", "--log-level", "INFO", "-r", "a:=b", "--", "x"};
  ros2::Arguments parsed = ParseArgsMust(args);
  EXPECT_EQ(parsed.log_level, "INFO");
  EXPECT_TRUE(parsed.non_ros.empty());
}

TEST(ParseArgsMustDeathTest, BadListEndsWithStatusTwoAndNoLogLine) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // Each bad list ends the process with status 2, printing only this line to standard error.
  const Case cases[] = {
      {{"--ros-args", "--log-level"}, "failed to parse args: ROS argument --log-level needs a value\n"},
      {{"--ros-args", "--log-level", "LOUD"},
       "failed to parse args: log level \"LOUD\" is not one of DEBUG, INFO, WARN, ERROR, FATAL, UNSET\n"},
      {{"--ros-args", "--bogus"}, "failed to parse args: unknown ROS argument \"--bogus\"\n"},
  };
  for (const Case& c : cases) {
    // The whole standard error is the one line: no logger entry, no abort text.
    EXPECT_EXIT(ParseArgsMust(c.args), testing::ExitedWithCode(2), testing::StrEq(c.want));
  }
}

}  // namespace
}  // namespace robot::watch
