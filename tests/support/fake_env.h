// An Env for tests: each method forwards to Env::Default() unless the test
// sets its replacement. Set the replacements before any thread uses the Env;
// the object must outlive every component given it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "robotlib/base/env.h"

namespace robot::testing {

class FakeEnv : public EnvWrapper {
 public:
  FakeEnv() : EnvWrapper(Env::Default()) {}
  // Trusts the bundle at `trust_store_path`; everything else as the default.
  explicit FakeEnv(std::string trust_store_path) : FakeEnv() { trust_store = std::move(trust_store_path); }

  std::function<Result<std::string>()> hostname;
  std::function<void(std::chrono::nanoseconds)> sleep_for;
  std::optional<std::string> trust_store;
  std::function<std::chrono::system_clock::time_point()> now;

  Result<std::string> Hostname() override { return hostname ? hostname() : EnvWrapper::Hostname(); }
  void SleepFor(std::chrono::nanoseconds d) override {
    if (sleep_for) {
      sleep_for(d);
    } else {
      EnvWrapper::SleepFor(d);
    }
  }
  std::chrono::system_clock::time_point Now() override { return now ? now() : EnvWrapper::Now(); }
  std::string TrustStorePath() override { return trust_store ? *trust_store : EnvWrapper::TrustStorePath(); }
};

}  // namespace robot::testing
