// The real binary with the fixed environment-configuration paths placed in a
// private mount namespace (needs root; the machine's /opt is never touched).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "peers/dds_peers.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace robot::app {
namespace {

using robot::testing::InPrivateOpt;
using robot::testing::Process;
using robot::testing::ProcessResult;
using robot::testing::ServiceBinary;
using robot::testing::ShellQuote;
using robot::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Members are initialized in declaration order, so dir exists before the two files are written
// into it. Each test gets fresh copies, and a test may overwrite client.yaml before starting the
// process.
class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(robot::testing::PrivateNetworkProblem(), ""); }

  TempDir dir;
  // The AK and SK are set so the logged configuration can be checked for masking.
  std::string run =
      dir.Write("conf/client.yaml", "Datapath: {Meta: '', Retry: 0}\nS3Server: {AK: AKID, SK: very-secret-key}\n");
  std::string env = dir.Write("env.yaml", "MetaServer: {Addr: {Url: 'meta.example:443'}}\n");

  // Runs the service from `dir` with `setup` run first inside the namespace.
  robot::testing::ProcessOptions Options(const std::string& setup) {
    // setup runs first, then exec replaces the shell. cwd is the temp dir, so the relative -c path
    // resolves to the fixture's client.yaml.
    auto o = InPrivateOpt(setup + "; exec " + ShellQuote(ServiceBinary()) + " -c ./conf/client.yaml");
    o.cwd = dir.path();
    return o;
  }
};

TEST_F(ServiceProcessTest, StartsLogsTheMaskedConfigurationAndRunsUntilSignalled) {
  Process p(Options("mkdir -p /opt/kestrune/envs_config && cp " + ShellQuote(env) +
                    " /opt/kestrune/envs_config/domain-name.yaml"));
  // The meta URL appearing on stderr shows that the configuration has been read and logged.
  ASSERT_TRUE(p.WaitForErr("meta.example:443")) << p.Err();
  const ProcessResult r = p.Stop(SIGTERM);
  EXPECT_EQ(r.term_signal, SIGTERM) << "no handler: the default action ends it";
  EXPECT_THAT(r.err, HasSubstr(" 1 [INFO] Use config file ./conf/client.yaml "));
  // The configuration dump shows the AK but replaces the SK with asterisks.
  EXPECT_THAT(r.err, HasSubstr(" 2 [INFO] {{{0 0 } { 0 } {0 0} {false} [] { AKID ****** } []} "
                               "{{{ false}} {{meta.example:443 false}} {{ false}}}} "));
  // The secret must appear in neither stdout nor stderr.
  EXPECT_THAT(r.err + r.out, Not(HasSubstr("very-secret-key")));
  EXPECT_EQ(r.out, "");
}

TEST_F(ServiceProcessTest, FallsBackToThePackagedEnvironmentFile) {
  // Only the packaged fallback file is provided. The service logs the missing primary path as an
  // error and keeps running on the fallback.
  Process p(Options("mkdir -p /opt/ros/humble/share/velmoran/conf && cp " + ShellQuote(env) +
                    " /opt/ros/humble/share/velmoran/conf/envs-config.yaml"));
  ASSERT_TRUE(p.WaitForErr("meta.example:443")) << p.Err();
  const ProcessResult r = p.Stop(SIGKILL);
  EXPECT_THAT(r.err, HasSubstr(" 2 [ERROR] envs config file is not exist, use default envs config TEST :stat "
                               "/opt/kestrune/envs_config/domain-name.yaml: no such file or directory "));
}

TEST_F(ServiceProcessTest, MissingEnvironmentFilesAreFatal) {
  // "true" provides neither environment file: the process exits with status 1, and the fatal line
  // names the fallback path.
  const ProcessResult r = robot::testing::RunProcess(Options("true"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("[FATAL] read envs config file fail :open "
                               "/opt/ros/humble/share/velmoran/conf/envs-config.yaml: no such file or directory"));
}

TEST_F(ServiceProcessTest, MakesItsDirectoriesLoadsPicturesAndWarnsOfUnusablePoolSizes) {
  const std::string meta = dir / "data/meta";
  // Written before the process starts. WorkerCount 0 and PoolLen -1 are out of range, and the
  // service corrects them to 1 and 0 with warnings.
  dir.Write("conf/client.yaml", "Datapath: {Meta: " + meta + ", Dirty: " + (dir / "data/dirty") +
                                    ", Retry: 2}\nWorkerpool: {WorkerCount: 0, PoolLen: -1}\n");
  Process p(Options("mkdir -p /opt/kestrune/envs_config && cp " + ShellQuote(env) +
                    " /opt/kestrune/envs_config/domain-name.yaml"));
  ASSERT_TRUE(p.WaitForErr("dirtyDir create success")) << p.Err();
  const ProcessResult r = p.Stop(SIGKILL);
  const std::vector<std::string> want = {
      "[WARN] Workerpool.WorkerCount is 0, using 1", "[WARN] Workerpool.PoolLen is -1, using 0",
      "[INFO] metaDir not exist, creating...",       "[INFO] metaDir create success",
      "[INFO] dirtyDir not exist, creating...",      "[INFO] dirtyDir create success",
  };
  // Each search starts where the previous line was found, so the lines must appear in this order.
  size_t at = 0;
  for (const auto& line : want) {
    at = r.err.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << r.err;
  }
  EXPECT_FALSE(robot::utils::NotExist(meta));
}

// The collector node cannot start on a domain whose ports do not exist: the
// process reports it and ends with status 1, not as a success or a crash.
TEST_F(ServiceProcessTest, CollectorSetUpFailureExitsOne) {
  auto o = Options("mkdir -p /opt/kestrune/envs_config && cp " + ShellQuote(env) +
                   " /opt/kestrune/envs_config/domain-name.yaml");
  // A domain id with no usable ports makes DDS participant creation fail. The 20 s timeout turns a
  // hang into timed_out instead of a stuck test.
  o.env["ROS_DOMAIN_ID"] = "233";
  o.timeout = std::chrono::seconds(20);
  const ProcessResult r = robot::testing::RunProcess(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // A term_signal of 0 shows the process ended through exit, not through a signal.
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_THAT(r.err, HasSubstr("[ERROR] ROS kestrune_water_detect error: failed to create the DDS participant on "
                               "domain 233"));
  EXPECT_THAT(r.err, HasSubstr("[INFO] water detect init"));
}

}  // namespace
}  // namespace robot::app
