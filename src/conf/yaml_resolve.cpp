/*
 * Resolves a plain, unquoted YAML scalar to null, bool, int, float, timestamp, merge key or text,
 * following Go's strconv and time rules as the YAML library's resolver applies them. ResolvePlain
 * checks the word table first, then dotted floats, timestamps, int64, larger unsigned integers,
 * YAML-style floats and finally a signed "0b" form, and the first match wins. The helpers only
 * read their input and keep no state between calls.
 */
#include "conf/yaml_resolve.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace robot::conf::yaml {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Go's strconv rules, as far as the YAML library's resolver uses them.

// strconv's underscoreOK: "_" only between digits, or between a base prefix
// and a digit.
bool UnderscoreOk(std::string_view s) {
  // `saw` holds the class of the last character: '^' at the start, '0' after a digit or base
  // prefix, '_' after an underscore, '!' after anything else. So "_1" fails at once and "1__2"
  // fails at the second underscore, while "0x_1f" passes because the prefix counts as a digit.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // Letters a to f count as digits only after "0x", so "0b_1e" is judged with 'e' as a non-digit.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore followed by a non-digit fails, for example "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails, for example "12_".
  return saw != '_';
}

// strconv.ParseUint(s, base, 64) succeeds (base 0 picks the base from the
// prefix; the callers have removed underscores).
bool GoParsesUint(std::string_view s, int base, uint64_t* out) {
  if (s.empty()) return false;
  // The base comes from the prefix: "0x1F" is base 16, "0o17" and "017" are base 8, "0b101" is
  // base 2. A prefix needs at least one digit after it, so "0x" is read as octal "x" and fails. A
  // lone "0" becomes base 8 with nothing left and gives 0.
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2, s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8, s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16, s.remove_prefix(2);
      } else {
        base = 8, s.remove_prefix(1);
      }
    }
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Checks before multiplying, so v*base+d never wraps. In base 10 with v = 1844674407370955161,
    // a last digit of 5 gives UINT64_MAX, while 6 fails because (UINT64_MAX-6)/10 is
    // 1844674407370955160.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// strconv.ParseInt(s, base, 64) succeeds.
bool GoParsesInt(std::string_view s, int base, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t v;
  if (!GoParsesUint(s, base, &v)) return false;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  // A negative magnitude may reach 2^63, which is int64's minimum. A positive value must stay
  // below 2^63. The unsigned 0 - v then wraps to the right two's-complement bits.
  if (neg ? v > kCutoff : v >= kCutoff) return false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// strconv.ParseFloat(s, 64) on a decimal text succeeds (no overflow).
bool GoParsesDecimalFloat(std::string_view s) {
  // Scans sign, mantissa and exponent, skipping underscores, and requires the whole text to be
  // consumed. ResolvePlain calls it only for text starting with '.': ".5" passes, "." fails for
  // lack of digits, ".5e400" fails because strtod overflows to infinity.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') continue;
    if (c == '.') {
      // A second dot ends the mantissa, so the later `i != s.size()` check rejects ".1.2".
      if (saw_dot) break;
      saw_dot = true;
      continue;
    }
    if (!IsDigit(c)) break;
    saw_digits = true;
  }
  if (!saw_digits) return false;
  if (i < s.size() && Lower(s[i]) == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  if (i != s.size() || !UnderscoreOk(s)) return false;
  std::string digits(s);
  std::erase(digits, '_');
  return !std::isinf(std::strtod(digits.c_str(), nullptr));
}

// Go's time.Parse for the YAML library's four timestamp layouts.

// time's getnum: one or two digits (exactly two when fixed).
bool GetNum(std::string_view& v, bool fixed, int* out) {
  // Without `fixed`, "7:" yields 7 and leaves ":". With `fixed`, exactly two digits are needed.
  if (v.empty() || !IsDigit(v[0])) return false;
  if (v.size() < 2 || !IsDigit(v[1])) {
    if (fixed) return false;
    *out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  *out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

bool Skip(std::string_view& v, char c) {
  if (v.empty() || v[0] != c) return false;
  v.remove_prefix(1);
  return true;
}

// A layout's single blank matches one or more blanks.
bool SkipBlanks(std::string_view& v) {
  if (!v.empty() && v[0] != ' ') return false;
  while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
  return true;
}

int DaysIn(int month, int year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap years: 2024 and 2000 have 29 days in February, 1900 has 28.
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[static_cast<size_t>(month - 1)];
}

// "2006-1-2": the four-digit year, month and day; `v` keeps the rest.
bool ParseDate(std::string_view& v, int* year, int* month, int* day) {
  if (v.size() < 4) return false;
  *year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (!IsDigit(v[i])) return false;
    *year = *year * 10 + (v[i] - '0');
  }
  v.remove_prefix(4);
  // Only the month is range-checked here. The day is checked in TryLayout once the layout has
  // matched, because its bound depends on month and year.
  return Skip(v, '-') && GetNum(v, false, month) && *month >= 1 && *month <= 12 && Skip(v, '-') &&
         GetNum(v, false, day);
}

// "15:4:5" with an optional fraction of up to nine digits (Go takes "," as
// well as "."); further digits are left over, so the layout fails.
bool ParseClock(std::string_view& v) {
  int hour, min, sec;
  if (!GetNum(v, false, &hour) || hour >= 24 || !Skip(v, ':') || !GetNum(v, false, &min) || min >= 60 ||
      !Skip(v, ':') || !GetNum(v, false, &sec) || sec >= 60) {
    return false;
  }
  // A fraction counts only when a digit follows the separator, so "12:00:00." leaves "." over and
  // the layout fails. The same happens to a tenth fraction digit.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v[1])) {
    v.remove_prefix(1);
    for (int i = 0; i < 9 && !v.empty() && IsDigit(v[0]); ++i) v.remove_prefix(1);
  }
  return true;
}

// "Z07:00": "Z", or a sign and two two-digit fields around ":".
bool ParseZone(std::string_view& v) {
  if (Skip(v, 'Z')) return true;
  // Expects exactly "+hh:mm" or "-hh:mm", six characters with the colon at index 3, for example
  // "+08:00".
  if (v.size() < 6 || v[3] != ':' || (v[0] != '+' && v[0] != '-')) return false;
  std::string_view hour = v.substr(1, 2), min = v.substr(4, 2);
  int unused;
  if (!GetNum(hour, true, &unused) || !GetNum(min, true, &unused)) return false;
  v.remove_prefix(6);
  return true;
}

bool TryLayout(std::string_view v, int layout) {
  int year, month, day;
  if (!ParseDate(v, &year, &month, &day)) return false;
  switch (layout) {
    case 0:  // "2006-1-2T15:4:5.999999999Z07:00"
    case 1:  // the same with "t"
      if (!Skip(v, layout == 0 ? 'T' : 't') || !ParseClock(v) || !ParseZone(v)) return false;
      break;
    case 2:  // "2006-1-2 15:4:5.999999999"
      if (!SkipBlanks(v) || !ParseClock(v)) return false;
      break;
    default:  // "2006-1-2"
      break;
  }
  // The whole text must be consumed and the day must exist: "2023-02-29" is not a timestamp,
  // "2024-02-29" is.
  return v.empty() && day >= 1 && day <= DaysIn(month, year);
}

bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // Quick filter: exactly four leading digits followed by '-'. The four layouts are then tried in
  // order.
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  for (int layout = 0; layout < 4; ++layout) {
    if (TryLayout(s, layout)) return true;
  }
  return false;
}

size_t SkipDigits(std::string_view s, size_t i, bool underscores = false) {
  while (i < s.size() && (IsDigit(s[i]) || (underscores && s[i] == '_'))) ++i;
  return i;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$, and no overflow.
bool IsYamlStyleFloat(const std::string& plain) {
  // Runs on text whose underscores are already removed. "1." and ".5e3" pass. "1e" fails for lack
  // of exponent digits, and "1e400" fails as infinite.
  std::string_view s = plain;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    const size_t end = SkipDigits(s, i + 1);
    if (end == i + 1) return false;
    i = end;
  } else {
    const size_t end = SkipDigits(s, i);
    if (end == i) return false;
    i = end;
    if (i < s.size() && s[i] == '.') i = SkipDigits(s, i + 1);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t end = SkipDigits(s, i);
    if (end == i) return false;
    i = end;
  }
  return i == s.size() && !std::isinf(std::strtod(plain.c_str(), nullptr));
}

PlainScalar Typed(PlainScalar::Kind kind) {
  PlainScalar s;
  s.kind = kind;
  return s;
}

PlainScalar Float(double value) {
  PlainScalar s = Typed(PlainScalar::Kind::kFloat);
  s.number = value;
  return s;
}

PlainScalar Int(int64_t value) {
  PlainScalar s = Typed(PlainScalar::Kind::kInt);
  s.int_value = value;
  s.number = static_cast<double>(value);
  return s;
}

// The library's table of words, looked up before anything else.
bool ResolveWord(std::string_view s, PlainScalar* out) {
  // Only these exact spellings match. A form like "tRUE" is not listed and falls through, ending
  // as text.
  static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  static constexpr std::string_view kInfinite[] = {".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf",
                                                   "+.INF", "-.inf", "-.Inf", "-.INF"};
  static constexpr std::string_view kNan[] = {".nan", ".NaN", ".NAN"};
  auto listed = [s](const auto& words) {
    for (std::string_view w : words) {
      if (w == s) return true;
    }
    return false;
  };
  if (listed(kNull)) {
    *out = Typed(PlainScalar::Kind::kNull);
  } else if (listed(kTrue) || listed(kFalse)) {
    *out = Typed(PlainScalar::Kind::kBool);
    out->bool_value = listed(kTrue);
  } else if (listed(kInfinite)) {
    *out = Float(s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  } else if (listed(kNan)) {
    *out = Float(std::numeric_limits<double>::quiet_NaN());
  } else if (s == "<<") {
    *out = Typed(PlainScalar::Kind::kMerge);
  } else {
    return false;
  }
  return true;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string plain(s);
  std::erase(plain, '_');
  return plain;
}

}  // namespace

PlainScalar ResolvePlain(std::string_view s) {
  PlainScalar word;
  if (ResolveWord(s, &word)) return word;
  const char c = s[0];  // not empty: "" is a null word
  if (c == '.') {
    if (GoParsesDecimalFloat(s)) return Float(std::strtod(WithoutUnderscores(s).c_str(), nullptr));
    return PlainScalar{};
  }
  // Anything not starting with a digit or sign is text, for example "abc" or "#1".
  if (!IsDigit(c) && c != '+' && c != '-') return PlainScalar{};
  // Timestamps are recognized before numbers, so "2024-01-02" is a timestamp and never reaches the
  // integer parsers.
  if (IsTimestamp(s)) return Typed(PlainScalar::Kind::kTimestamp);
  const std::string plain = WithoutUnderscores(s);
  int64_t i;
  // Base prefixes and signs apply here: "0x10" gives 16, "-0b11" gives -3, "+12_000" gives 12000.
  if (GoParsesInt(plain, 0, &i)) return Int(i);
  uint64_t u;
  // Non-negative integers above int64, up to 18446744073709551615, stay kInt with fits_int64 false
  // and only an approximate double. A negative one such as "-9223372036854775809" fails both
  // parsers and ends as a float.
  if (GoParsesUint(plain, 0, &u)) {
    PlainScalar big = Typed(PlainScalar::Kind::kInt);
    big.fits_int64 = false;
    big.number = static_cast<double>(u);
    return big;
  }
  // For example "1.5e3" gives 1500. Text like "1e400" overflows and stays text.
  if (IsYamlStyleFloat(plain)) return Float(std::strtod(plain.c_str(), nullptr));
  // The library's own "0b" rule lets a sign follow the prefix.
  if (plain.starts_with("0b") && GoParsesInt(std::string_view(plain).substr(2), 2, &i)) return Int(i);
  return PlainScalar{};
}

// Matches a sexagesimal number such as "190:20:30.15". The first group may hold any digits and
// underscores. Each later group holds one or two digits, and a two-digit group must start with at
// most '5', so "1:60" fails. At least one colon group is required.
bool IsBase60Float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  i = SkipDigits(s, i + 1, true);
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    const size_t end = SkipDigits(s, i + 1);
    const size_t n = end - (i + 1);
    if (n == 0 || n > 2 || (n == 2 && s[i + 1] > '5')) return false;
    i = end;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') i = SkipDigits(s, i + 1, true);
  return i == s.size();
}

}  // namespace robot::conf::yaml
