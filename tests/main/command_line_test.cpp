// The command line, through the real binary: argv[0] chosen freely.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace robot::app {
namespace {

using robot::testing::ProcessResult;
using robot::testing::RunProcess;
using robot::testing::ServiceBinary;
using robot::testing::TempDir;
using ::testing::HasSubstr;

// argv[0] contains a space. The usage text must echo it verbatim.
const std::string kUsage =
    "Usage of ./my svc:\n  -c file\n    \tset configuration file (default \"./conf/client.yaml\")\n";

// Each run uses "./my svc" as argv[0], the given working directory and a 20 s timeout.
ProcessResult RunService(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{"./my svc"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess({ServiceBinary(), argv, {}, {}, cwd, std::chrono::seconds(20)});
}

// The configuration path the run used, from its first log line. The files do
// not exist, so every such run ends with the fatal read error.
std::string UsedPath(const ProcessResult& r) {
  const std::string marker = "[INFO] Use config file ";
  const size_t at = r.err.find(marker);
  if (at == std::string::npos) return "<no log line>";
  const size_t start = at + marker.size();
  // The path ends before the first " /" after the marker. With no such text, npos minus start
  // takes the rest of stderr.
  const size_t end = r.err.find(" /", start);  // the source path follows
  return r.err.substr(start, end - start);
}

// Parsing stops at the first non-flag ("word", "-", "") or after "--", so later -c flags are
// ignored. The last -c wins. "--c" equals "-c". A value splits at the first "=" only. The word
// after -c is taken as the value even when it looks like a flag.
TEST(CommandLineTest, ChoosesTheConfigurationPath) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {{}, "./conf/client.yaml"},
      {{"word", "-c", "x"}, "./conf/client.yaml"},
      {{"--", "-c", "x"}, "./conf/client.yaml"},
      {{"-", "-c", "x"}, "./conf/client.yaml"},
      {{"", "-c", "x"}, "./conf/client.yaml"},
      {{"-c", "a", "-c", "b"}, "b"},
      {{"--c=b"}, "b"},
      {{"-c=a=b"}, "a=b"},
      {{"-c", "-h"}, "-h"},
      {{"-c", "x", "extra", "-bogus"}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessResult r = RunService(c.args, dir.path());
    // Exit code 1 comes from the fatal read of the missing file, not from the parser, which would
    // exit 2.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(UsedPath(r), c.path);
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Usage of")));
  }
}

TEST(CommandLineTest, EmptyPathFailsToRead) {
  TempDir dir;
  // "-c=" sets an empty path, which is not the default; opening it fails with an empty name.
  const ProcessResult r = RunService({"-c="}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("[FATAL] read config file fail :open : no such file or directory"));
}

TEST(CommandLineTest, HelpPrintsTheUsageAndExitsZero) {
  TempDir dir;
  // Every help spelling, including "-h=1", prints only the usage to stderr and exits 0.
  for (const char* arg : {"-h", "--help", "-help", "-h=1"}) {
    const ProcessResult r = RunService({arg}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << arg;
    EXPECT_EQ(r.err, kUsage) << arg;
    EXPECT_EQ(r.out, "") << arg;
  }
}

TEST(CommandLineTest, MalformedCommandLinesExitTwo) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-c", "ok", "-y"}, "flag provided but not defined: -y"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunService(c.args, dir.path());
    EXPECT_EQ(r.exit_code, 2) << c.line;
    EXPECT_EQ(r.err, c.line + "\n" + kUsage);
  }
}

}  // namespace
}  // namespace robot::app
