// The process-wide logger and its helpers.
//
// Every helper records the calling statement's source file and line. The
// f-forms format like Go's printf (robotlib/base/gofmt.h); Fatal and the ln
// forms take operands: Fatal joins them like Go's Sprint, the ln forms with one
// blank between every two (no newline added). Fatal and Fatalf end the process
// with exit status 1 once the entry is written or sent.
//
// The level threshold is info: debug and trace entries are never written.
// The logger is made on first use (GetLogger) and decides then, once, between
// console lines on standard error and the systemd journal.
//
// All helpers are thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "robotlib/base/error.h"
#include "robotlib/base/gofmt.h"
#include "robotlib/base/level.h"
#include "robotlib/journal/journal.h"

namespace robot::log {

using robot::Level;

inline constexpr const char* kCgroupPath = "/proc/self/cgroup";

class Logger final : public journal::HookTarget {
 public:
  struct Options {
    int out_fd = 2;                 // console lines
    int err_fd = 2;                 // hook failures and the journal report
    std::function<timespec()> now;  // default: CLOCK_REALTIME
    std::string cgroup_path = kCgroupPath;
    journal::Client* journal = nullptr;  // default: journal::DefaultClient()
    int32_t counter = 0;                 // the sequence number before the first line
  };

  // Decides console or journal mode at once (IsService on cgroup_path).
  explicit Logger(Options options);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Logs one entry. With a location, the entry carries CODE_FILE and CODE_LINE.
  void Log(Level level, std::string_view message, const std::source_location* location);

  // Ends the process with `code` after flushing stdio; runs no destructors.
  [[noreturn]] static void Exit(int code);

  // HookTarget. AddHook returns an id for RemoveHook (used by tests to capture).
  void AddHook(Hook hook) override { AddHookWithId(std::move(hook)); }
  int AddHookWithId(Hook hook);
  // A hook may still run once more on a thread that was already logging:
  // what it uses must outlive this call.
  void RemoveHook(int id);
  void DiscardOutput() override { discard_.store(true); }
  void LogPlain(Level level, std::string message) override { Log(level, message, nullptr); }
  void WriteRawError(std::string_view line) override;

 private:
  std::vector<Hook> Hooks() const;

  Options options_;
  std::atomic<bool> discard_{false};
  std::mutex write_mu_;
  std::atomic<int32_t> counter_;
  mutable std::mutex hooks_mu_;
  std::vector<std::pair<int, Hook>> hooks_;
  int next_hook_id_ = 0;
};

// The process's logger (DefaultLogger), made once on first use; never destroyed.
Logger& GetLogger();

// True when the trimmed text of the cgroup file ends with ".service".
bool IsService(const std::string& cgroup_path = kCgroupPath);

// "2006-01-02 15:04:05.999999999" in local time: trailing zeros of the
// fraction dropped, and the dot too when the fraction is zero.
std::string FormatTime(const timespec& ts);

// "PANIC", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
const char* LevelWord(Level level);

// The console line: "%s %d [%s] %s %v:%v\n", or without the location part.
std::string FormatLine(const timespec& ts, int32_t seq, Level level, std::string_view message,
                       const std::source_location* location);

// The first operand of an operand-form helper. Taking it by conversion lets a
// default argument capture the call site, which a parameter pack cannot.
struct FirstOperand {
  template <typename T>
  FirstOperand(const T& v,  // NOLINT: implicit on purpose
               std::source_location loc = std::source_location::current())
      : is_string(gofmt_detail::StringLike<T>), location(loc) {
    gofmt_detail::Append(text, 'v', v);
  }
  std::string text;
  bool is_string;
  std::source_location location;
};

namespace detail {

template <typename... Rest>
std::string JoinSprint(const FirstOperand& first, const Rest&... rest) {
  std::string msg = first.text;
  if constexpr (sizeof...(Rest) > 0) {
    using Second = std::tuple_element_t<0, std::tuple<Rest...>>;
    if (!first.is_string && !gofmt_detail::StringLike<Second>) msg.push_back(' ');
    msg += Sprint(rest...);
  }
  return msg;
}

template <typename... Rest>
std::string JoinSprintln(const FirstOperand& first, const Rest&... rest) {
  std::string msg = first.text;
  if constexpr (sizeof...(Rest) > 0) {
    msg.push_back(' ');
    msg += Sprintln(rest...);
  }
  return msg;
}

}  // namespace detail

template <typename... Args>
[[noreturn]] void Fatalf(Format<Args...> f, const Args&... args) {
  GetLogger().Log(Level::kFatal, Sprintf<Args...>(f, args...), &f.location);
  Logger::Exit(1);
}

template <typename... Args>
void Errorf(Format<Args...> f, const Args&... args) {
  GetLogger().Log(Level::kError, Sprintf<Args...>(f, args...), &f.location);
}

template <typename... Args>
void Warnf(Format<Args...> f, const Args&... args) {
  GetLogger().Log(Level::kWarning, Sprintf<Args...>(f, args...), &f.location);
}

template <typename... Args>
void Infof(Format<Args...> f, const Args&... args) {
  GetLogger().Log(Level::kInfo, Sprintf<Args...>(f, args...), &f.location);
}

template <typename... Rest>
[[noreturn]] void Fatal(const FirstOperand& first, const Rest&... rest) {
  GetLogger().Log(Level::kFatal, detail::JoinSprint(first, rest...), &first.location);
  Logger::Exit(1);
}

template <typename... Rest>
void Errorln(const FirstOperand& first, const Rest&... rest) {
  GetLogger().Log(Level::kError, detail::JoinSprintln(first, rest...), &first.location);
}

template <typename... Rest>
void Infoln(const FirstOperand& first, const Rest&... rest) {
  GetLogger().Log(Level::kInfo, detail::JoinSprintln(first, rest...), &first.location);
}

template <typename... Rest>
void Println(const FirstOperand& first, const Rest&... rest) {
  GetLogger().Log(Level::kInfo, detail::JoinSprintln(first, rest...), &first.location);
}

}  // namespace robot::log
