/*
 * Formats and writes the process's log lines. Log first hands each entry at info or above to the
 * registered hooks, such as the journal. Unless output is discarded, it then numbers the entry
 * from a shared counter and writes one line to out_fd under a lock. The constructor fills in the
 * defaults and attaches the journal when the process runs as a systemd service.
 */
#include "robotlib/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "robotlib/base/text.h"
#include "robotlib/base/unique_fd.h"

namespace robot::log {

namespace {

// The default clock is CLOCK_REALTIME, so timestamps follow changes to the wall clock.
timespec RealtimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

// WARN is shortened, unlike the other level words; a value outside the enum gives "UNKNOWN".
const char* LevelWord(Level level) {
  switch (level) {
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
    case Level::kError: return "ERROR";
    case Level::kWarning: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "UNKNOWN";
}

// Local time to the second, then trailing zeros are trimmed from the nanoseconds. A tv_nsec of
// 120000000 gives ".12", and 0 gives no fraction at all.
std::string FormatTime(const timespec& ts) {
  tm local{};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (ts.tv_nsec > 0) {
    std::string frac = fmt::format("{:09d}", ts.tv_nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  return out;
}

// Gives, for example, "2024-01-02 03:04:05.5 7 [INFO] started main.cpp:42\n"; the location part is
// left out when `location` is null.
std::string FormatLine(const timespec& ts, int32_t seq, Level level, std::string_view message,
                       const std::source_location* location) {
  std::string line = FormatTime(ts);
  line.push_back(' ');
  line += fmt::format_int(seq).str();
  line += " [";
  line += LevelWord(level);
  line += "] ";
  line.append(message);
  if (location != nullptr) {
    line.push_back(' ');
    line += location->file_name();
    line.push_back(':');
    line += fmt::format_int(location->line()).str();
  }
  line.push_back('\n');
  return line;
}

// The file's text has trailing whitespace trimmed and must end in ".service". A missing file, a
// directory, a read error or an empty text all mean not a service.
bool IsService(const std::string& cgroup_path) {
  struct stat st {};
  if (::stat(cgroup_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  const UniqueFd fd(::open(cgroup_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t end = text.find_last_not_of(kSpace);
  if (end == std::string::npos) return false;
  text.resize(end + 1);
  constexpr std::string_view kSuffix = ".service";
  return text.size() >= kSuffix.size() && text.compare(text.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// options_ must be set up before journal::Setup runs, because Setup calls back into this object
// (AddHook, DiscardOutput, LogPlain) during construction.
Logger::Logger(Options options) : options_(std::move(options)), counter_(options_.counter) {
  if (!options_.now) options_.now = RealtimeNow;
  if (options_.journal == nullptr) options_.journal = &journal::DefaultClient();
  if (IsService(options_.cgroup_path)) journal::Setup(*this, *options_.journal);
}

// Stdio buffers are flushed explicitly because _Exit skips destructors and atexit handlers.
void Logger::Exit(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// Ids only ever increase, so one that has been removed is never handed out again.
int Logger::AddHookWithId(Hook hook) {
  std::lock_guard lock(hooks_mu_);
  hooks_.emplace_back(next_hook_id_, std::move(hook));
  return next_hook_id_++;
}

// Removing an unknown id does nothing.
void Logger::RemoveHook(int id) {
  std::lock_guard lock(hooks_mu_);
  std::erase_if(hooks_, [id](const auto& h) { return h.first == id; });
}

// Copying under the lock lets Log run hooks without holding hooks_mu_, so a hook can add or remove
// hooks without deadlock.
std::vector<Logger::Hook> Logger::Hooks() const {
  std::lock_guard lock(hooks_mu_);
  std::vector<Hook> out;
  out.reserve(hooks_.size());
  for (const auto& h : hooks_) out.push_back(h.second);
  return out;
}

// Errors from writing to standard error are ignored; there is no other place left to report them.
void Logger::WriteRawError(std::string_view line) { WriteAll(options_.err_fd, line); }

void Logger::Log(Level level, std::string_view message, const std::source_location* location) {
  // Any level ordered after kInfo in the enum is dropped before the hooks see it.
  if (level > Level::kInfo) return;

  // Hooks run first, on this thread and outside the write lock.
  const auto hooks = Hooks();
  if (!hooks.empty()) {
    std::vector<journal::Field> fields;
    if (location != nullptr) {
      fields.emplace_back("CODE_FILE", location->file_name());
      fields.emplace_back("CODE_LINE", std::to_string(location->line()));
    }
    for (const auto& hook : hooks) {
      if (Error err = hook(level, message, fields)) WriteRawError("Failed to fire hook: " + err.String() + "\n");
    }
  }
  // Discarding stops only the console line; the hooks above have already run.
  if (discard_.load()) return;

  int err;
  {
    std::lock_guard lock(write_mu_);
    // The counter is read and stored under write_mu_, so sequence numbers go up in the same order
    // as the lines are written.
    const int32_t old = counter_.load(std::memory_order_relaxed);
    // Wraps to the minimum after 2147483647 without signed overflow.
    const auto seq = static_cast<int32_t>(static_cast<uint32_t>(old) + 1u);
    counter_.store(seq, std::memory_order_relaxed);
    // A failed write is reported after the lock is released, on the error descriptor.
    err = WriteAll(options_.out_fd, FormatLine(options_.now(), seq, level, message, location));
  }
  if (err != 0) WriteRawError("Failed to write to log, write " + ErrnoText(err) + "\n");
}

Logger& GetLogger() {
  // It is never destroyed, so threads may keep logging until Exit calls _Exit.
  static Logger* logger = new Logger(Logger::Options{});  // lives until _Exit
  return *logger;
}

}  // namespace robot::log
