// The detection messages' CDR form against byte vectors from CycloneDDS's own
// serializer (0.10.2, idlc types), and payloads that must be refused.
#include "msg/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ros2/service.h"

namespace robot::msg {
namespace {

using Bytes = std::vector<uint8_t>;

// Drops all spaces, then reads two hex digits per byte; a trailing odd digit is ignored because
// the loop needs i+1 inside the string, so "0a b" becomes "0ab" and gives one byte 0x0a.
Bytes Hex(std::string hex) {
  std::erase(hex, ' ');
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

geometry_msgs::Polygon Poly(std::vector<geometry_msgs::Point32> points) { return {std::move(points)}; }

// InternvlDetect{"a","b",1}
const char* kInternvl = "00010000 02000000 61000000 02000000 62000000 01000000 00000000";
// DirtyRecognition{[[(1,2,0),(3.5,-1,0)]],"ab","/p.jpg","dirty",1700000000}
const char* kDirty76 =
    "00010000 01000000 02000000 0000803f 00000040 00000000 00006040 000080bf 00000000 03000000 61620000 "
    "07000000 2f702e6a 70670000 06000000 64697274 79000000 00f15365 00000000";
// DirtyRecognition{[[(1,2,3)],[]],"","p","dirty",-2}: int64 at body offset 56 after 6 pad bytes.
const char* kDirty68 =
    "00010000 02000000 01000000 0000803f 00000040 00004040 00000000 01000000 00000000 02000000 70000000 "
    "06000000 64697274 79000000 00000000 feffffff ffffffff";
// TaskAndMapId{5/6,"","T","","S"} as Cyclone writes it: options 00 02, two pad bytes.
const char* kTaskPadded =
    "00010002 05000000 06000000 01000000 00000000 02000000 54000000 01000000 00000000 02000000 53000000";

// Message values that the comments above each hex constant describe, built here so Encode and
// Decode can be checked against them.
DirtyRecognition Dirty76() { return {{Poly({{1, 2, 0}, {3.5f, -1, 0}})}, "ab", "/p.jpg", "dirty", 1700000000}; }
DirtyRecognition Dirty68() { return {{Poly({{1, 2, 3}}), Poly({})}, "", "p", "dirty", -2}; }
TaskAndMapId Task() { return {{{5, 6}, ""}, "T", "", "S"}; }

TEST(Golden, EncodesAsCycloneDoes) {
  EXPECT_EQ(*Encode(InternvlDetect{"a", "b", 1}), Hex(kInternvl));
  EXPECT_EQ(*Encode(Dirty76()), Hex(kDirty76));
  // Ours stops at the last byte (Cyclone reads the unpadded form).
  Bytes dirty68 = Hex(kDirty68);
  // Checks the length of the hex constant itself, so a typo in it fails here rather than as a
  // confusing byte mismatch.
  EXPECT_EQ(dirty68.size(), 68u);
  EXPECT_EQ(*Encode(Dirty68()), dirty68);
  Bytes task = Hex(kTaskPadded);
  ASSERT_EQ(task.size(), 44u);
  // Cyclone's 44 bytes minus its two trailing pad bytes gives the 42 bytes expected from Encode,
  // and byte 3 is cleared because the encoder writes options 00 00.
  Bytes unpadded(task.begin(), task.end() - 2);
  unpadded[3] = 0;
  EXPECT_EQ(*Encode(Task()), unpadded);
}

// Decode returns a false Error on success; the same message must come out of the plain bytes, the
// bytes with two pad bytes and options byte 2, and a form whose header starts 00 00 with every
// number written most significant byte first.
TEST(Golden, DecodesPaddedUnpaddedAndBigEndianAlike) {
  InternvlDetect want{"a", "b", 1};
  Bytes padded = Hex(std::string(kInternvl) + "0000");
  padded[3] = 2;
  Bytes big = Hex("00000000 00000002 61000000 00000002 62000000 00000000 00000001");
  for (const Bytes& in : {Hex(kInternvl), padded, big}) {
    InternvlDetect got;
    ASSERT_FALSE(Decode(in, got)) << testing::PrintToString(in);
    EXPECT_EQ(got, want);
  }
  // The same object is decoded into twice, so the second decode (two polygons after one) must
  // replace everything the first one left behind.
  DirtyRecognition d;
  ASSERT_FALSE(Decode(Hex(kDirty76), d));
  EXPECT_EQ(d, Dirty76());
  ASSERT_FALSE(Decode(Hex(kDirty68), d));
  EXPECT_EQ(d, Dirty68());
  TaskAndMapId t;
  ASSERT_FALSE(Decode(Hex(kTaskPadded), t));
  EXPECT_EQ(t, Task());
}

TEST(Golden, EdgeValuesRoundTrip) {
  const std::vector<DirtyRecognition> cases = {
      {},                                           // no polygons, empty texts
      {{Poly({})}, "", "", "", 0},                  // a polygon without points
      {{}, "\xff\xfe", "/x\x80.jpg", "clean", -1},  // texts are bytes, not UTF-8
  };
  for (const auto& msg : cases) {
    // Filled with junk first, so the round trip passes only if Decode resets every field,
    // including clearing the polygon list.
    DirtyRecognition got{{Poly({{9, 9, 9}})}, "junk", "junk", "junk", 7};
    ASSERT_FALSE(Decode(*Encode(msg), got));
    EXPECT_EQ(got, msg);
  }
  TaskAndMapId empty_task{{{0, 0}, ""}, "", "m", ""};
  TaskAndMapId got;
  ASSERT_FALSE(Decode(*Encode(empty_task), got));
  EXPECT_EQ(got, empty_task);
  // A string of length 0 (no NUL at all) reads as empty, as Humble's middleware does.
  InternvlDetect i;
  // Both string lengths are 0, followed by the int64 value 5.
  ASSERT_FALSE(Decode(Hex("00010000 00000000 00000000 05000000 00000000"), i));
  EXPECT_EQ(i, (InternvlDetect{"", "", 5}));
}

TEST(Golden, EmptyServiceBothSchemes) {
  // With no request header, the output is the 4-byte header and one body byte.
  EXPECT_EQ(ros2::EncodeEmpty(std::nullopt), Hex("00010000 00"));
  Bytes cyclone = ros2::EncodeEmpty(ros2::CycloneRequestHeader{0x0102030405060708, 9});
  // The guid is written least significant byte first, then seq as 8 bytes, then the body byte.
  EXPECT_EQ(cyclone, Hex("00010000 08070605 04030201 09000000 00000000 00"));
  auto header = ros2::DecodeEmpty(cyclone, true);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ((*header)->guid, 0x0102030405060708u);
  EXPECT_EQ((*header)->seq, 9);
  EXPECT_TRUE(ros2::DecodeEmpty(Hex("00010000 00"), false).ok());
  // The second argument says whether a request header must come first; without one, the 5-byte
  // form is refused, and a lone 4-byte header is always refused.
  EXPECT_FALSE(ros2::DecodeEmpty(Hex("00010000 00"), true).ok());
  EXPECT_FALSE(ros2::DecodeEmpty(Hex("00010000"), false).ok());
}

struct Reject {
  const char* name;
  const char* hex;
  const char* error;  // part of the error text
};

class Rejects : public testing::TestWithParam<Reject> {};

// A name starting with "dirty" selects DirtyRecognition, any other name selects InternvlDetect;
// decoding as TaskAndMapId too only checks for overreads, so its result is ignored.
TEST_P(Rejects, DecodeFailsWithoutOverreading) {
  // Exact-size copies, so ASan catches any read past the payload.
  Bytes in = Hex(GetParam().hex);
  auto* exact = new uint8_t[in.size()];
  std::copy(in.begin(), in.end(), exact);
  std::span<const uint8_t> payload(exact, in.size());
  InternvlDetect i;
  DirtyRecognition d;
  TaskAndMapId t;
  Error e = std::string(GetParam().name).rfind("dirty", 0) == 0 ? Decode(payload, d) : Decode(payload, i);
  (void)Decode(payload, t);
  // Freed before the assertions because a failing ASSERT returns early and would leak the buffer.
  delete[] exact;
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), testing::HasSubstr(GetParam().error));
}

// Each case's name becomes its test name, so names must be unique and valid identifiers; in
// dirty_huge_count, the 16 body bytes minus the 4-byte count leave the 12 bytes the error
// mentions.
INSTANTIATE_TEST_SUITE_P(
    Codec, Rejects,
    testing::Values(
        Reject{"short", "000100", "shorter than its 4-byte header"},
        Reject{"pl_cdr", "00020000 02000000 61000000", "unsupported representation 00 02"},
        Reject{"xcdr2", "00060000 02000000 61000000", "unsupported representation 00 06"},
        Reject{"string_past_end", "00010000 00010000 61000000", "needs 256 bytes"},
        Reject{"no_nul", "00010000 02000000 61620000 02000000 62000000 01000000 00000000", "not NUL-terminated"},
        Reject{"dirty_huge_count", "00010000 ffffff7f 00000000 00000000 00000000", "cannot fit in the 12 bytes left"},
        Reject{"dirty_huge_points", "00010000 01000000 ffffffff 00000000", "cannot fit"},
        Reject{"cut_int64", "00010000 02000000 61000000 02000000 62000000 01000000", "int64"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace robot::msg
