/*
 * Checks the Go-style formatting helpers. Sprint puts a blank only between two neighbouring
 * operands that are both not strings, Sprintln puts one between every two, Sprintf handles %q, %d,
 * %v, %s and %%, and Errorf's %w keeps the wrapped Error as its cause. The os-style error texts
 * and the nil and coded states of Error are pinned as well.
 */
#include "robotlib/base/gofmt.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "robotlib/base/error.h"

namespace robot {
namespace {

TEST(SprintTest, BlankOnlyBetweenTwoNonTexts) {
  const Error e1("e1");
  const Error e2("e2");
  // "a" and 1 join directly, 1 and 2 get a blank, 2 and "b" join directly: "a1 2b".
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint(e1, e2), "e1 e2");  // an Error is not a text
  EXPECT_EQ(Sprint("x", e1), "xe1");
  EXPECT_EQ(Sprint(true, false), "true false");
}

TEST(SprintlnTest, OneBlankBetweenEveryTwoAndNoNewline) {
  EXPECT_EQ(Sprintln("a", "b"), "a b");
  EXPECT_EQ(Sprintln(Error("e1")), "e1");
  // The text's own trailing blank plus the separator give two blanks before x.
  EXPECT_EQ(Sprintln("create metaDir fail: ", Error("x")), "create metaDir fail:  x");
}

TEST(SprintfTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  const std::vector<std::string> list{"cam5", "front"};
  const Case cases[] = {
      {Sprintf(" (default %q)", "./conf/client.yaml"), " (default \"./conf/client.yaml\")"},
      {Sprintf("%q", std::string("a\"b\n\x01")), "\"a\\\"b\\n\\x01\""},
      {Sprintf("%q", std::string("\xff"
                                 "\\\t\xc3\xa9")),
       "\"\\xff\\\\\\t\xc3\xa9\""},
      {Sprintf("%d|%v|%s", int64_t{-5}, 7u, "t"), "-5|7|t"},
      {Sprintf("%v %v", list, std::vector<std::string>{}), "[cam5 front] []"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v %v %v %v", 1e6, 100000.0, 0.0001, 3.5), "1e+06 100000 0.0001 3.5"},
      {Sprintf("%v", 1.5e-5), "1.5e-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorfTest, WrapKeepsCauseAndSplicesText) {
  const Error cause = OsError("open", "/x", ENOENT);
  const Error err = Errorf("unable to load ca-certificates: %w", cause);
  EXPECT_EQ(err.message(), "unable to load ca-certificates: open /x: no such file or directory");
  // %w keeps the cause, so Is and the errno both see through the wrapper to the os error.
  EXPECT_TRUE(err.cause().Is(cause));
  EXPECT_TRUE(err.Is(cause));
  EXPECT_EQ(err.sys_errno(), ENOENT);
  // %v splices the text but keeps no cause.
  EXPECT_FALSE(Errorf("x: %v", cause).cause());
}

TEST(OsErrorTest, GoTexts) {
  EXPECT_EQ(OsError("open", "/a b", ENOENT).message(), "open /a b: no such file or directory");
  EXPECT_EQ(OsError("read", "/d", EISDIR).message(), "read /d: is a directory");
  EXPECT_EQ(OsError("stat", "/f/x", ENOTDIR).message(), "stat /f/x: not a directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

TEST(ErrorTest, CodeAndNil) {
  EXPECT_FALSE(Error());
  // A nil Error reports kNoCode, set apart from any real code.
  EXPECT_EQ(Error().code(), Error::kNoCode);
  const Error coded = Error::WithCode(14, "rpc error: code = Unavailable desc = down");
  EXPECT_TRUE(coded.has_code());
  EXPECT_EQ(coded.code(), 14);
  const Error copy = coded;  // shares state
  // The copy is expected to satisfy Is against the original.
  EXPECT_TRUE(copy.Is(coded));
}

}  // namespace
}  // namespace robot
