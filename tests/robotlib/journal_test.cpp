/*
 * Drives the journal client against a local datagram socket that stands in for journald, and
 * decodes what arrives. Parse reads both field forms of the native protocol, Receiver binds the
 * socket and takes one entry per call, either from the datagram or from a passed descriptor, and
 * JournalFixture wires a Client and a service-mode Logger to that socket with console and stderr
 * files beside them. The tests cover priorities and code locations, a fatal entry before exit,
 * large entries sent by descriptor, key sanitising, and a socket that is missing or goes away.
 */
#include "robotlib/journal/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "robotlib/log/log.h"
#include "support/temp_dir.h"

namespace robot::journal {
namespace {

using robot::testing::ReadAll;
using robot::testing::TempDir;

using Entry = std::map<std::string, std::string>;

// Parses one native-protocol entry (both field forms).
Entry Parse(const std::string& data) {
  Entry e;
  size_t i = 0;
  while (i < data.size()) {
    const size_t nl = data.find('\n', i);
    const size_t eq = data.find('=', i);
    // A '=' before the line's end means the text form NAME=value, where the value runs to the
    // newline.
    if (eq != std::string::npos && eq < nl) {
      e[data.substr(i, eq - i)] = data.substr(eq + 1, nl - eq - 1);
      i = nl + 1;
      continue;
    }
    // Otherwise the line holds only the name, followed by an 8-byte little-endian length, the
    // value bytes and a closing newline.
    const std::string name = data.substr(i, nl - i);
    uint64_t len = 0;
    // Lowest byte first: bytes 03 00 00 00 00 00 00 00 give a length of 3.
    for (int k = 0; k < 8; ++k) len |= uint64_t{static_cast<unsigned char>(data[nl + 1 + k])} << (8 * k);
    e[name] = data.substr(nl + 9, len);
    // Skips the name's newline, the 8 length bytes, the value and its trailing newline.
    i = nl + 9 + len + 1;
  }
  return e;
}

// The journal's side: a datagram socket in a temporary directory.
class Receiver {
 public:
  explicit Receiver(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A 4 MiB receive buffer lets entries queue until the test reads them.
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Receiver() { Close(); }
  // Closing and unlinking the socket makes later client sends fail, which the failure tests rely
  // on.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

  // Receives one entry; a passed descriptor is read from offset 0.
  Entry Next(bool* via_fd = nullptr) {
    std::string buf(1 << 20, '\0');
    // The union aligns the control buffer for a cmsghdr and sizes it for one descriptor.
    union {
      cmsghdr align;
      char c[CMSG_SPACE(sizeof(int))];
    } control{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.c;
    msg.msg_controllen = sizeof control.c;
    // MSG_DONTWAIT returns at once on an empty queue, and the empty Entry then means nothing was
    // sent.
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    if (via_fd) *via_fd = false;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      // A SCM_RIGHTS message carries the descriptor of a file holding the whole entry, so the
      // datagram body is not parsed.
      if (cm->cmsg_type != SCM_RIGHTS) continue;
      int file;
      std::memcpy(&file, CMSG_DATA(cm), sizeof file);
      std::string data;
      char chunk[65536];
      off_t off = 0;
      // pread from offset 0 reads the file whatever its current offset.
      for (ssize_t r; (r = ::pread(file, chunk, sizeof chunk, off)) > 0; off += r) data.append(chunk, r);
      ::close(file);
      if (via_fd) *via_fd = true;
      return Parse(data);
    }
    return Parse(buf);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Members start in declaration order: the receiver binds the socket before the client is built on
// its path.
struct JournalFixture {
  TempDir dir;
  std::string socket_path = dir / "journal.sock";
  std::string shm = dir.Mkdir("shm");
  Receiver receiver{socket_path};
  Client client{socket_path, shm};
  std::string cgroup = dir.Write("cgroup", "0::/system.slice/robot.service\n");
  std::string out_path = dir / "console";
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  std::string err_path = dir / "stderr";
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);

  ~JournalFixture() {
    ::close(out);
    ::close(err);
  }
  // A null time function, the cgroup file, the journal client and a counter starting at 0 follow
  // the two output descriptors.
  log::Logger::Options Options() { return {out, err, nullptr, cgroup, &client, 0}; }
};

TEST(JournalTest, ServiceModeSendsEveryEntryWithPriorityAndLocation) {
  JournalFixture f;
  log::Logger logger(f.Options());
  const std::source_location loc = std::source_location::current();
  logger.Log(Level::kError, "e", &loc);
  logger.Log(Level::kWarning, "w", &loc);
  logger.Log(Level::kInfo, "i", &loc);
  logger.Log(Level::kDebug, "never", &loc);

  Entry first = f.receiver.Next();
  // The first entry is the logger's own notice at priority 6, with no code location.
  EXPECT_EQ(first, (Entry{{"PRIORITY", "6"}, {"MESSAGE", "Journal logging enabled"}}));
  // Error, warning and info map to journal priorities 3, 4 and 6, each with the call site's file
  // and line.
  for (auto [msg, prio] : {std::pair{"e", "3"}, {"w", "4"}, {"i", "6"}}) {
    Entry e = f.receiver.Next();
    EXPECT_EQ(e["MESSAGE"], msg);
    EXPECT_EQ(e["PRIORITY"], prio);
    EXPECT_EQ(e["CODE_FILE"], loc.file_name());
    EXPECT_EQ(e["CODE_LINE"], std::to_string(loc.line()));
  }
  EXPECT_TRUE(f.receiver.Next().empty());  // debug never leaves
  // In service mode nothing reaches the console files.
  EXPECT_EQ(ReadAll(f.out_path), "");
  EXPECT_EQ(ReadAll(f.err_path), "");
}

TEST(JournalTest, FatalEntryArrivesBeforeTheProcessEnds) {
  JournalFixture f;
  // The child logs a fatal entry and exits 1; finding it queued afterwards shows the send
  // completed before exit.
  const pid_t pid = ::fork();
  if (pid == 0) {
    log::Logger logger(f.Options());
    const std::source_location loc = std::source_location::current();
    logger.Log(Level::kFatal, "last words", &loc);
    log::Logger::Exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  f.receiver.Next();  // "Journal logging enabled"
  Entry e = f.receiver.Next();
  EXPECT_EQ(e["MESSAGE"], "last words");
  // Fatal maps to priority 2.
  EXPECT_EQ(e["PRIORITY"], "2");
  EXPECT_FALSE(e["CODE_LINE"].empty());
}

TEST(JournalTest, MultiLineAndOversizedMessagesArriveWhole) {
  JournalFixture f;
  const std::string multi = "first\nsecond\n";
  // A newline in the value forces the length-prefixed form, yet the small entry still arrives as a
  // plain datagram.
  ASSERT_FALSE(f.client.Send(multi, 6, {{"CODE_LINE", "7"}}));
  bool via_fd = true;
  Entry e = f.receiver.Next(&via_fd);
  EXPECT_FALSE(via_fd);
  EXPECT_EQ(e["MESSAGE"], multi);
  EXPECT_EQ(e["CODE_LINE"], "7");

  std::string big(300 * 1024, 'x');
  big[1000] = '\n';
  // At 300 KiB the entry arrives by descriptor instead, and the file made for it in shm is gone
  // afterwards.
  ASSERT_FALSE(f.client.Send(big, 3, {}));
  e = f.receiver.Next(&via_fd);
  EXPECT_TRUE(via_fd);
  EXPECT_EQ(e["MESSAGE"], big);
  EXPECT_EQ(e["PRIORITY"], "3");
  EXPECT_TRUE(std::filesystem::is_empty(f.shm)) << "the temporary file must not stay";
}

TEST(JournalTest, EncodesBothFieldForms) {
  std::string want = "PRIORITY=6\nMESSAGE\n";
  // "a\nb" holds a newline, so MESSAGE takes the binary form with length 3; K=v has none and stays
  // in text form after it.
  want += std::string("\x03\0\0\0\0\0\0\0", 8) + "a\nb\nK=v\n";
  EXPECT_EQ(Encode("a\nb", 6, {{"K", "v"}}), want);
}

TEST(JournalTest, StringifyKey) {
  // Each character, a multi-byte letter or an invalid byte alike, becomes one uppercase letter or
  // '_', then one leading '_' is dropped: "__a" gives "_A" and "é" alone gives "".
  const std::pair<std::string, std::string> cases[] = {
      {"CODE_FILE", "CODE_FILE"}, {"code-line", "CODE_LINE"}, {"_private", "PRIVATE"}, {"x.y", "X_Y"}, {"__a", "_A"},
      {"a\xc3\xa9", "A_"},        {"a\xffz", "A_Z"},          {"\xc3\xa9", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StringifyKey(in), want) << in;
  EXPECT_EQ(StringifyOp(U'\u00e9'), '_');
  EXPECT_EQ(StringifyOp('q'), 'Q');
}

TEST(JournalTest, SendFailuresAreReportedAndLoggingGoesOn) {
  JournalFixture f;
  log::Logger logger(f.Options());
  f.receiver.Close();  // journald goes away after Setup
  logger.Log(Level::kInfo, "lost", nullptr);
  logger.Log(Level::kInfo, "lost too", nullptr);
  const std::string err = ReadAll(f.err_path);
  // Stderr starts with the first hook failure naming the socket path; finding the text again from
  // offset 10 shows the second failure was reported too.
  EXPECT_EQ(err.find("Failed to fire hook: write " + f.socket_path), 0u) << err;
  EXPECT_NE(err.find("Failed to fire hook", 10), std::string::npos) << err;
  // A failed send does not move entries to stdout.
  EXPECT_EQ(ReadAll(f.out_path), "");
}

TEST(JournalTest, NoSocketAtSetupFallsBackToConsoleLines) {
  JournalFixture f;
  f.receiver.Close();
  log::Logger logger(f.Options());
  logger.Log(Level::kInfo, "still here", nullptr);
  // With no socket when the logger is made, one notice goes to stderr and entries become console
  // lines numbered from 1.
  EXPECT_EQ(ReadAll(f.err_path), "Journal not available but user requests we log to it. Ignoring\n");
  const std::string out = ReadAll(f.out_path);
  EXPECT_NE(out.find(" 1 [INFO] still here\n"), std::string::npos) << out;
}

TEST(JournalTest, PrioritiesAndAnUnreachableSocket) {
  EXPECT_EQ(PriorityOf(Level::kPanic), 0);
  EXPECT_EQ(PriorityOf(Level::kDebug), 7);
  // Trace has no journal priority and gets -1.
  EXPECT_EQ(PriorityOf(Level::kTrace), -1);
  // A path too long for sockaddr_un can never be reached: not available, and
  // a send says why instead of pretending success.
  Client client(std::string(200, 'a'), "/tmp");
  EXPECT_FALSE(client.Enabled());
  const Error err = client.Send("x", 6, {});
  ASSERT_TRUE(err);
  // The errno tells a too-long path apart from other send failures.
  EXPECT_EQ(err.sys_errno(), ENAMETOOLONG);
}

}  // namespace
}  // namespace robot::journal
