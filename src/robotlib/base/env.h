// Env: the one seam between the pipeline and the machine it runs on.
//
// A function that makes a connection takes an `Env&` with no default
// argument, so every caller names the machine; option structs hold an `Env*`
// that starts as `&Env::Default()`. A test wraps the default in an
// `EnvWrapper` and overrides only the method it needs, so there is one
// production default and one place to fake. Every method of every Env may be
// called from any thread at any time.
#pragma once

#include <chrono>
#include <string>

#include "robotlib/base/error.h"

namespace robot {

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // The machine's own environment. Never destroyed, so threads that outlive
  // main may still use it.
  static Env& Default();

  // The host name as gethostname(2) gives it; "hostname: <errno text>" on failure.
  virtual Result<std::string> Hostname() = 0;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Blocks the calling thread for `d`.
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;
  // The PEM bundle every TLS connection trusts: SSL_CERT_FILE when it is set
  // and not empty, else the system bundle. Read anew on every call.
  virtual std::string TrustStorePath() = 0;
};

inline constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// Forwards every call to another Env; tests derive from it and override one
// method.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}

  Env& target() const { return target_; }

  Result<std::string> Hostname() override { return target_.Hostname(); }
  std::chrono::system_clock::time_point Now() override { return target_.Now(); }
  void SleepFor(std::chrono::nanoseconds d) override { target_.SleepFor(d); }
  std::string TrustStorePath() override { return target_.TrustStorePath(); }

 private:
  Env& target_;
};

}  // namespace robot
