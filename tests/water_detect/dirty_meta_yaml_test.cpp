// The meta file encoder against goldens written by an independent YAML 1.1
// encoder, and every scalar read back with libyaml's parser.
#include "water_detect/dirty_meta_yaml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "conf/yaml.h"
#include "support/temp_dir.h"
#include "water_detect/golden_cases.h"
#include "water_detect/golden_dir.h"

namespace robot::testing {
namespace {

using conf::yaml::Node;
using water_detect::DirtyMeta;
using water_detect::EncodeDirtyMeta;
using water_detect::PlainReadsAsOtherType;

// The one text goes into InternvlDetect's picture_path and result and into SubTaskId and MapId,
// with time 0. It is therefore encoded nested, at top level and last in the document, where map_id
// ends the stream.
DirtyMeta ScalarDocument(const std::string& text) { return golden::Internvl({text, text, 0}, text, text); }

// A failed encode becomes a test failure, and the empty string returned makes the later comparison
// fail instead of dereferencing an error.
std::string Encode(const DirtyMeta& meta) {
  auto out = EncodeDirtyMeta(meta);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : std::string();
}

// Each scalar row adds a "#### label" header and its encoded document in ScalarRows order, so the
// golden must keep that order.
std::string ScalarsGolden() {
  std::string out;
  for (const auto& row : golden::ScalarRows()) out += "#### " + row.label + "\n" + Encode(ScalarDocument(row.text));
  return out;
}

// Mapping children alternate key, value, key, value. The first matching key's value is returned,
// or nullptr if there is none. An odd trailing child is never taken as a key.
const Node* Value(const Node& mapping, const std::string& key) {
  for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    if (mapping.children[i].value == key) return &mapping.children[i + 1];
  }
  return nullptr;
}

// Each alphabet character adds 6 bits, and a byte is emitted whenever 8 are available. For "QQ==":
// Q is 16, giving 6 bits; the second Q makes acc 1040 and 12 bits, so bits drops to 4 and the byte
// (1040>>4)&0xFF = 65 is emitted. Leftover bits are dropped, and only acc's low bits are ever
// read, so its wraparound does no harm.
std::string Base64Decode(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;  // line breaks and padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// What a reader gets back for the scalar: the text, binary decoded.
std::string ReadBack(const Node& n) {
  // Binary scalars carry this tag and base64 text; every other scalar is compared as written.
  if (n.tag == "tag:yaml.org,2002:binary") return Base64Decode(n.value);
  return n.value;
}

// Each document's encoding must match, byte for byte, the golden file named after it.
TEST(DirtyMetaYaml, DocumentsEqualTheirGoldens) {
  for (const auto& doc : golden::Documents()) {
    SCOPED_TRACE(doc.name);
    EXPECT_EQ(Encode(doc.meta), ReadAll(GoldenPath(doc.name + ".yaml")));
  }
}

// The two worked examples of the format, written out here as well so that a
// regenerated golden cannot move them.
TEST(DirtyMetaYaml, WorkedExamples) {
  const auto docs = golden::Documents();
  // docs[0] and docs[1] are the worked examples only by their position in Documents(), so
  // reordering that list breaks this test. The key y is quoted because plain y reads as a boolean
  // in YAML 1.1.
  EXPECT_EQ(Encode(docs[0].meta),
            "dirtyrecognition:\n"
            "  dirty_zones:\n"
            "  - points:\n"
            "    - x: 1.5\n"
            "      \"y\": 2\n"
            "      z: 0\n"
            "    - x: -0.25\n"
            "      \"y\": 3.75\n"
            "      z: 0\n"
            "  result_source: seg\n"
            "  picture_path: /data/pics/img_0417.jpg\n"
            "  result: dirty\n"
            "  time_sec: 900\n"
            "internvldetect: null\n"
            "sub_task_id: sub-7\n"
            "map_id: map-2\n");
  // The empty SubTaskId is written as "" because an empty plain scalar reads as null.
  EXPECT_EQ(Encode(docs[1].meta),
            "dirtyrecognition: null\n"
            "internvldetect:\n"
            "  picture_path: /data/pics/img_0418.jpg\n"
            "  result: dirty\n"
            "  time_sec: 960\n"
            "sub_task_id: \"\"\n"
            "map_id: map-2\n");
}

// The scalar golden is compared as one string, headers included.
TEST(DirtyMetaYaml, ScalarsEqualTheirGolden) { EXPECT_EQ(ScalarsGolden(), ReadAll(GoldenPath("scalars.golden"))); }

// A few rows spelt out, so that the golden's intent is visible here.
TEST(DirtyMetaYaml, ScalarForms) {
  // Only the last line is checked, because map_id is written last. These cases cover double quotes
  // for texts that would read as another type, plain text for a non-date and a non-base-60 form,
  // single quotes for ": ", an escaped tab, a "|+" block for trailing breaks and binary for
  // invalid UTF-8.
  const struct {
    std::string text;
    std::string line;  // the map_id line
  } cases[] = {
      {"", "map_id: \"\"\n"},
      {"<<", "map_id: \"<<\"\n"},
      {"2024-06-10T12:00:00Z", "map_id: \"2024-06-10T12:00:00Z\"\n"},
      {"2024-02-30", "map_id: 2024-02-30\n"},
      {"1:60", "map_id: 1:60\n"},
      {"a: b", "map_id: 'a: b'\n"},
      {"a\tb", "map_id: \"a\\tb\"\n"},
      {"a\nb\n\n", "map_id: |+\n  a\n  b\n\n"},
      {"\xFF\xFE", "map_id: !!binary //4=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string doc = Encode(ScalarDocument(c.text));
    // This guards substr against a document shorter than the expected line.
    ASSERT_GE(doc.size(), c.line.size());
    EXPECT_EQ(doc.substr(doc.size() - c.line.size()), c.line);
  }
}

TEST(DirtyMetaYaml, EveryScalarReadsBack) {
  // Beyond the goldens: forms where libyaml's emitter and the goldens'
  // encoder write different bytes that read back the same (a trailing line
  // or paragraph separator gets indentation before the closing quote here).
  std::vector<std::string> texts = {"a\xE2\x80\xA8",
                                    "#\xE2\x80\xA9",
                                    "\xEF\xBB\xBF"
                                    "a b",
                                    "\xEF\xBB\xBF",
                                    "2024-06-10 12:00:00.1234567890",
                                    "0b+1",
                                    "a\r"};
  // Besides the extra forms above, the test checks every scalar row and every text in the golden
  // documents.
  for (const auto& row : golden::ScalarRows()) texts.push_back(row.text);
  for (const auto& doc : golden::Documents()) {
    texts.push_back(doc.meta.SubTaskId);
    texts.push_back(doc.meta.MapId);
    if (doc.meta.DirtyRecognition) texts.push_back(doc.meta.DirtyRecognition->picture_path);
    if (doc.meta.DirtyRecognition) texts.push_back(doc.meta.DirtyRecognition->result_source);
    if (doc.meta.InternvlDetect) texts.push_back(doc.meta.InternvlDetect->picture_path);
  }
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::string doc = Encode(ScalarDocument(text));
    // The encoded document is parsed with libyaml, and the parse must give a document.
    auto parsed = conf::yaml::Parse(doc);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message() << "\n" << doc;
    ASSERT_TRUE(parsed->has_value());
    const Node& root = (*parsed)->root;
    const Node* internvl = Value(root, "internvldetect");
    ASSERT_NE(internvl, nullptr);
    // All four positions in the document must read back to the original text.
    for (const Node* n : {Value(*internvl, "picture_path"), Value(*internvl, "result"), Value(root, "sub_task_id"),
                          Value(root, "map_id")}) {
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(ReadBack(*n), text);
      // A text that would read as another type must never be written plain.
      if (PlainReadsAsOtherType(text)) {
        EXPECT_FALSE(n->plain);
      }
    }
  }
}

TEST(DirtyMetaYaml, NumbersReadBack) {
  const auto docs = golden::Documents();
  // docs[4] is the "floats" document, again by position.
  const DirtyMeta& floats = docs[4].meta;
  auto parsed = conf::yaml::Parse(Encode(floats));
  ASSERT_TRUE(parsed.ok() && parsed->has_value());
  const Node* zones = Value(*Value((*parsed)->root, "dirtyrecognition"), "dirty_zones");
  ASSERT_NE(zones, nullptr);
  const Node* points = Value(zones->children.at(0), "points");
  ASSERT_NE(points, nullptr);
  const auto& want = floats.DirtyRecognition->dirty_zones[0].points;
  ASSERT_EQ(points->children.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    for (auto [key, value] : {std::pair{"x", want[i].x}, std::pair{"y", want[i].y}, std::pair{"z", want[i].z}}) {
      SCOPED_TRACE(std::to_string(i) + key);
      const Node* n = Value(points->children[i], key);
      ASSERT_NE(n, nullptr);
      // Numbers must be plain scalars, or they would read back as strings.
      EXPECT_TRUE(n->plain);
      const std::string& t = n->value;
      // YAML's lowercase special spellings are mapped by hand, because strtof does not parse
      // ".inf" or ".nan".
      const float got = t == ".inf"    ? INFINITY
                        : t == "-.inf" ? -INFINITY
                        : t == ".nan"  ? NAN
                                       : std::strtof(t.c_str(), nullptr);
      // NaN is checked with isnan, since NaN never equals itself. Every other value is compared
      // bit for bit, so -0.0 and subnormals must survive exactly.
      if (std::isnan(value)) {
        EXPECT_TRUE(std::isnan(got));
      } else {
        EXPECT_EQ(std::memcmp(&got, &value, sizeof got), 0) << t;
      }
    }
  }
}

// Writes the tables for the oracle when ROBOT_YAML_ORACLE_DUMP names a file
// (texts in hex, floats as their bits). Run by hand:
//   ROBOT_YAML_ORACLE_DUMP=cases.json dirty_meta_yaml_test
//     --gtest_also_run_disabled_tests --gtest_filter=*DumpForOracle
std::string Hex(const std::string& s) {
  // Each byte becomes two lowercase hex digits, high nibble first, inside JSON quotes; "\xFF"
  // gives "ff".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out + "\"";
}

// The float's bit pattern is written as a decimal uint32, so -0.0, NaN and infinities reach the
// JSON unchanged; memcpy copies the bits without type punning.
std::string Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return std::to_string(b);
}

// The keys are dr, iv, sub and map, and an absent message is written as null. Zones become arrays
// of [x,y,z] bit triples, and every text goes through Hex.
std::string MetaJson(const DirtyMeta& m) {
  std::string out = "{\"dr\":";
  if (m.DirtyRecognition) {
    const auto& d = *m.DirtyRecognition;
    out += "{\"zones\":[";
    for (size_t i = 0; i < d.dirty_zones.size(); ++i) {
      // A comma goes before every element except the first.
      out += i ? ",[" : "[";
      for (size_t j = 0; j < d.dirty_zones[i].points.size(); ++j) {
        const auto& p = d.dirty_zones[i].points[j];
        out += (j ? ",[" : "[") + Bits(p.x) + "," + Bits(p.y) + "," + Bits(p.z) + "]";
      }
      out += "]";
    }
    out += "],\"source\":" + Hex(d.result_source) + ",\"picture\":" + Hex(d.picture_path) +
           ",\"result\":" + Hex(d.result) + ",\"time\":" + std::to_string(d.time_sec) + "}";
  } else {
    out += "null";
  }
  out += ",\"iv\":";
  if (m.InternvlDetect) {
    const auto& v = *m.InternvlDetect;
    out += "{\"picture\":" + Hex(v.picture_path) + ",\"result\":" + Hex(v.result) +
           ",\"time\":" + std::to_string(v.time_sec) + "}";
  } else {
    out += "null";
  }
  return out + ",\"sub\":" + Hex(m.SubTaskId) + ",\"map\":" + Hex(m.MapId) + "}";
}

// The DISABLED_ prefix makes gtest skip this test unless it is asked for, and without the variable
// the assertion fails. All documents are written first, then all scalar rows through
// ScalarDocument, matching how the goldens are produced.
TEST(DirtyMetaYaml, DISABLED_DumpForOracle) {
  const char* path = std::getenv("ROBOT_YAML_ORACLE_DUMP");
  ASSERT_NE(path, nullptr);
  std::ofstream out(path);
  out << "{\"documents\":[";
  bool first = true;
  for (const auto& doc : golden::Documents()) {
    out << (first ? "" : ",") << "{\"name\":\"" << doc.name << "\",\"meta\":" << MetaJson(doc.meta) << "}";
    first = false;
  }
  out << "],\"scalars\":[";
  first = true;
  for (const auto& row : golden::ScalarRows()) {
    out << (first ? "" : ",") << "{\"label\":" << Hex(row.label) << ",\"meta\":" << MetaJson(ScalarDocument(row.text))
        << "}";
    first = false;
  }
  out << "]}\n";
}

}  // namespace
}  // namespace robot::testing
