/*
 * Checks the small base helpers by their visible results: hex digit values, ASCII lowercasing,
 * path tails, write errors returned as errno, single ownership of a file descriptor, and an Env
 * wrapper that replaces one method while the rest come from the default Env.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "robotlib/base/env.h"
#include "robotlib/base/text.h"
#include "robotlib/base/unique_fd.h"

namespace robot {
namespace {

TEST(TextHelpers, HexDigitValue) {
  const struct {
    char c;
    int want;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {':', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    EXPECT_EQ(HexDigitValue(c.c), c.want);
  }
}

// Only ASCII capitals change; both bytes of the two-byte UTF-8 letter pass through as they are.
TEST(TextHelpers, AsciiLowerLeavesNonAsciiBytes) { EXPECT_EQ(AsciiLower("AbZ-@[\xc3\x84"), "abz-@[\xc3\x84"); }

TEST(TextHelpers, AfterLastSlash) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"/a/b.jpg", "b.jpg"}, {"b", "b"}, {"/a/", ""}, {"", ""}, {"/", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AfterLastSlash(c.in), c.want);
  }
}

TEST(TextHelpers, WriteAllReportsErrno) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  EXPECT_EQ(WriteAll(w.Get(), "hello"), 0);
  char buf[8] = {};
  EXPECT_EQ(::read(r.Get(), buf, sizeof buf), 5);
  // With the read end closed the next write fails; SIGPIPE is ignored first so the process lives
  // and WriteAll can return EPIPE.
  r.Reset();
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(WriteAll(w.Get(), "x"), EPIPE);
}

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    // Moving hands the descriptor to b and leaves a invalid, so only b closes it when the scope
    // ends.
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the owner must have closed it";

  UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Release returns the raw descriptor without closing it, and Close on the emptied owner then
  // returns 0.
  const int kept = c.Release();
  EXPECT_FALSE(c.Valid());
  EXPECT_EQ(c.Close(), 0);
  EXPECT_NE(::fcntl(kept, F_GETFD), -1) << "Release must not close";
  ::close(kept);
}

// Only Hostname is replaced; TrustStorePath below comes from the wrapped default Env.
class FixedHost : public EnvWrapper {
 public:
  FixedHost() : EnvWrapper(Env::Default()) {}
  Result<std::string> Hostname() override { return std::string("robot-7"); }
};

TEST(Env, WrapperOverridesOneMethod) {
  FixedHost env;
  EXPECT_EQ(env.Hostname().value(), "robot-7");
  ::setenv("SSL_CERT_FILE", "/x/ca.pem", 1);
  EXPECT_EQ(env.TrustStorePath(), "/x/ca.pem");
  ::setenv("SSL_CERT_FILE", "", 1);
  EXPECT_EQ(env.TrustStorePath(), kSystemTrustStore);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(Env::Default().Hostname().ok());
}

}  // namespace
}  // namespace robot
