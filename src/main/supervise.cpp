/*
 * Runs one task over and over, turning exceptions into errors. Attempts are spaced by a back-off
 * that starts at 1 s and doubles up to 30 s while attempts keep failing before they reach their
 * running state.
 */
#include "main/supervise.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace robot::app {

Seconds NextBackoff(bool failed, bool reached_running, Seconds last) {
  if (!failed) return Seconds{0};
  if (reached_running || last == Seconds{0}) return kFirstBackoff;
  // For example, the waits go 1, 2, 4, 8, 16, 30, 30 s while early failures repeat.
  return std::min(last * 2, kMaxBackoff);
}

void Supervise(const SuperviseOptions& options) {
  Env& env = options.env != nullptr ? *options.env : Env::Default();
  Seconds wait{0};
  while (!options.keep_going || options.keep_going()) {
    // Shared with the runner's threads, which may report after it returned.
    auto reached = std::make_shared<std::atomic<bool>>(false);
    Error err;
    try {
      err = options.runner([reached] { reached->store(true); });
    } catch (const std::exception& e) {
      err = Error(e.what());
    } catch (...) {
      err = Error("unknown exception");
    }
    if (err) options.on_error(err);
    wait = NextBackoff(static_cast<bool>(err), reached->load(), wait);
    if (wait > Seconds{0}) env.SleepFor(wait);
  }
}

}  // namespace robot::app
