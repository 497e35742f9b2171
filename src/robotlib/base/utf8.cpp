/*
 * Decodes one UTF-8 sequence, rejecting overlong forms, surrogates and values above U+10FFFF by
 * returning 0.
 */
#include "robotlib/base/utf8.h"

namespace robot {

// The caller must keep i below s.size(). For example, bytes C3 A9 take the two-byte branch and
// give (0x03 << 6) | 0x29 = 0xE9.
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of `s` is invalid, not read past.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // This rejects the overlong C0 80, which decodes to 0, below min 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

}  // namespace robot
