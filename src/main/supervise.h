// The supervision loop of the tunnel and upload-node tasks: run, log a
// failure, wait, run again, for the life of the process.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "robotlib/base/env.h"
#include "robotlib/base/error.h"

namespace robot::app {

using Seconds = std::chrono::seconds;

// Called by a runner once its attempt has reached its running state (the
// tunnel is serving, the node spins). May be called from any thread.
using Running = std::function<void()>;
// One attempt; returns the error that ended it, or nil for a clean end.
using Runner = std::function<Error(const Running& running)>;

inline constexpr Seconds kFirstBackoff{1};
inline constexpr Seconds kMaxBackoff{30};

// The wait before the next attempt: none after a clean end; 1 s after a failure
// that had reached its running state or follows a clean run; otherwise double
// the last wait, at most 30 s. A lasting failure thus costs one attempt per
// 30 s instead of a busy loop.
Seconds NextBackoff(bool failed, bool reached_running, Seconds last);

struct SuperviseOptions {
  Runner runner;
  std::function<void(const Error&)> on_error;  // logs the task's own line
  Env* env = &Env::Default();                  // waits between attempts (SleepFor)
  std::function<bool()> keep_going;            // tests stop the loop; default: for ever
};

// Runs attempts until keep_going() is false. An exception escaping the runner
// counts as a failed attempt whose error text is what() (uncaught, it would
// end the whole service).
void Supervise(const SuperviseOptions& options);

}  // namespace robot::app
