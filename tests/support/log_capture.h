// Captures what the process-wide logger logs while it is alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "robotlib/log/log.h"

namespace robot::testing {

struct LoggedEntry {
  Level level;
  std::string message;
  std::string file;  // CODE_FILE, empty without a location
  std::string line;  // CODE_LINE
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedEntry> Entries() const;
  // Messages only, in order.
  std::vector<std::string> Messages() const;
  // Messages at `level`.
  std::vector<std::string> Messages(Level level) const;
  // Waits until some message satisfies `pred`.
  bool WaitFor(const std::function<bool(const LoggedEntry&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until a message contains `needle`.
  bool WaitForMessage(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void Clear();

 private:
  // Shared with the hook: a thread that copied the hook list just before
  // RemoveHook may still call it after this capture is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LoggedEntry> entries;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  int id_;
};

}  // namespace robot::testing
