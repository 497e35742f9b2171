// How a plain scalar is typed, by the one resolver that the reader
// (configuration and meta files) and the meta-file writer both use. The
// writer quotes whatever would not read back as its own text; if the reader
// and the writer ever typed a text differently, a filed text could read back
// as another value.
#include "conf/yaml_resolve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "conf/yaml.h"
#include "water_detect/dirty_meta_yaml.h"

namespace robot::conf::yaml {
namespace {

using Kind = PlainScalar::Kind;

// The tag the reader resolves a plain scalar to. An explicit !!bool makes the
// reader name the resolved tag whenever it is not a bool.
std::string ReaderTag(const std::string& text) {
  Node n;
  n.value = text;
  n.tag = "tag:yaml.org,2002:bool";
  Decoder d(1);
  bool unused = false;
  d.Decode(n, unused);
  const Error err = d.Result();
  if (!err) return "!!bool";
  const std::string& m = err.message();  // "yaml: cannot decode !!int `...` as a !!bool"
  const size_t start = m.find("decode ") + 7;
  return m.substr(start, m.find(' ', start) - start);
}

// What the reader makes of each kind: a timestamp and "<<" read as text.
std::string TagOf(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "!!null";
    case Kind::kBool: return "!!bool";
    case Kind::kInt: return "!!int";
    case Kind::kFloat: return "!!float";
    default: return "!!str";
  }
}

TEST(ResolvePlainTest, ReaderAndWriterAgree) {
  const struct {
    std::string text;
    Kind kind;
    bool writer_quotes;  // the writer's decision, as the meta files' goldens have it
  } cases[] = {
      // The words.
      {"y", Kind::kBool, true},
      {"Yes", Kind::kBool, true},
      {"ON", Kind::kBool, true},
      {"off", Kind::kBool, true},
      {"FALSE", Kind::kBool, true},
      {"yEs", Kind::kText, false},
      {"~", Kind::kNull, true},
      {"Null", Kind::kNull, true},
      {"nULL", Kind::kText, false},
      {"", Kind::kNull, true},
      // Signs.
      {"+1", Kind::kInt, true},
      {"-1", Kind::kInt, true},
      {"+", Kind::kText, false},
      {"+-1", Kind::kText, false},
      // Bases.
      {"0x1F", Kind::kInt, true},
      {"-0X1f", Kind::kInt, true},
      {"0x", Kind::kText, false},
      {"0o17", Kind::kInt, true},
      {"0o8", Kind::kText, false},
      {"017", Kind::kInt, true},
      {"018", Kind::kFloat, true},
      {"0b101", Kind::kInt, true},
      {"-0b101", Kind::kInt, true},
      {"0b2", Kind::kText, false},
      {"0b+1", Kind::kInt, true},
      {"0b-101", Kind::kInt, true},
      // Underscores.
      {"1_000", Kind::kInt, true},
      {"1_", Kind::kInt, true},
      {"_1", Kind::kText, false},
      {"0x_1F", Kind::kInt, true},
      {"1_000.5", Kind::kFloat, true},
      {".1_0", Kind::kFloat, true},
      {"._1", Kind::kText, false},
      // Floats and the special words.
      {"1.5", Kind::kFloat, true},
      {".5", Kind::kFloat, true},
      {"1e5", Kind::kFloat, true},
      {"1e", Kind::kText, false},
      {"1e400", Kind::kText, false},
      {"-1e400", Kind::kText, false},
      {".inf", Kind::kFloat, true},
      {"-.Inf", Kind::kFloat, true},
      {".iNf", Kind::kText, false},
      {".nan", Kind::kFloat, true},
      {"+.nan", Kind::kText, false},
      {"9223372036854775808", Kind::kInt, true},
      {"18446744073709551616", Kind::kFloat, true},
      // Timestamps: only a real date counts.
      {"2001-12-14", Kind::kTimestamp, true},
      {"2001-12-14t21:59:43.10-05:00", Kind::kTimestamp, true},
      {"2024-06-10 12:00:00", Kind::kTimestamp, true},
      {"2024-02-30", Kind::kText, false},
      // The merge key, and base 60 (the writer's extra rule).
      {"<<", Kind::kMerge, true},
      {"1:20", Kind::kText, true},
      {"1:60", Kind::kText, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(ResolvePlain(c.text).kind, c.kind);
    EXPECT_EQ(ReaderTag(c.text), TagOf(c.kind));
    EXPECT_EQ(water_detect::PlainReadsAsOtherType(c.text), c.writer_quotes);
    EXPECT_EQ(c.writer_quotes, c.kind != Kind::kText || IsBase60Float(c.text));
  }
}

TEST(ResolvePlainTest, Values) {
  const struct {
    std::string text;
    Kind kind;
    double number;
    bool fits_int64 = true;
  } cases[] = {
      {"0x1F", Kind::kInt, 31},
      {"017", Kind::kInt, 15},
      {"0o17", Kind::kInt, 15},
      {"-0b101", Kind::kInt, -5},
      {"0b+1", Kind::kInt, 1},
      {"1_000", Kind::kInt, 1000},
      {"-9223372036854775808", Kind::kInt, -9223372036854775808.0},
      {"9223372036854775808", Kind::kInt, 9223372036854775808.0, false},
      {"1_000.5", Kind::kFloat, 1000.5},
      {".1_0", Kind::kFloat, 0.1},
      {"018", Kind::kFloat, 18},
      {"-.inf", Kind::kFloat, -INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PlainScalar p = ResolvePlain(c.text);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.number, c.number);
    EXPECT_EQ(p.fits_int64, c.fits_int64);
    if (c.kind == Kind::kInt && c.fits_int64) {
      EXPECT_EQ(static_cast<double>(p.int_value), c.number);
    }
  }
  EXPECT_TRUE(std::isnan(ResolvePlain(".NaN").number));
  EXPECT_TRUE(ResolvePlain("on").bool_value);
  EXPECT_FALSE(ResolvePlain("No").bool_value);
}

}  // namespace
}  // namespace robot::conf::yaml
