/*
 * Encodes a task id into one path element and decodes it back; a raw kCutMark marks an element
 * that was shortened and hashed.
 */
#include "water_detect/task_path.h"

#include "robotlib/base/text.h"
#include "robotlib/base/utf8.h"
#include "s3/sigv4.h"

namespace robot::water_detect {
namespace {

constexpr size_t kMaxElement = 255;  // NAME_MAX
constexpr size_t kCutTo = 200;
constexpr char kCutMark = '~';
constexpr size_t kHashDigits = 16;

bool KeepsInPathElement(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string TaskIdPathElement(std::string_view task_id) {
  // Handled first, since "." is a kept byte and the loop would leave these two unchanged.
  if (task_id == ".") return "%2E";
  if (task_id == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t cut = 0;  // the longest prefix within kCutTo that splits no character and no %XX
  for (size_t i = 0; i < task_id.size();) {
    const auto c = static_cast<unsigned char>(task_id[i]);
    char32_t rune = 0;
    // A zero from DecodeRune sends a byte of 0x80 or above to the %XX branch, because
    // KeepsInPathElement never accepts it.
    const size_t utf8 = c >= 0x80 ? DecodeRune(task_id, i, &rune) : 0;
    if (utf8 > 0) {
      out.append(task_id.substr(i, utf8));
      i += utf8;
    } else if (KeepsInPathElement(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
    }
    // cut moves only after a whole character or %XX while the output is within 200 bytes: output
    // at 198 followed by a %XX reaching 201 leaves cut at 198.
    if (out.size() <= kCutTo) cut = out.size();
  }
  // 100 slashes become 300 bytes of %2F, so cut is 198, and "~" plus 16 hex digits give 215 bytes.
  if (out.size() <= kMaxElement) return out;
  out.resize(cut);
  out.push_back(kCutMark);
  out += s3::Sha256Hex(task_id).substr(0, kHashDigits);
  return out;
}

std::string TaskIdFromPathElement(std::string_view element) {
  // A cut element keeps only a prefix of the id, so decoding it would give another id.
  if (element.find(kCutMark) != std::string_view::npos) return std::string(element);
  std::string raw;
  raw.reserve(element.size());
  for (size_t i = 0; i < element.size(); ++i) {
    if (element[i] == '%' && i + 2 < element.size() && HexDigitValue(element[i + 1]) >= 0 &&
        HexDigitValue(element[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(HexDigitValue(element[i + 1]) * 16 + HexDigitValue(element[i + 2])));
      i += 2;
    } else {
      raw.push_back(element[i]);
    }
  }
  // Only the text after the last "/" is kept: "a%2Fb" decodes to "a/b" and yields "b".
  const size_t slash = raw.rfind('/');
  return slash == std::string::npos ? raw : raw.substr(slash + 1);
}

}  // namespace robot::water_detect
