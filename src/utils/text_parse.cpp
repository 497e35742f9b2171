/*
 * Strict text parsers. ParseUuidText turns four UUID spellings into 16 bytes. ParseCollectTime
 * reads the collect_time layout as UTC into seconds and nanoseconds since the Unix epoch. Both
 * quote the whole input in their errors.
 */
#include "utils/text_parse.h"

#include <chrono>

#include "robotlib/base/gofmt.h"
#include "robotlib/base/text.h"

namespace robot::utils {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::array<uint8_t, 16>> ParseUuidText(std::string_view text) {
  std::string_view s = text;
  auto fail = [&] { return Error(Sprintf("invalid UUID %q", std::string(text))); };
  // The length picks the form: 45 is "urn:uuid:" plus 36 characters, 38 is the braced 36, 36 has
  // hyphens, and 32 is bare hex.
  if (s.size() == 45) {
    constexpr std::string_view kUrn = "urn:uuid:";
    // The prefix is compared ignoring ASCII case.
    if (AsciiLower(s.substr(0, kUrn.size())) != kUrn) return fail();
    s.remove_prefix(kUrn.size());
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return fail();
    s = s.substr(1, 36);
  } else if (s.size() != 36 && s.size() != 32) {
    return Error(Sprintf("invalid UUID length: %d", static_cast<int64_t>(text.size())));
  }
  std::array<uint8_t, 16> out{};
  size_t pos = 0;
  for (size_t b = 0; b < 16; ++b) {
    // In the 36-character form a hyphen is required exactly at offsets 8, 13, 18 and 23. The
    // 32-character form never reaches this check.
    if (s.size() == 36 && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (s[pos] != '-') return fail();
      ++pos;
    }
    const int hi = HexDigitValue(s[pos]);
    const int lo = HexDigitValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return fail();
    // Two hex digits make one byte: "a7" gives hi 10 and lo 7, so the byte is 0xa7.
    out[b] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

Result<Timestamp> ParseCollectTime(std::string_view text) {
  auto fail = [&](const char* why) {
    return Error(Sprintf("parsing time %q as \"2006-01-02 15:04:05\": %s", std::string(text), std::string(why)));
  };
  size_t i = 0;
  // Exactly `n` digits.
  auto fixed = [&](size_t n, int* out) {
    if (i + n > text.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!IsDigit(text[i + k])) return false;
      v = v * 10 + (text[i + k] - '0');
    }
    *out = v;
    i += n;
    return true;
  };
  auto literal = [&](char c) {
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!fixed(4, &year) || !literal('-') || !fixed(2, &month) || !literal('-') || !fixed(2, &day) || !literal(' ')) {
    return fail("cannot parse the date");
  }
  // One or two digits, as Go's "15".
  if (i >= text.size() || !IsDigit(text[i])) return fail("cannot parse the hour");
  hour = text[i++] - '0';
  if (i < text.size() && IsDigit(text[i])) hour = hour * 10 + (text[i++] - '0');
  if (!literal(':') || !fixed(2, &minute) || !literal(':') || !fixed(2, &second)) return fail("cannot parse the time");
  int64_t nanos = 0;
  // A fraction needs '.' or ',' followed by at least one digit. Digits after the ninth are
  // consumed but dropped.
  if (i + 1 < text.size() && (text[i] == '.' || text[i] == ',') && IsDigit(text[i + 1])) {
    ++i;
    int digits = 0;
    while (i < text.size() && IsDigit(text[i])) {
      if (digits < 9) nanos = nanos * 10 + (text[i] - '0');
      ++digits, ++i;
    }
    // Scales the fraction to nanoseconds: ".5" reads 5, then is multiplied by 10^8 to give
    // 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (i != text.size()) return fail("extra text");
  if (month < 1 || month > 12) return fail("month out of range");
  if (hour > 23 || minute > 59 || second > 59) return fail("time out of range");
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // ok() rejects days past the end of the month, including February 29 outside leap years.
  if (!ymd.ok()) return fail("day out of range");
  // Days are counted from 1970-01-01. For "2006-01-02 15:04:05", days is 13150, so the result is
  // 13150*86400 + 54245 = 1136214245 seconds.
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return Timestamp{static_cast<int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second,
                   static_cast<int32_t>(nanos)};
}

}  // namespace robot::utils
