/*
 * Builds the registration's JSON text by hand. EncodeFieldsInfo writes the three members in a
 * fixed order and passes each value through AppendJsonString. AppendJsonString escapes ASCII byte
 * by byte and decodes anything above ASCII rune by rune.
 */
#include "utils/fields_info.h"

#include "robotlib/base/utf8.h"

namespace robot::utils {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // ASCII bytes are escaped here without decoding; every byte from 0x80 up goes to the rune
    // decoder below.
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t rune;
    const size_t n = DecodeRune(s, i, &rune);
    // A zero length means no valid sequence starts here. Only this one byte is replaced, so
    // decoding resumes at the very next byte.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

std::string EncodeFieldsInfo(const FieldsInfo& f) {
  std::string out = "{\"hostname\":";
  AppendJsonString(out, f.Hostname);
  out += ",\"s3_server_key\":";
  AppendJsonString(out, f.S3ServerKey);
  out += ",\"map_id\":";
  AppendJsonString(out, f.MapId);
  out.push_back('}');
  return out;
}

}  // namespace robot::utils
