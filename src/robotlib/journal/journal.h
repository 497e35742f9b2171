// Client of the systemd journal's native protocol, and the journal hook that
// routes log entries to it.
//
// This library does not depend on the logger: `Setup` works on any `HookTarget`,
// which the logger implements.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "robotlib/base/error.h"
#include "robotlib/base/level.h"
#include "robotlib/base/unique_fd.h"

namespace robot::journal {

inline constexpr const char* kSocketPath = "/run/systemd/journal/socket";
inline constexpr const char* kTempDir = "/dev/shm";

// One named field of an entry, in the order it is sent.
using Field = std::pair<std::string, std::string>;

class Client {
 public:
  // `socket_path` is journald's socket; `temp_dir` holds the short-lived file
  // that carries an entry too large for one datagram.
  explicit Client(std::string socket_path = kSocketPath, std::string temp_dir = kTempDir);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes the local socket (once) and tests that a datagram connection to the
  // journal socket can be opened. Thread-safe.
  bool Enabled();

  // Sends one entry: PRIORITY, MESSAGE, then `fields`. Values holding a line
  // feed use the length-prefixed form. Fails with "could not initialize socket
  // to journald" when the local socket could not be made. Thread-safe; each
  // entry is one datagram (or one file descriptor), so entries never mix.
  Error Send(std::string_view message, int priority, const std::vector<Field>& fields);

 private:
  int Socket();
  Error SendViaFile(const std::string& data);

  std::string socket_path_;
  std::string temp_dir_;
  std::once_flag once_;
  UniqueFd fd_;
};

// The process's client on the real journal socket; never destroyed.
Client& DefaultClient();

// Journal priority of a log level (PriorityByLevel); -1 for trace, which has none.
int PriorityOf(Level level);

// Journal field name of an entry field name: A-Z 0-9 _ kept, a-z upper-cased,
// anything else (every non-ASCII character, an invalid byte) becomes "_"; then
// one leading "_" is dropped.
std::string StringifyKey(std::string_view name);
char StringifyOp(char32_t c);

// The encoded entry as sent in one datagram (exposed for tests).
std::string Encode(std::string_view message, int priority, const std::vector<Field>& fields);

// What `Setup` needs of a logger.
class HookTarget {
 public:
  using Hook = std::function<Error(Level level, std::string_view message, const std::vector<Field>& fields)>;
  virtual ~HookTarget() = default;
  virtual void AddHook(Hook hook) = 0;
  // From now on nothing is written to the console.
  virtual void DiscardOutput() = 0;
  // Logs an entry without fields, straight through the logger (no helper).
  virtual void LogPlain(Level level, std::string message) = 0;
  // Writes one raw line to standard error, outside the console format.
  virtual void WriteRawError(std::string_view line) = 0;
};

// Routes every entry of `logger` to the journal when it is available; otherwise
// reports that on standard error and leaves the logger writing to the console.
void Setup(HookTarget& logger, Client& client = DefaultClient());

}  // namespace robot::journal
