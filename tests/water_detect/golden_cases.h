// The records behind the committed YAML goldens (tests/water_detect/golden),
// shared by the encoder, filing and DDS tests. The goldens were written once
// by an independent YAML 1.1 encoder (Go's gopkg.in/yaml.v2) from a dump of
// these tables; change a table and its golden together. Two rows of
// scalars.golden were edited by hand: "<<" is double-quoted (that encoder
// writes it plain, which reads back as a merge key), and the text after a
// leading BOM is not escaped (that encoder escapes every character of a
// double-quoted text that starts with a BOM, "\uFEFF\x61"; both read back
// the same).
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "msg/messages.h"
#include "water_detect/dirty_meta.h"

namespace robot::testing::golden {

using msg::DirtyRecognition;
using msg::InternvlDetect;
using msg::geometry_msgs::Point32;
using msg::geometry_msgs::Polygon;
using water_detect::DirtyMeta;

struct Document {
  std::string name;  // golden/<name>.yaml
  DirtyMeta meta;
};

// A text in every position a text takes: nested, top level, and last in
// the document (where a "|+" block ends the stream).
struct ScalarRow {
  std::string label;
  std::string text;
};

inline DirtyMeta Internvl(InternvlDetect m, std::string sub, std::string map) {
  return DirtyMeta{std::nullopt, std::move(m), std::move(sub), std::move(map)};
}
inline DirtyMeta Dirty(DirtyRecognition m, std::string sub, std::string map) {
  return DirtyMeta{std::move(m), std::nullopt, std::move(sub), std::move(map)};
}

// The results that the filing and DDS tests send while the collector holds
// sub-task S1 and map M1 (zones exact in 32 bits, so peer A's text form of
// them is exact too).
inline InternvlDetect FiledInternvl(const std::string& camera) {
  return {"/data/" + camera + "/iv_1.jpg", "dirty", 1700000000};
}
inline DirtyRecognition FiledDirty(const std::string& camera, const std::string& result) {
  return {{Polygon{{Point32{1.5f, 2, 0}, Point32{-0.25f, 3.75f, 0}}}},
          "seg",
          "/data/" + camera + "/" + result + "_1.jpg",
          result,
          1700000001};
}
inline std::string FiledName(const std::string& kind, const std::string& camera) {
  return "filed_" + kind + "_" + camera;
}

inline std::vector<Document> Documents() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Document> docs = {
      {"worked_example_dirty", Dirty({{Polygon{{Point32{1.5f, 2, 0}, Point32{-0.25f, 3.75f, 0}}}},
                                      "seg",
                                      "/data/pics/img_0417.jpg",
                                      "dirty",
                                      900},
                                     "sub-7", "map-2")},
      {"worked_example_internvl", Internvl({"/data/pics/img_0418.jpg", "dirty", 960}, "", "map-2")},
      {"empty_zones", Dirty({{}, "", "", "", 0}, "", "")},
      {"empty_points", Dirty({{Polygon{}, Polygon{{Point32{}}}}, "a", "b", "clean", -5}, "s", "m")},
      {"floats", Dirty({{Polygon{{Point32{100000.0f, 1e6f, 1.5e-5f},
                                  Point32{1.0f / 3.0f, -0.0f, std::numeric_limits<float>::denorm_min()},
                                  Point32{inf, -inf, std::nanf("")}, Point32{-1e-5f, 123456.0f, 0.0001f},
                                  Point32{3.4028235e38f, 1.17549435e-38f, -2.5f}}}},
                        "x",
                        "y",
                        "z",
                        std::numeric_limits<int64_t>::min()},
                       "", "")},
      {"fold_top_level",
       Internvl({"/p.jpg", "ok", std::numeric_limits<int64_t>::max()},
                "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen",
                "a  b  c  d  e  f  g  h  i  j  k  l  m  n  o  p  q  r  s  t  u  v  w  x  y  z  0  1  2  3  4")},
      {"fold_nested",
       Dirty({{},
              "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma",
              "/very/long/path with blanks/that goes on and on/past the eightieth column of the line/img.jpg",
              "x23456789 123456789 123456789 123456789 123456789 123456789 123456789 1234567 9 1 3",
              1},
             "", "")},
      {"fold_cjk", Internvl({"中文 路径 图片 中文 路径 图片 中文 路径 图片 中文 路径 图片 中文 路径 图片 中文 路径 "
                             "图片 中文 路径 图片 中文 路径",
                             "结果", 2},
                            "子任务", "地图")},
  };
  for (const char* camera : {"cam5", "front", "fisheye"}) {
    docs.push_back({FiledName("internvl", camera), Internvl(FiledInternvl(camera), "S1", "M1")});
    for (const char* kind : {"clean", "dirty", "stubborn"}) {
      docs.push_back({FiledName(kind, camera), Dirty(FiledDirty(camera, kind), "S1", "M1")});
    }
  }
  return docs;
}

inline std::vector<ScalarRow> ScalarRows() {
  return {
      // Read back as another type: double quotes.
      {"empty", ""},
      {"On", "On"},
      {"N", "N"},
      {"null word", "Null"},
      {"tilde", "~"},
      {"merge key", "<<"},
      {".5", ".5"},
      {".5e3", ".5e3"},
      {".5_0", ".5_0"},
      {"-.inf", "-.inf"},
      {"+.INF", "+.INF"},
      {".NaN", ".NaN"},
      {"007", "007"},
      {"08", "08"},
      {"0x1F", "0x1F"},
      {"0_x1F", "0_x1F"},
      {"0o17", "0o17"},
      {"0b101", "0b101"},
      {"0b-101", "0b-101"},
      {"1_000", "1_000"},
      {"1.", "1."},
      {"+5", "+5"},
      {"-0", "-0"},
      {"1e5", "1e5"},
      {"int64 min", "-9223372036854775808"},
      {"below int64", "-9223372036854775809"},
      {"uint64 max", "18446744073709551615"},
      {"2^64", "18446744073709551616"},
      {"date short", "2024-6-1"},
      {"date", "2024-06-10"},
      {"leap day", "2024-02-29"},
      {"space time short", "2024-06-10 1:2:3"},
      {"space time blanks", "2024-06-10   12:00:00.5"},
      {"comma fraction", "2024-06-10 12:00:00,5"},
      {"nine fraction digits", "2024-06-10 12:00:00.123456789"},
      {"rfc3339", "2024-06-10T12:00:00Z"},
      {"rfc3339 lower t", "2024-06-10t12:00:00.123+08:00"},
      {"zone 99:99", "2024-06-10T12:00:00+99:99"},
      {"base 60", "-1:20"},
      {"base 60 fraction", "1_0:59:3.5"},
      // Plain.
      {"yEs", "yEs"},
      {"Y2", "Y2"},
      {"1.5.3", "1.5.3"},
      {"not a date", "2024-02-30"},
      {"zoned space time", "2024-06-10 12:00:00 +08:00"},
      {"lower z", "2024-06-10T12:00:00z"},
      {"hour 24", "2024-06-10 24:00:00"},
      {"ten fraction digits", "2024-06-10 12:00:00.1234567890"},
      {"1e400", "1e400"},
      {".5e400", ".5e400"},
      {"1:60", "1:60"},
      {"..", ".."},
      {".e5", ".e5"},
      {"._5", "._5"},
      {"0x", "0x"},
      {"0b", "0b"},
      {"-", "-"},
      {"trailing underscore", "1_0e5_"},
      {"uuid", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"cjk path", "中文路径/图片.jpg"},
      {"apostrophe", "it's"},
      {"trailing colon inside", "a:b"},
      {"plus word", "+x"},
      // Single quotes.
      {"leading blank", " a"},
      {"trailing blank", "a "},
      {"hash", "#a"},
      {"colon blank", "a: b"},
      {"blank hash", "a #b"},
      {"trailing colon", "a:"},
      {"document marker", "---x"},
      {"quote", "'a"},
      {"dash blank", "- a"},
      {"star", "*a"},
      {"brace", "{a}"},
      // Escapes: double quotes.
      {"tab", "a\tb"},
      {"emoji", "a\xF0\x9F\x98\x80"},
      {"bom",
       "\xEF\xBB\xBF"
       "a"},
      {"nel",
       "a\xC2\x85"
       "b"},
      {"line separator",
       "a\xE2\x80\xA8"
       "b"},
      {"control", std::string("a\x01"
                              "b")},
      {"nul", std::string("a\0b", 3)},
      // Literal blocks.
      {"strip", "a\nb"},
      {"clip", "a\nb\n"},
      {"keep", "a\nb\n\n"},
      {"leading blank block", " a\nb"},
      {"blank before break", "a \nb"},
      {"only breaks", "\n\n"},
      {"crlf", "a\r\nb"},
      // Binary.
      {"binary short", "\xFF\xFE"},
      {"overlong", "\xC0\x80"},
      {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"binary 70+", std::string(60, 'a') + "\xFF"},
  };
}

}  // namespace robot::testing::golden
