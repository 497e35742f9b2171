// The robot's 16-byte UUID and its text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace robot::hardware_info {

// 16 bytes in the order of the canonical text form. No version or variant bits
// are tested or set. A default-constructed Uuid is the nil UUID (all zero).
struct Uuid {
  Uuid() = default;
  Uuid(const std::array<uint8_t, 16>& b) : bytes(b) {}  // NOLINT: implicit, e.g. from a parsed text

  bool IsNil() const;
  // The 16 bytes as a string, as a `utils.UUID` message holds them.
  std::string Bytes() const { return std::string(bytes.begin(), bytes.end()); }
  friend bool operator==(const Uuid&, const Uuid&) = default;

  std::array<uint8_t, 16> bytes{};
};

// The 36-character lower-case form 8-4-4-4-12, e.g.
// "00112233-4445-5667-8899-aabbccddeeff".
std::string UuidString(const Uuid& u);

// %v prints the 36-character form.
inline void GoFormat(std::string& out, const Uuid& u) { out += UuidString(u); }

}  // namespace robot::hardware_info
