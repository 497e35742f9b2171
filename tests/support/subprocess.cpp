/*
 * Starts a child with posix_spawn in its own process group, reading stdin from /dev/null and
 * writing stdout and stderr to files "out" and "err" in a private temporary directory. A Process
 * keeps the pid and, once waitpid has reaped the child, its status in status_. Running is the
 * non-blocking reap, and Wait, Stop and the output waits all poll through it. After status_ is
 * set, no further waitpid or kill is made. The destructor kills and reaps a child that was never
 * reaped, then removes the directory.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace robot::testing {

namespace {

// Starts from this process's environment as a name-to-value map and drops entries without '='.
// unset_env is removed before env is applied, so a name listed in both ends up set. The map also
// sorts the result by name.
std::vector<std::string> BuildEnv(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : o.unset_env) env.erase(name);
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Descriptors are set in order: fd 0 from /dev/null, then fds 1 and 2 on the output files, created
// 0600 and truncated, then a chdir to cwd when one is given.
pid_t Spawn(const ProcessOptions& o, const std::string& out_path, const std::string& err_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a stop reaches everything it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with an empty signal mask, whatever signals the calling thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto env_strings = BuildEnv(o);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // posix_spawn returns an error number rather than setting errno, hence strerror(rc). The action
  // and attribute objects are released before the throw.
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, o.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn " + o.path + ": " + std::strerror(rc));
  return pid;
}

ProcessResult FromStatus(int status) {
  ProcessResult r;
  // A status that is neither an exit nor a signal leaves exit_code at -1 and term_signal at 0.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

std::string MakeDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the XXXXXX in place, which is
  // why the buffer is passed as writable data.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/robot-proc.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

}  // namespace

ProcessResult RunProcess(const ProcessOptions& options) {
  Process p(options);
  return p.Wait(options.timeout);
}

// The directory must exist before Spawn, because the child's output files are opened inside it.
Process::Process(const ProcessOptions& options) : dir_(MakeDir()) {
  pid_ = Spawn(options, dir_ + "/out", dir_ + "/err");
}

// The negative pid signals the whole group that setpgroup(0) made, and the plain pid covers the
// child itself. The blocking waitpid then reaps it so no zombie is left.
Process::~Process() {
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Process::Out() const { return ReadAll(dir_ + "/out"); }
std::string Process::Err() const { return ReadAll(dir_ + "/err"); }

// Once reaped, the pid can no longer be waited on, so status_ caches the status and later calls
// answer from it.
bool Process::Running() {
  if (status_) return false;
  int st;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

// Checks the text before liveness, and after the child ends reads once more, so output written
// just before exit is not missed. It polls every 20 ms.
static bool WaitFor(Process& p, bool err, const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if ((err ? p.Err() : p.Out()).find(needle) != std::string::npos) return true;
    if (!p.Running()) return (err ? p.Err() : p.Out()).find(needle) != std::string::npos;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The const_cast is needed because polling goes through Running, which may set status_.
bool Process::WaitForErr(const std::string& needle, std::chrono::milliseconds timeout) const {
  return WaitFor(const_cast<Process&>(*this), true, needle, timeout);
}
bool Process::WaitForOut(const std::string& needle, std::chrono::milliseconds timeout) const {
  return WaitFor(const_cast<Process&>(*this), false, needle, timeout);
}

// Polls every 5 ms. Past the deadline it kills and reaps the group, so status_ is set after the
// loop either way and *status_ can be read. For example, with a 100 ms timeout and a child
// sleeping 1 s, the result has term_signal SIGKILL and timed_out true.
ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      status_ = st;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ProcessResult r = FromStatus(*status_);
  r.timed_out = timed_out;
  r.out = Out();
  r.err = Err();
  return r;
}

// The signal reaches only the child's pid, not its group. A child that ignores it is killed by
// Wait after 20 seconds.
ProcessResult Process::Stop(int sig) {
  if (Running()) {
    ::kill(pid_, sig);
  }
  return Wait(std::chrono::seconds(20));
}

// Each embedded quote becomes '\'' (close the quote, add an escaped quote, reopen). For example,
// it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// unshare -m gives the shell its own mount namespace with private propagation, so the tmpfs on
// /opt is seen only there. set -e stops the script if the mount fails. The other fields of base
// are kept.
ProcessOptions InPrivateOpt(const std::string& script, ProcessOptions base) {
  base.path = "/usr/bin/unshare";
  base.argv = {"unshare",
               "-m",
               "--propagation",
               "private",
               "/bin/sh",
               "-c",
               "set -e; mount -t tmpfs -o mode=0755 tmpfs /opt; " + script};
  return base;
}

std::string BuildDir() { return ROBOT_BUILD_DIR; }
std::string ServiceBinary() { return std::string(ROBOT_BUILD_DIR) + "/src/main/robot-upload-client"; }
// /proc/self/exe is the Linux symlink to the running executable.
std::string SelfBinary() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace robot::testing
