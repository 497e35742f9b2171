// Runs a program with an explicit argv (argv[0] may be anything) and captures
// its standard output, standard error and exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace robot::testing {

struct ProcessResult {
  int exit_code = -1;   // when it exited
  int term_signal = 0;  // when a signal ended it
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string path;                          // the executable (absolute)
  std::vector<std::string> argv;             // argv[0] included
  std::map<std::string, std::string> env;    // set on top of this process's environment
  std::vector<std::string> unset_env;        // removed from it
  std::string cwd;                           // empty: inherit
  std::chrono::milliseconds timeout{60000};  // then SIGKILL
};

ProcessResult RunProcess(const ProcessOptions& options);

// A process left running; its output goes to files read on demand.
class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();  // kills it (SIGKILL) when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;
  // Polls stderr (or stdout) until it holds `needle`; false on timeout or exit.
  bool WaitForErr(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool WaitForOut(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Sends `sig` and waits for the end; returns the result so far.
  ProcessResult Stop(int sig);
  // Waits for the process to end by itself.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool Running();

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::optional<int> status_;
};

// Runs `script` with /bin/sh -c in a private mount namespace whose /opt is a
// fresh tmpfs (needs root). `script` may prepare files under /opt first; the
// machine's /opt is never touched.
ProcessOptions InPrivateOpt(const std::string& script, ProcessOptions base = {});

// The directory of the test binaries' build tree products, from the compile
// definition ROBOT_BUILD_DIR.
std::string BuildDir();
// Absolute path of the service binary.
std::string ServiceBinary();
// Absolute path of the running test binary, to run one of its tests in a
// child process with an environment of its own.
std::string SelfBinary();

// Single-quotes `s` for /bin/sh.
std::string ShellQuote(const std::string& s);

}  // namespace robot::testing
