#include "water_detect/dirty_meta_yaml.h"

#include <yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "robotlib/base/utf8.h"

namespace robot::water_detect {

namespace {

constexpr const char* kBinaryTag = "tag:yaml.org,2002:binary";
// Go's base64 line length for "!!binary" texts.
constexpr size_t kBase64LineLength = 70;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t rune;
    const size_t n = DecodeRune(s, i, &rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// ---- Go's strconv rules, as far as the YAML resolver uses them ----

// strconv's underscoreOK: "_" only between digits, or between a base prefix
// and a digit.
bool UnderscoreOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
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
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, base, 64) succeeds (base 0 picks the base from the
// prefix; the callers have removed underscores).
bool GoParsesUint(std::string_view s, int base, uint64_t* out) {
  if (s.empty()) return false;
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
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// strconv.ParseInt(s, base, 64) succeeds.
bool GoParsesInt(std::string_view s, int base) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t v;
  if (!GoParsesUint(s, base, &v)) return false;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  return neg ? v <= kCutoff : v < kCutoff;
}

// strconv.ParseFloat(s, 64) on a decimal text succeeds (no overflow).
bool GoParsesDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') continue;
    if (c == '.') {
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

// ---- Go's time.Parse for the YAML library's four timestamp layouts ----

// time's getnum: one or two digits (exactly two when fixed).
bool GetNum(std::string_view& v, bool fixed, int* out) {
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
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v[1])) {
    v.remove_prefix(1);
    for (int i = 0; i < 9 && !v.empty() && IsDigit(v[0]); ++i) v.remove_prefix(1);
  }
  return true;
}

// "Z07:00": "Z", or a sign and two two-digit fields around ":".
bool ParseZone(std::string_view& v) {
  if (Skip(v, 'Z')) return true;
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
  return v.empty() && day >= 1 && day <= DaysIn(month, year);
}

bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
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

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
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

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$, and no overflow.
bool IsYamlStyleFloat(const std::string& plain) {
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

bool IsResolvedWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",     "Y",     "yes",   "Yes",   "YES",   "true",  "True",  "TRUE",
                                                "on",    "On",    "ON",    "n",     "N",     "no",    "No",    "NO",
                                                "false", "False", "FALSE", "off",   "Off",   "OFF",   "",      "~",
                                                "null",  "Null",  "NULL",  ".nan",  ".NaN",  ".NAN",  ".inf",  ".Inf",
                                                ".INF",  "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", "<<"};
  for (std::string_view w : kWords) {
    if (w == s) return true;
  }
  return false;
}

// ---- the emitter ----

struct EmitterDeleter {
  void operator()(yaml_emitter_t* e) const {
    yaml_emitter_delete(e);
    delete e;
  }
};

int AppendOutput(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

std::string Base64Lines(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 2]));
    enc.push_back(kAlphabet[(v >> 18) & 63]);
    enc.push_back(kAlphabet[(v >> 12) & 63]);
    enc.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    enc.push_back(i + 2 < in.size() ? kAlphabet[v & 63] : '=');
  }
  if (enc.size() < kBase64LineLength) return enc;
  std::string out;
  for (size_t i = 0; i < enc.size(); i += kBase64LineLength) {
    out += enc.substr(i, kBase64LineLength);
    out.push_back('\n');
  }
  return out;
}

class Writer {
 public:
  Writer() : emitter_(new yaml_emitter_t) {
    ok_ = yaml_emitter_initialize(emitter_.get()) != 0;
    if (!ok_) return;
    yaml_emitter_set_output(emitter_.get(), AppendOutput, &out_);
    yaml_emitter_set_unicode(emitter_.get(), 1);
    yaml_emitter_set_width(emitter_.get(), 80);
    yaml_emitter_set_indent(emitter_.get(), 2);
  }

  void StreamStart() {
    Emit([](yaml_event_t* e) { return yaml_stream_start_event_initialize(e, YAML_UTF8_ENCODING); });
    Emit([](yaml_event_t* e) { return yaml_document_start_event_initialize(e, nullptr, nullptr, nullptr, 1); });
  }
  void StreamEnd() {
    Emit([](yaml_event_t* e) { return yaml_document_end_event_initialize(e, 1); });
    // Without this libyaml ends a document whose last scalar is a "|+"
    // block with "...".
    if (ok_) emitter_->open_ended = 0;
    Emit([](yaml_event_t* e) { return yaml_stream_end_event_initialize(e); });
  }
  void MappingStart() {
    Emit([](yaml_event_t* e) {
      return yaml_mapping_start_event_initialize(e, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    });
  }
  void MappingEnd() {
    Emit([](yaml_event_t* e) { return yaml_mapping_end_event_initialize(e); });
  }
  void SequenceStart() {
    Emit([](yaml_event_t* e) {
      return yaml_sequence_start_event_initialize(e, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
    });
  }
  void SequenceEnd() {
    Emit([](yaml_event_t* e) { return yaml_sequence_end_event_initialize(e); });
  }

  // A number or null: always plain.
  void Plain(std::string_view text) { Scalar(text, nullptr, YAML_PLAIN_SCALAR_STYLE); }

  void Text(std::string_view text) {
    if (!ValidUtf8(text)) {
      const std::string b64 = Base64Lines(text);
      Scalar(b64, kBinaryTag,
             b64.find('\n') != std::string::npos ? YAML_LITERAL_SCALAR_STYLE : YAML_PLAIN_SCALAR_STYLE);
    } else if (text.find('\n') != std::string_view::npos) {
      Scalar(text, nullptr, YAML_LITERAL_SCALAR_STYLE);
    } else if (PlainReadsAsOtherType(text)) {
      Scalar(text, nullptr, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
    } else {
      Scalar(text, nullptr, YAML_PLAIN_SCALAR_STYLE);
    }
  }

  void Float(float f) {
    if (std::isnan(f)) return Plain(".nan");
    if (std::isinf(f)) return Plain(f > 0 ? ".inf" : "-.inf");
    std::array<char, 32> buf;
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::general);
    Plain(std::string_view(buf.data(), static_cast<size_t>(end - buf.data())));
  }

  void Int(int64_t v) { Plain(std::to_string(v)); }

  Result<std::string> Finish() {
    if (!ok_) {
      return Error(std::string("yaml: ") + (emitter_->problem ? emitter_->problem : "cannot emit the document"));
    }
    return std::move(out_);
  }

 private:
  void Scalar(std::string_view text, const char* tag, yaml_scalar_style_t style) {
    const bool implicit = tag == nullptr;
    Emit([&](yaml_event_t* e) {
      return yaml_scalar_event_initialize(e, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(tag)),
                                          reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                          static_cast<int>(text.size()), implicit, implicit, style);
    });
  }

  // Events are handed over to the emitter, which frees them, even on failure.
  template <typename Init>
  void Emit(Init init) {
    if (!ok_) return;
    yaml_event_t event;
    if (!init(&event)) {
      ok_ = false;
      return;
    }
    ok_ = yaml_emitter_emit(emitter_.get(), &event) != 0;
  }

  std::unique_ptr<yaml_emitter_t, EmitterDeleter> emitter_;
  std::string out_;
  bool ok_ = false;
};

void WriteDirtyRecognition(Writer& w, const msg::DirtyRecognition& m) {
  w.MappingStart();
  w.Text("dirty_zones");
  w.SequenceStart();
  for (const auto& polygon : m.dirty_zones) {
    w.MappingStart();
    w.Text("points");
    w.SequenceStart();
    for (const auto& p : polygon.points) {
      w.MappingStart();
      w.Text("x");
      w.Float(p.x);
      w.Text("y");
      w.Float(p.y);
      w.Text("z");
      w.Float(p.z);
      w.MappingEnd();
    }
    w.SequenceEnd();
    w.MappingEnd();
  }
  w.SequenceEnd();
  w.Text("result_source");
  w.Text(m.result_source);
  w.Text("picture_path");
  w.Text(m.picture_path);
  w.Text("result");
  w.Text(m.result);
  w.Text("time_sec");
  w.Int(m.time_sec);
  w.MappingEnd();
}

void WriteInternvlDetect(Writer& w, const msg::InternvlDetect& m) {
  w.MappingStart();
  w.Text("picture_path");
  w.Text(m.picture_path);
  w.Text("result");
  w.Text(m.result);
  w.Text("time_sec");
  w.Int(m.time_sec);
  w.MappingEnd();
}

}  // namespace

bool PlainReadsAsOtherType(std::string_view s) {
  if (IsResolvedWord(s)) return true;
  if (IsBase60Float(s)) return true;
  const char c = s[0];  // not empty: "" is a resolved word
  if (c == '.') return GoParsesDecimalFloat(s);
  if (!IsDigit(c) && c != '+' && c != '-') return false;
  if (IsTimestamp(s)) return true;
  std::string plain(s);
  std::erase(plain, '_');
  uint64_t unused;
  if (GoParsesInt(plain, 0) || GoParsesUint(plain, 0, &unused) || IsYamlStyleFloat(plain)) return true;
  // The YAML library's own "0b" rule lets a sign follow the prefix.
  return plain.starts_with("0b") && GoParsesInt(std::string_view(plain).substr(2), 2);
}

Result<std::string> EncodeDirtyMeta(const DirtyMeta& meta) {
  Writer w;
  w.StreamStart();
  w.MappingStart();
  w.Text("dirtyrecognition");
  if (meta.DirtyRecognition) {
    WriteDirtyRecognition(w, *meta.DirtyRecognition);
  } else {
    w.Plain("null");
  }
  w.Text("internvldetect");
  if (meta.InternvlDetect) {
    WriteInternvlDetect(w, *meta.InternvlDetect);
  } else {
    w.Plain("null");
  }
  w.Text("sub_task_id");
  w.Text(meta.SubTaskId);
  w.Text("map_id");
  w.Text(meta.MapId);
  w.MappingEnd();
  w.StreamEnd();
  return w.Finish();
}

}  // namespace robot::water_detect
