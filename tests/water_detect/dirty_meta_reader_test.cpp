// Reading meta files back: what the filing side writes, and what else may lie
// in a result directory.
#include "water_detect/dirty_meta_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "water_detect/dirty_meta_yaml.h"

namespace robot::water_detect {
namespace {

// The document mixes the encoder's layout with text it would not write: a z of 1e+06, an empty
// points list and an unknown key. The decode must skip the unknown key, turn "internvldetect:
// null" into an absent InternvlDetect, and still equal a DirtyMeta built by hand.
TEST(DirtyMetaReader, TheFilingSidesDocuments) {
  auto got = DecodeDirtyMeta(R"(dirtyrecognition:
  dirty_zones:
  - points:
    - x: 1.5
      "y": 2
      z: 0
    - x: -0.25
      "y": 3.75
      z: 1e+06
  - points: []
  result_source: seg
  picture_path: /data/pics/img_0417.jpg
  result: dirty
  time_sec: 900
internvldetect: null
sub_task_id: sub-7
map_id: map-2
unknown: [1, 2]
)");
  ASSERT_TRUE(got.ok()) << got.error().message();
  DirtyMeta want;
  want.DirtyRecognition.emplace();
  // Two zones: the first holds two points, and the second is empty, matching "points: []".
  want.DirtyRecognition->dirty_zones = {{{{1.5f, 2.f, 0.f}, {-0.25f, 3.75f, 1e6f}}}, {}};
  want.DirtyRecognition->result_source = "seg";
  want.DirtyRecognition->picture_path = "/data/pics/img_0417.jpg";
  want.DirtyRecognition->result = "dirty";
  want.DirtyRecognition->time_sec = 900;
  want.SubTaskId = "sub-7";
  want.MapId = "map-2";
  EXPECT_EQ(got.value(), want);
  // DirtyRecognition is present here, so PicturePath returns its picture.
  EXPECT_EQ(PicturePath(got.value()), "/data/pics/img_0417.jpg");
}

// For each row that decodes, the table checks which messages are present and which picture
// PicturePath picks. For each row that fails, it checks the exact error text. The "empty
// recognition picture" row shows that a present DirtyRecognition decides the picture even when its
// path is empty and InternvlDetect has one.
TEST(DirtyMetaReader, Rows) {
  const struct Row {
    const char* name;
    const char* text;
    bool recognition;
    bool internvl;
    std::string picture;
    // nullptr means the row must decode. Otherwise this is the whole expected message, with the
    // line number it reports.
    const char* error;
  } rows[] = {
      {"empty document", "", false, false, "", nullptr},
      {"null document", "null\n", false, false, "", nullptr},
      {"internvl only", "dirtyrecognition: null\ninternvldetect:\n  picture_path: /p.jpg\n", false, true, "/p.jpg",
       nullptr},
      {"an empty recognition picture wins over internvl",
       "dirtyrecognition:\n  picture_path: \"\"\ninternvldetect:\n  picture_path: /p.jpg\n", true, true, "", nullptr},
      {"an empty mapping is a present message", "internvldetect: {}\n", false, true, "", nullptr},
      {"binary text", "internvldetect:\n  picture_path: !!binary L2Jh/y5qcGc=\n", false, true, "/ba\xff.jpg", nullptr},
      {"scalar root", "hello", false, false, "",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into water_detect.DirtyMeta"},
      {"message not a mapping", "internvldetect: [1]\n", false, true, "",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into kestrune_protocol_msg.InternvlDetect"},
      {"point not a number", "dirtyrecognition:\n  dirty_zones:\n  - points:\n    - x: abc\n", true, false, "",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `abc` into float32"},
      {"quoted number into a float", "dirtyrecognition:\n  dirty_zones:\n  - points:\n    - x: \"1\"\n", true, false,
       "", "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `1` into float32"},
      {"float beyond float32", "dirtyrecognition:\n  dirty_zones:\n  - points:\n    - x: 1e39\n", true, false, "",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!float `1e39` into float32"},
      {"bad base64", "internvldetect:\n  picture_path: !!binary abc\n", false, true, "",
       "yaml: unmarshal errors:\n  line 2: !!binary value contains invalid base64 data"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = DecodeDirtyMeta(row.text);
    // A failing row checks only the message, since no value is returned.
    if (row.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // has_value tells a null or missing key apart from an empty mapping: "internvldetect: {}"
    // counts as present.
    EXPECT_EQ(got.value().DirtyRecognition.has_value(), row.recognition);
    EXPECT_EQ(got.value().InternvlDetect.has_value(), row.internvl);
    EXPECT_EQ(PicturePath(got.value()), row.picture);
  }
}

// The YAML 1.1 spellings .inf, -.Inf and .NaN become float infinities and NaN, and a tilde for z
// reads as zero.
TEST(DirtyMetaReader, SpecialFloats) {
  auto got = DecodeDirtyMeta(
      "dirtyrecognition:\n  dirty_zones:\n  - points:\n    - {x: .inf, \"y\": -.Inf, z: .NaN}\n    - {x: 7, z: ~}\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // at(0) throws instead of reading past an empty zones list.
  const auto& points = got.value().DirtyRecognition->dirty_zones.at(0).points;
  ASSERT_EQ(points.size(), 2u);
  // The sign checks separate +inf from -inf, which std::isinf alone accepts alike.
  EXPECT_TRUE(std::isinf(points[0].x) && points[0].x > 0);
  EXPECT_TRUE(std::isinf(points[0].y) && points[0].y < 0);
  EXPECT_TRUE(std::isnan(points[0].z));
  EXPECT_EQ(points[1].x, 7.f);
  EXPECT_EQ(points[1].z, 0.f);
}

// float32's extremes are filed shortest ("3.4028235e+38"), a little beyond the
// largest float32: a result holding one must still read back, or its task is
// never archived.
TEST(DirtyMetaReader, Float32ExtremesReadBack) {
  constexpr float kMax = std::numeric_limits<float>::max();
  DirtyMeta filed;
  filed.DirtyRecognition.emplace();
  // The point holds the largest float, its negation and the smallest positive subnormal. The round
  // trip compares with DirtyMeta's operator==, so all three must come back unchanged.
  filed.DirtyRecognition->dirty_zones = {{{{kMax, -kMax, std::numeric_limits<float>::denorm_min()}}}};
  auto text = EncodeDirtyMeta(filed);
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto got = DecodeDirtyMeta(text.value());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), filed);

  // Texts that round to the largest float32 are accepted. Texts beyond float32's range are
  // refused, and the message quotes the scalar as written.
  const struct Row {
    const char* x;
    const char* error;  // nullptr: reads as float32's largest
  } rows[] = {
      {"3.40282356e+38", nullptr},
      {"-3.40282356e38", nullptr},
      {"3.4028236e+38", "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!float `3.4028236e+38` into float32"},
      {"-1e39", "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!float `-1e39` into float32"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.x);
    auto r = DecodeDirtyMeta(std::string("dirtyrecognition:\n  dirty_zones:\n  - points:\n    - x: ") + row.x + "\n");
    if (row.error != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // fabs lets the negative row compare against kMax as well.
    EXPECT_EQ(std::fabs(r.value().DirtyRecognition->dirty_zones.at(0).points.at(0).x), kMax);
  }
}

// A meta file nested too deep is refused, quickly and without using up the
// stack; up to the limit it reads.
TEST(DirtyMetaReader, NestingDepth) {
  // Builds an unknown key holding depth nested empty sequences; depth 2 gives "unknown: [[]]".
  // map_id follows it, so a successful read is seen to get past the nesting.
  const auto nested = [](size_t depth) {
    return "unknown: " + std::string(depth, '[') + std::string(depth, ']') + "\nmap_id: m\n";
  };
  auto deep = DecodeDirtyMeta(nested(200000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "yaml: line 1: exceeded max depth of 10000");
  // 9999 brackets stay under the limit and must decode fully, map_id included.
  auto limit = DecodeDirtyMeta(nested(9999));
  ASSERT_TRUE(limit.ok()) << limit.error().message();
  EXPECT_EQ(limit.value().MapId, "m");
}

}  // namespace
}  // namespace robot::water_detect
