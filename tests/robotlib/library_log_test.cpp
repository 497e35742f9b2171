// gRPC's and libprotobuf's own lines go through our logger: console format,
// hooks (the journal's path), the library's file and line kept in the text.
#include "robotlib/log/library_log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "robotlib/base/file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace robot::log {
namespace {

using robot::testing::LogCapture;
using robot::testing::LoggedEntry;
using robot::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class LibraryLogTest : public ::testing::Test {
 protected:
  // Installed as main does; this binary holds nothing else. grpc_init reads
  // GRPC_VERBOSITY (default ERROR); until then gRPC logs nothing at all.
  static void SetUpTestSuite() {
    RouteLibraryLogs();
    gpr_log_verbosity_init();
  }
};

// Standard error, which the console logger writes, into a file while `f` runs.
template <typename F>
std::string ConsoleOutput(F f) {
  TempDir dir;
  const std::string path = dir / "stderr";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  ::close(file);
  f();
  ::dup2(saved, 2);
  ::close(saved);
  return ReadFile(path).value();
}

TEST_F(LibraryLogTest, GrpcErrorBecomesOurErrorLineWithTheLibraryLocation) {
  LogCapture capture;
  const std::string console = ConsoleOutput([] { gpr_log(GPR_ERROR, "no server name supplied in %s", "dns URI"); });
  EXPECT_THAT(console, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}(\.[0-9]+)? -?[0-9]+ \[ERROR\] no server )"
                                    R"(name supplied in dns URI [^ ]*library_log_test\.cpp:[0-9]+
)"));
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Level::kError);
  EXPECT_THAT(entries[0].message,
              MatchesRegex(R"(no server name supplied in dns URI [^ ]*library_log_test\.cpp:[0-9]+)"));
  // The library's location is text, not a call site of ours.
  EXPECT_EQ(entries[0].file, "");
  EXPECT_EQ(entries[0].line, "");
}

TEST_F(LibraryLogTest, GrpcLevelsMapAndItsVerbosityStillFilters) {
  LogCapture capture;
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  gpr_log(GPR_INFO, "info line");
  gpr_log(GPR_DEBUG, "debug line");
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_log(GPR_INFO, "filtered by gRPC");
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, Level::kInfo);
  EXPECT_THAT(entries[0].message, HasSubstr("info line "));
  EXPECT_EQ(entries[1].level, Level::kInfo);
  EXPECT_THAT(entries[1].message, HasSubstr("debug line "));
}

TEST_F(LibraryLogTest, ProtobufInvalidUtf8ErrorIsOurErrorLine) {
  LogCapture capture;
  google::protobuf::StringValue value;
  value.set_value("caf\xe9");
  std::string wire;
  value.SerializeToString(&wire);
  const auto errors = capture.Messages(Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("String field 'google.protobuf.StringValue.value' contains invalid UTF-8 data"));
  EXPECT_THAT(errors[0], MatchesRegex(R"(.*[^ ] [^ ]+\.cc:[0-9]+)"));
}

}  // namespace
}  // namespace robot::log
