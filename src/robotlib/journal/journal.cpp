/*
 * Speaks journald's native datagram protocol. Encode serialises PRIORITY, MESSAGE and the caller's
 * fields. Send writes them in one datagram from a socket made lazily, once per Client; when the
 * kernel refuses a datagram as too large, it falls back to a file descriptor of an unlinked
 * temporary file. Setup installs a logger hook that renames fields with StringifyKey and maps
 * levels with PriorityOf. Once the journal takes over, it turns the console off.
 */
#include "robotlib/journal/journal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "robotlib/base/text.h"
#include "robotlib/base/utf8.h"

namespace robot::journal {

namespace {

bool MakeAddress(const std::string& path, sockaddr_un* addr, socklen_t* len) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path that fills it exactly is refused.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// A value without a line feed is written as NAME=value. Otherwise the form is NAME, a line feed,
// the length as 8 little-endian bytes, then the raw value. For example, "a\nb" gets the length
// bytes 03 00 00 00 00 00 00 00.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  if (value.find('\n') == std::string_view::npos) {
    out.push_back('=');
    out.append(value);
  } else {
    out.push_back('\n');
    uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out.append(value);
  }
  out.push_back('\n');
}

}  // namespace

Client::Client(std::string socket_path, std::string temp_dir)
    : socket_path_(std::move(socket_path)), temp_dir_(std::move(temp_dir)) {}

Client::~Client() = default;

int Client::Socket() {
  // The socket is made on the first use only, even when several threads race to make it; a failure
  // is kept, and every later call sees a negative descriptor.
  std::call_once(once_, [this] { fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
  return fd_.Get();
}

bool Client::Enabled() {
  if (Socket() < 0) return false;
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(socket_path_, &addr, &len)) return false;
  // A separate socket is used for the connect test, so the shared sending socket stays unconnected
  // and keeps addressing each message explicitly.
  const UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  return ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

std::string Encode(std::string_view message, int priority, const std::vector<Field>& fields) {
  std::string out;
  out.reserve(message.size() + 64);
  AppendField(out, "PRIORITY", std::to_string(priority));
  AppendField(out, "MESSAGE", message);
  for (const auto& [name, value] : fields) AppendField(out, name, value);
  return out;
}

Error Client::Send(std::string_view message, int priority, const std::vector<Field>& fields) {
  const int fd = Socket();
  if (fd < 0) return Error("could not initialize socket to journald");
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(socket_path_, &addr, &len)) return OsError("dial", socket_path_, ENAMETOOLONG);

  const std::string data = Encode(message, priority, fields);
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    // MSG_NOSIGNAL keeps a send failure from raising SIGPIPE; an interrupted send is simply
    // retried.
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return Error();
  const int err = errno;
  // Only "too large" and "no buffer space" switch to the file path; any other errno is returned as
  // a write error.
  if (err != EMSGSIZE && err != ENOBUFS) return OsError("write", socket_path_, err);
  return SendViaFile(data);
}

Error Client::SendViaFile(const std::string& data) {
  std::string templ = temp_dir_ + "/journal.XXXXXX";
  // mkostemp replaces the XXXXXX in `templ` with the actual name, which the error and the unlink
  // then use.
  const UniqueFd file(::mkostemp(templ.data(), O_CLOEXEC));
  if (!file) return OsError("open", templ, errno);
  // The name goes at once: journald reads the open file, nothing is left behind.
  ::unlink(templ.c_str());
  if (const int err = WriteAll(file.Get(), data)) return OsError("write", templ, err);

  sockaddr_un addr;
  socklen_t len = 0;
  MakeAddress(socket_path_, &addr, &len);
  union {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
  } control{};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = len;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  const int file_fd = file.Get();
  // The descriptor goes out as SCM_RIGHTS with no data bytes, so the receiver gets the file itself
  // and reads the entry from it.
  std::memcpy(CMSG_DATA(cm), &file_fd, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(fd_.Get(), &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return OsError("write", socket_path_, errno);
  return Error();
}

Client& DefaultClient() {
  // It is never destroyed, so hooks and detached threads can still send while the process ends
  // through _Exit.
  static Client* client = new Client();  // never destroyed: used until _Exit
  return *client;
}

// These numbers are syslog severities: 0 for emergency, 2 for critical, 3 for error, 4 for
// warning, 6 for info and 7 for debug.
int PriorityOf(Level level) {
  switch (level) {
    case Level::kPanic: return 0;
    case Level::kFatal: return 2;
    case Level::kError: return 3;
    case Level::kWarning: return 4;
    case Level::kInfo: return 6;
    case Level::kDebug: return 7;
    case Level::kTrace: return -1;
  }
  return -1;
}

// This maps one character of a field name: for example 'a' gives 'A', while '-' and '.' give '_'.
char StringifyOp(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return static_cast<char>(c);
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return '_';
}

std::string StringifyKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      out.push_back(StringifyOp(b));
      ++i;
      continue;
    }
    // A non-ASCII character becomes one "_", and so does each invalid byte.
    char32_t rune;
    // An invalid byte gives n of 0, and the loop then steps past that one byte so that it always
    // makes progress.
    const size_t n = DecodeRune(name, i, &rune);
    out.push_back('_');
    i += n == 0 ? 1 : n;
  }
  // For example, "_foo" gives "FOO", "my-key" gives "MY_KEY", and "éa" gives "_A" and then "A";
  // only the first underscore is dropped.
  if (!out.empty() && out[0] == '_') out.erase(0, 1);
  return out;
}

void Setup(HookTarget& logger, Client& client) {
  if (!client.Enabled()) {
    logger.WriteRawError("Journal not available but user requests we log to it. Ignoring\n");
    return;
  }
  // The hook holds `client` by reference, so the client must outlive the logger; DefaultClient is
  // never destroyed.
  logger.AddHook([&client](Level level, std::string_view message, const std::vector<Field>& fields) {
    std::vector<Field> converted;
    converted.reserve(fields.size());
    for (const auto& [name, value] : fields) converted.emplace_back(StringifyKey(name), value);
    return client.Send(message, PriorityOf(level), converted);
  });
  // The console goes quiet only after the hook is in place, so no entry is lost between the two;
  // the notice that follows goes to the journal.
  logger.DiscardOutput();
  logger.LogPlain(Level::kInfo, "Journal logging enabled");
}

}  // namespace robot::journal
