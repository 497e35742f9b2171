// The one error type of the program.
//
// An `Error` is either nil (default-constructed: "no error") or holds a message,
// an optional cause and an optional gRPC status code. Its text is what the
// system logs with %v, so messages read like "open /x: no such file or
// directory". Copies share one immutable state, so passing errors around is cheap
// and thread-safe.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>

namespace robot {

// [[nodiscard]]: an error is handled or dropped on purpose, written `(void)`.
class [[nodiscard]] Error {
 public:
  // gRPC status codes are plain integers here so that this library needs no gRPC.
  static constexpr int kNoCode = -1;

  Error() noexcept = default;
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  // An error that carries a gRPC status code; its text is `message` as given.
  // `details` are the status's details, opaque here (a serialized
  // google.rpc.Status, as grpc::Status::error_details() holds them).
  static Error WithCode(int code, std::string message, std::string details = {});

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // The error's text; empty for a nil error.
  const std::string& message() const noexcept;
  // Text as Go's %v prints it: "<nil>" for a nil error.
  std::string String() const;

  // The wrapped error (nil when there is none).
  const Error& cause() const noexcept;
  // The gRPC status code of this error, or kNoCode.
  int code() const noexcept;
  bool has_code() const noexcept { return code() != kNoCode; }
  // The status details given to WithCode; empty for other errors.
  const std::string& details() const noexcept;

  // The errno of an operating-system error (OsError, ErrnoError), searched
  // along the cause chain; 0 when there is none.
  int sys_errno() const noexcept;

  // True when `other` is this error or one of its causes (same state).
  bool Is(const Error& other) const noexcept;

 private:
  friend Error OsError(std::string_view, std::string_view, int);
  friend Error ErrnoError(int);
  Error(std::string message, Error cause, int code, int sys_errno, std::string details = {});
  struct State;
  std::shared_ptr<const State> state_;
};

// A value or an error, for operations that return both in the system's design.
//
// The implicit constructor from an Error is for failures: a nil error there
// is a bug (`return err;` on an error path) and asserts in debug builds.
// Where a nil error is meant to count as success with the default value, as
// the system's design allows, say so with `Result<T>::OrDefault(err)`.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit on purpose
    assert(error_ && "Result from a nil Error: use OrDefault");
  }

  // The default value when `error` is nil, else the error.
  static Result OrDefault(Error error) {
    Result r{T{}};
    r.error_ = std::move(error);
    return r;
  }

  bool ok() const noexcept { return !error_; }
  const Error& error() const noexcept { return error_; }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }

 private:
  T value_{};
  Error error_;
};

// The operating system's text for an errno value as Go prints it: glibc's
// description with its first letter lower-cased ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <errno text>", the form of Go's *os.PathError.
Error OsError(std::string_view op, std::string_view path, int err);

// Bare errno error: its text only.
Error ErrnoError(int err);

}  // namespace robot
