/*
 * Tests a UUID for all-zero bytes and renders its 16 bytes as lower-case hex in 8-4-4-4-12 groups.
 */
#include "hardware_info/uuid.h"

namespace robot::hardware_info {

bool Uuid::IsNil() const {
  for (uint8_t v : bytes) {
    if (v != 0) return false;
  }
  return true;
}

std::string UuidString(const Uuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < u.bytes.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, which splits the bytes into groups of 4, 2, 2, 2
    // and 6.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u.bytes[i] >> 4]);
    out.push_back(kHex[u.bytes[i] & 15]);
  }
  return out;
}

}  // namespace robot::hardware_info
