/*
 * Registers a hook on the process-wide logger that copies each entry's level, its message and its
 * CODE_FILE and CODE_LINE fields into a shared State, then wakes waiters. Readers copy the entry
 * list under the same mutex. WaitFor re-checks the whole list each time it is woken, so entries
 * logged before the wait began also count.
 */
#include "support/log_capture.h"

namespace robot::testing {

LogCapture::LogCapture() {
  id_ = log::GetLogger().AddHookWithId(
      [state = state_](Level level, std::string_view message, const std::vector<journal::Field>& fields) {
        LoggedEntry e{level, std::string(message), "", ""};
        for (const auto& [k, v] : fields) {
          if (k == "CODE_FILE") e.file = v;
          if (k == "CODE_LINE") e.line = v;
        }
        {
          std::lock_guard lock(state->mu);
          state->entries.push_back(std::move(e));
        }
        state->cv.notify_all();
        return Error();
      });
}

LogCapture::~LogCapture() { log::GetLogger().RemoveHook(id_); }

std::vector<LoggedEntry> LogCapture::Entries() const {
  std::lock_guard lock(state_->mu);
  return state_->entries;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& e : Entries()) out.push_back(e.message);
  return out;
}

std::vector<std::string> LogCapture::Messages(Level level) const {
  std::vector<std::string> out;
  for (const auto& e : Entries()) {
    if (e.level == level) out.push_back(e.message);
  }
  return out;
}

bool LogCapture::WaitFor(const std::function<bool(const LoggedEntry&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // wait_for with a predicate returns the predicate's last result, so it gives true at once when a
  // match is already stored, and false only if none appeared before the timeout.
  return state_->cv.wait_for(lock, timeout, [&] {
    for (const auto& e : state_->entries) {
      if (pred(e)) return true;
    }
    return false;
  });
}

bool LogCapture::WaitForMessage(const std::string& needle, std::chrono::milliseconds timeout) const {
  return WaitFor([&](const LoggedEntry& e) { return e.message.find(needle) != std::string::npos; }, timeout);
}

void LogCapture::Clear() {
  std::lock_guard lock(state_->mu);
  state_->entries.clear();
}

}  // namespace robot::testing
