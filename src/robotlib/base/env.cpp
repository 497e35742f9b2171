/*
 * Implements Env for the real machine with POSIX calls, the standard clock and thread sleep;
 * Env::Default hands out one shared instance of it.
 */
#include "robotlib/base/env.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

namespace robot {
namespace {

class PosixEnv final : public Env {
 public:
  Result<std::string> Hostname() override {
    // The array is zeroed and gethostname gets one byte less than its size, so the name stays
    // NUL-terminated even when the call truncates it.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return Error("hostname: " + ErrnoText(errno));
    return std::string(buf);
  }

  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }

  void SleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

  std::string TrustStorePath() override {
    const char* env = std::getenv("SSL_CERT_FILE");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string(kSystemTrustStore);
  }
};

}  // namespace

Env& Env::Default() {
  static Env* env = new PosixEnv();  // never destroyed: detached threads use it until _Exit
  return *env;
}

}  // namespace robot
