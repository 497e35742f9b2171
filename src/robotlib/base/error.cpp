/*
 * Backs Error with one immutable State that every copy shares. The constructors build it, and the
 * accessors read it or fall back to nil values when there is none. The cause field links errors
 * into a chain that sys_errno and Is walk. Only OsError and ErrnoError set a nonzero sys_errno;
 * WithCode passes 0.
 */
#include "robotlib/base/error.h"

#include <cctype>
#include <cstring>

namespace robot {

struct Error::State {
  std::string message;
  Error cause;
  int code = kNoCode;
  int sys_errno = 0;
  std::string details;
};

Error::Error(std::string message)
    : state_(std::make_shared<const State>(State{std::move(message), Error{}, kNoCode, 0, {}})) {}

Error::Error(std::string message, Error cause)
    : state_(std::make_shared<const State>(State{std::move(message), std::move(cause), kNoCode, 0, {}})) {}

Error::Error(std::string message, Error cause, int code, int sys_errno, std::string details)
    : state_(std::make_shared<const State>(
          State{std::move(message), std::move(cause), code, sys_errno, std::move(details)})) {}

Error Error::WithCode(int code, std::string message, std::string details) {
  return Error(std::move(message), Error{}, code, 0, std::move(details));
}

const std::string& Error::message() const noexcept {
  static const std::string empty;
  return state_ ? state_->message : empty;
}

std::string Error::String() const { return state_ ? state_->message : std::string("<nil>"); }

const Error& Error::cause() const noexcept {
  static const Error nil;
  return state_ ? state_->cause : nil;
}

int Error::code() const noexcept { return state_ ? state_->code : kNoCode; }

const std::string& Error::details() const noexcept {
  static const std::string empty;
  return state_ ? state_->details : empty;
}

int Error::sys_errno() const noexcept {
  // Walks from this error through its causes and returns the first nonzero errno, so an Errorf
  // that wraps an OsError with %w still reports that errno.
  for (const Error* e = this; *e; e = &e->cause()) {
    if (e->state_->sys_errno != 0) return e->state_->sys_errno;
  }
  return 0;
}

bool Error::Is(const Error& other) const noexcept {
  // Is compares state pointers, not text: a copy of an error matches it, but two errors built
  // separately with the same message do not. A nil other matches only a nil error.
  if (!other) return !state_;
  for (const Error* e = this; *e; e = &e->cause()) {
    if (e->state_ == other.state_) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  // strerrordesc_np: not localised and thread-safe, unlike strerror.
  const char* desc = strerrordesc_np(err);
  std::string text = desc ? desc : "errno " + std::to_string(err);
  // Only a leading ASCII capital is lowered, so ENOENT's description becomes "no such file or
  // directory", as Go prints it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(msg), ErrnoError(err), Error::kNoCode, err);
}

Error ErrnoError(int err) { return Error(ErrnoText(err), Error{}, Error::kNoCode, err); }

}  // namespace robot
