/*
 * Tests the logger's console line format, its timestamps, its line counter under wrap-around and
 * many threads, call-site capture by the free helpers, fatal exit, and the cgroup check that
 * decides service mode. UtcTest pins TZ to UTC so formatted times are fixed, and FileLogger builds
 * a Logger whose two outputs share one file and whose time function always returns the same
 * instant.
 */
#include "robotlib/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstdlib>

#include <sstream>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace robot::log {
namespace {

using robot::testing::LogCapture;
using robot::testing::ReadAll;
using robot::testing::TempDir;

class UtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // tzset makes the new TZ apply to later time conversions.
    tzset();
  }
};

TEST_F(UtcTest, TimeLayoutTrimsTheFraction) {
  const struct {
    long nsec;
    const char* want;
  } cases[] = {
      {0, "2024-07-04 10:05:19"},
      {120000000, "2024-07-04 10:05:19.12"},
      {1, "2024-07-04 10:05:19.000000001"},
      {999999999, "2024-07-04 10:05:19.999999999"},
  };
  for (const auto& c : cases) {
    // Trailing zeros of the nanoseconds are dropped: 120000000 gives .12, and 0 drops the fraction
    // with its dot.
    EXPECT_EQ(FormatTime(timespec{1720087519, c.nsec}), c.want) << c.nsec;
  }
}

// A logger writing to a file in console mode.
struct FileLogger {
  TempDir dir;
  std::string path = dir / "out";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  std::string cgroup = dir.Write("cgroup", "0::/user.slice/session-1.scope\n");
  Logger logger;

  explicit FileLogger(int32_t counter = 0)
      : logger(Logger::Options{fd, fd,
                               [] {
                                 // 123400000 ns prints as .1234.
                                 return timespec{1720087519, 123400000};
                               },
                               cgroup, nullptr, counter}) {}
  ~FileLogger() { ::close(fd); }
  std::string Text() const { return ReadAll(path); }
};

TEST_F(UtcTest, ConsoleLineFormatAndLevelWords) {
  FileLogger f;
  const std::source_location loc = std::source_location::current();
  f.logger.Log(Level::kWarning, "careful", &loc);
  f.logger.Log(Level::kInfo, "two\nlines\n", &loc);
  f.logger.Log(Level::kDebug, "never", &loc);
  f.logger.Log(Level::kTrace, "never", &loc);
  f.logger.Log(Level::kError, "plain", nullptr);
  const std::string where = std::string(loc.file_name()) + ":" + std::to_string(loc.line());
  // Each line is time, counter, level word, text and, after a blank, the call site; a null
  // location leaves it off, debug and trace are not written, and multi-line text is kept as is.
  EXPECT_EQ(f.Text(), "2024-07-04 10:05:19.1234 1 [WARN] careful " + where + "\n" +
                          "2024-07-04 10:05:19.1234 2 [INFO] two\nlines\n " + where + "\n" +
                          "2024-07-04 10:05:19.1234 3 [ERROR] plain\n");
}

TEST_F(UtcTest, CounterWrapsWithoutOverflow) {
  // Starting at INT32_MAX, the first line wraps to the most negative int instead of overflowing.
  FileLogger f(2147483647);
  f.logger.Log(Level::kInfo, "x", nullptr);
  f.logger.Log(Level::kInfo, "y", nullptr);
  EXPECT_EQ(f.Text(), "2024-07-04 10:05:19.1234 -2147483648 [INFO] x\n2024-07-04 10:05:19.1234 -2147483647 [INFO] y\n");
}

TEST(LogTest, ManyThreadsNumberEveryLineOnceAndInOrder) {
  FileLogger f;
  constexpr int kThreads = 8, kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) f.logger.Log(Level::kInfo, "thread " + std::to_string(t), nullptr);
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream in(f.Text());
  std::string line;
  int expect = 1;
  while (std::getline(in, line)) {
    // "date time N [INFO] thread T"
    std::istringstream fields(line);
    std::string date, time, level, word;
    int seq = 0, thread = -1;
    fields >> date >> time >> seq >> level >> word >> thread;
    // Numbers must follow file order with no gap or repeat, so a number and its line are written
    // together.
    ASSERT_EQ(seq, expect) << line;
    ASSERT_EQ(level, "[INFO]") << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    ++expect;
  }
  // 8 threads of 1000 lines leave expect at 8001.
  EXPECT_EQ(expect, kThreads * kLines + 1);
}

TEST(LogTest, HelpersRecordTheirCallSite) {
  LogCapture capture;
  // __LINE__ + 1 names the next line, where the helper is called.
  const int line_f = __LINE__ + 1;
  Errorf("value %d", 3);
  const int line_ln = __LINE__ + 1;
  // Println puts blanks between all operands, the Error included, and logs at info.
  Println("a", "b", Error("c"));
  const int line_err = __LINE__ + 1;
  Errorln(Error("only"));
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, "value 3");
  EXPECT_EQ(entries[0].level, Level::kError);
  EXPECT_EQ(entries[0].file, __FILE__);
  EXPECT_EQ(entries[0].line, std::to_string(line_f));
  EXPECT_EQ(entries[1].message, "a b c");
  EXPECT_EQ(entries[1].level, Level::kInfo);
  EXPECT_EQ(entries[1].line, std::to_string(line_ln));
  EXPECT_EQ(entries[2].message, "only");
  EXPECT_EQ(entries[2].line, std::to_string(line_err));
}

TEST(LogDeathTest, FatalfWritesItsLineThenExitsOne) {
  // Fatalf writes its [FATAL] line with the call site to stderr, then exits with code 1.
  EXPECT_EXIT(Fatalf("cannot go on: %v", Error("boom")), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] cannot go on: boom .*log_test.cpp:[0-9]+");
  // Fatal joins like Sprint, so the line reads "a1 2b".
  EXPECT_EXIT(Fatal("a", 1, 2, "b"), ::testing::ExitedWithCode(1), "\\[FATAL\\] a1 2b ");
}

TEST(IsServiceTest, DecidesByTheTrimmedCgroupText) {
  TempDir dir;
  const struct {
    const char* name;
    std::string path;
    bool want;
  } cases[] = {
      {"missing", dir / "absent", false},
      {"directory", dir.Mkdir("d"), false},
      {"service", dir.Write("a", "0::/system.slice/x.service\n"), true},
      {"drop-in dir", dir.Write("b", "0::/system.slice/x.service.d"), false},
      {"blanks around", dir.Write("c", "  0::/system.slice/x.service \n"), true},
      {"empty", dir.Write("e", ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsService(c.path), c.want) << c.name;
}

}  // namespace
}  // namespace robot::log
