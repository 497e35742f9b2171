// The service binary at start-up: the dirty-detection data client's step.
#include <gtest/gtest.h>

#include <csignal>

#include "peers/dds_peers.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace robot::testing;

// Counts occurrences that do not overlap, because the search resumes after each match: "aaaa"
// holds "aa" twice.
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

TEST(StartupProcess, DirtyDetectDataClientStep) {
  // The test stops unless the private network can be set up.
  ASSERT_EQ(PrivateNetworkProblem(), "");
  TempDir dir;
  const std::string run_config = dir.Write("client.yaml", "Datapath:\n  Meta: \"\"\n");
  const std::string missing = dir / "no-such/ca-certificates.crt";
  // The same start-up runs twice, with the GormServer connection marked secure and then not,
  // against an address where nothing listens.
  for (const bool secure : {true, false}) {
    const std::string envs = dir.Write("envs.yaml", std::string("GormServer:\n  Addr:\n    Url: localhost:1\n") +
                                                        "    IsSecure: " + (secure ? "true" : "false") + "\n");
    // The shell puts the environment file at the fixed path the service reads, then execs the
    // service so that the process's own output is captured.
    ProcessOptions o = InPrivateOpt("mkdir -p /opt/kestrune/envs_config; cp " + ShellQuote(envs) +
                                    " /opt/kestrune/envs_config/domain-name.yaml; exec " + ShellQuote(ServiceBinary()) +
                                    " -c " + ShellQuote(run_config));
    // A missing certificate file makes a secure connect fail while loading the CA certificates.
    o.env["SSL_CERT_FILE"] = missing;
    o.unset_env = {"LD_LIBRARY_PATH"};  // no hardware library: the service starts all the same
    Process p(o);
    // The collector node's spin is start-up's last step.
    ASSERT_TRUE(p.WaitForErr("kestrune_water_detect node spin", std::chrono::seconds(30))) << p.Err();
    const std::string err = p.Err();
    const std::string line =
        "[ERROR] net.Connect err: unable to load ca-certificates: open " + missing + ": no such file or directory ";
    // Secure: exactly one connect error, logged after the run file is reported; insecure: none.
    if (secure) {
      EXPECT_EQ(CountOf(err, line), 1u) << err;
      EXPECT_LT(err.find("Use config file"), err.find(line)) << err;
    } else {
      EXPECT_EQ(CountOf(err, "net.Connect err"), 0u) << err;
    }
    // A failed connect is not fatal, and the service keeps running until it is killed before the
    // next pass.
    EXPECT_EQ(CountOf(err, "[FATAL]"), 0u) << err;
    EXPECT_TRUE(p.Running());
    p.Stop(SIGKILL);
  }
}

}  // namespace
