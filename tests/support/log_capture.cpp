#include "support/log_capture.h"

namespace robot::testing {

LogCapture::LogCapture() {
  id_ = log::GetLogger().AddHookWithId([this](Level level, std::string_view message,
                                               const std::vector<journal::Field>& fields) {
    LoggedEntry e{level, std::string(message), "", ""};
    for (const auto& [k, v] : fields) {
      if (k == "CODE_FILE") e.file = v;
      if (k == "CODE_LINE") e.line = v;
    }
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(e));
    }
    cv_.notify_all();
    return Error();
  });
}

LogCapture::~LogCapture() { log::GetLogger().RemoveHook(id_); }

std::vector<LoggedEntry> LogCapture::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.message);
  return out;
}

std::vector<std::string> LogCapture::Messages(Level level) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.level == level) out.push_back(e.message);
  }
  return out;
}

bool LogCapture::WaitFor(const std::function<bool(const LoggedEntry&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : entries_) {
      if (pred(e)) return true;
    }
    return false;
  });
}

bool LogCapture::WaitForMessage(const std::string& needle, std::chrono::milliseconds timeout) const {
  return WaitFor([&](const LoggedEntry& e) { return e.message.find(needle) != std::string::npos; }, timeout);
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace robot::testing
