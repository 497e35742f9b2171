// How a plain scalar is typed, asked of both places that decide it today:
// the reader (configuration and meta files) and the meta-file writer, which
// quotes whatever would not read back as its own text. Where the two
// disagree, a filed text could read back as another value.
#include <gtest/gtest.h>

#include <string>

#include "conf/yaml.h"
#include "water_detect/dirty_meta_yaml.h"

namespace robot::conf::yaml {
namespace {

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

TEST(PlainScalarTyping, ReaderAndWriterToday) {
  const struct {
    std::string text;
    std::string reader;  // the tag the reader gives it
    bool writer_quotes;  // the writer: it would read back as another type
  } cases[] = {
      // The words.
      {"y", "!!bool", true},
      {"Yes", "!!bool", true},
      {"ON", "!!bool", true},
      {"off", "!!bool", true},
      {"FALSE", "!!bool", true},
      {"yEs", "!!str", false},
      {"~", "!!null", true},
      {"Null", "!!null", true},
      {"nULL", "!!str", false},
      {"", "!!null", true},
      // Signs.
      {"+1", "!!int", true},
      {"-1", "!!int", true},
      {"+", "!!str", false},
      {"+-1", "!!str", false},
      // Bases.
      {"0x1F", "!!int", true},
      {"-0X1f", "!!int", true},
      {"0x", "!!str", false},
      {"0o17", "!!int", true},
      {"0o8", "!!str", false},
      {"017", "!!int", true},
      {"018", "!!float", true},
      {"0b101", "!!int", true},
      {"-0b101", "!!int", true},
      {"0b2", "!!str", false},
      // Underscores.
      {"1_000", "!!int", true},
      {"1_", "!!int", true},
      {"_1", "!!str", false},
      {"0x_1F", "!!int", true},
      {"1_000.5", "!!float", true},
      // Floats and the special words.
      {"1.5", "!!float", true},
      {".5", "!!float", true},
      {"1e5", "!!float", true},
      {"1e", "!!str", false},
      {".inf", "!!float", true},
      {"-.Inf", "!!float", true},
      {".iNf", "!!str", false},
      {".nan", "!!float", true},
      {"+.nan", "!!str", false},
      {"9223372036854775808", "!!float", true},
      // Timestamps: only a real date counts.
      {"2024-02-30", "!!str", false},
      // Where the two disagree today.
      {"0b+1", "!!str", true},
      {"0b-101", "!!str", true},
      {".1_0", "!!str", true},
      {"1e400", "!!float", false},
      {"-1e400", "!!float", false},
      {"2001-12-14", "!!str", true},
      {"2001-12-14t21:59:43.10-05:00", "!!str", true},
      {"2024-06-10 12:00:00", "!!str", true},
      {"<<", "!!str", true},
      {"1:20", "!!str", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(ReaderTag(c.text), c.reader);
    EXPECT_EQ(water_detect::PlainReadsAsOtherType(c.text), c.writer_quotes);
  }
}

}  // namespace
}  // namespace robot::conf::yaml
