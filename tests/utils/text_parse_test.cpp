/*
 * Checks the text helpers against exact outputs: ParseUuidText over accepted and rejected
 * spellings, StrToUuid's serialized message and NewRandomUuid, ParseCollectTime over a table of
 * layouts, and EncodeFieldsInfo's JSON. Because whole values are compared, any change in byte
 * order, time zone, error prefix or escaping fails a test.
 */
#include "utils/text_parse.h"

#include <gtest/gtest.h>

#include "utils/fields_info.h"
#include "utils/uuid_message.h"

namespace robot::utils {
namespace {

TEST(ParseUuidTextTest, FourFormsGiveTheSameBytes) {
  // The accepted strings below differ only in hyphens, braces, letter case and a urn:uuid prefix,
  // and each must give this same array.
  const std::array<uint8_t, 16> want{0x00, 0x11, 0x22, 0x33, 0x44, 0x45, 0x56, 0x67,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  for (const char* text : {"00112233-4445-5667-8899-aabbccddeeff", "00112233-4445-5667-8899-AABBCCDDEEFF",
                           "{00112233-4445-5667-8899-aabbccddeeff}", "URN:UUID:00112233-4445-5667-8899-aabbccddeeff",
                           "urn:uuid:00112233-4445-5667-8899-aabbccddeeff", "00112233444556678899aabbccddeeff"}) {
    auto got = ParseUuidText(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message();
    EXPECT_EQ(got.value(), want) << text;
  }
  // Rejected: one digit short, a hyphen moved, a non-hex 'g', square brackets, the prefix on the
  // unhyphenated form, empty text, a bad digit after the prefix, and a leading 'x'.
  for (const char* bad : {"00112233-4445-5667-8899-aabbccddeef", "0011223-34445-5667-8899-aabbccddeeff",
                          "00112233-4445-5667-8899-aabbccddeefg", "[00112233-4445-5667-8899-aabbccddeeff]",
                          "urn:uuid:00112233445566778899aabbccddeeff", "",
                          "urn:uuid:00112233-4445-5667-8899-aabbccddeefg", "x0112233-4445-5667-8899-aabbccddeeff"}) {
    EXPECT_FALSE(ParseUuidText(bad).ok()) << bad;
  }
}

TEST(StrToUuidTest, EncodesTheSixteenBytes) {
  auto m = StrToUuid("{00112233-4445-5667-8899-AABBCCDDEEFF}");
  ASSERT_TRUE(m.ok());
  // The serialized message must be exactly these 18 bytes, ending in the sixteen parsed bytes in
  // order.
  EXPECT_EQ(m.value().SerializeAsString(),
            std::string("\x0a\x10\x00\x11\x22\x33\x44\x45\x56\x67\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 18));
  EXPECT_FALSE(StrToUuid("00112233-4445-5667-8899-aabbccddeef").ok());
  auto a = NewRandomUuid();
  auto b = NewRandomUuid();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  EXPECT_EQ(a.value().bytes[6] >> 4, 4);  // version 4
}

TEST(ParseCollectTimeTest, Layout) {
  const struct {
    const char* text;
    bool ok;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {"1970-01-01 00:00:00", true, 0, 0},
      {"2024-07-04 10:05:19", true, 1720087519, 0},
      {"2024-02-29 00:00:00", true, 1709164800, 0},
      {"2024-07-04 1:05:19", true, 1720055119, 0},  // one-digit hour, as Go's parser
      {"2024-07-04 10:05:19.5", true, 1720087519, 500000000},
      {"2024-07-04 10:05:19,000000001", true, 1720087519, 1},
      {"1969-12-31 23:59:59", true, -1, 0},
      {"2024-7-04 10:05:19", false, 0, 0},
      {"2023-02-29 00:00:00", false, 0, 0},
      {"2024-02-30 10:00:00", false, 0, 0},
      {"2024-13-01 10:00:00", false, 0, 0},
      {"2024-07-04 24:00:00", false, 0, 0},
      {"2024-07-04 10:05:19 ", false, 0, 0},
      {"2024-07-04 10:05:19.", false, 0, 0},
      {"2024-07-04T10:05:19", false, 0, 0},
      {"", false, 0, 0},
  };
  // Seconds count as UTC. The one-digit hour is 9 h (32400 s) before 10:05:19, so 1720087519 −
  // 32400 = 1720055119. A fraction after '.' or ',' goes into nanos, so ".5" gives 500000000.
  for (const auto& c : cases) {
    auto got = ParseCollectTime(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got.value().seconds, c.seconds) << c.text;
      EXPECT_EQ(got.value().nanos, c.nanos) << c.text;
    } else {
      // rfind at position 0 is a prefix test: every rejection must start with "parsing time ".
      EXPECT_EQ(got.error().message().rfind("parsing time ", 0), 0u) << got.error().message();
    }
  }
}

TEST(FieldsInfoTest, CompactOrderedAndEscaped) {
  EXPECT_EQ(EncodeFieldsInfo({"robot<1>&", "key", "m\"\\"}),
            R"({"hostname":"robot\u003c1\u003e\u0026","s3_server_key":"key","map_id":"m\"\\"})");
  EXPECT_EQ(EncodeFieldsInfo({}), R"({"hostname":"","s3_server_key":"","map_id":""})");
  EXPECT_EQ(EncodeFieldsInfo({"a\nb\t\r\x01\x1f", "\xe2\x80\xa8\xc3\xa9", "\xff"}),
            R"({"hostname":"a\nb\t\r\u0001\u001f","s3_server_key":"\u2028)"
            "\xc3\xa9"
            R"(","map_id":"\ufffd"})");
}

}  // namespace
}  // namespace robot::utils
