// Plain CDR (XCDR1) as ROS 2 Humble puts it on the wire: a 4-byte
// encapsulation header, then the body, each primitive aligned to its size
// (int64 to 8) counting from the first byte after the header.
//
// CdrWriter always writes little-endian behind "00 01 00 00" and no trailing
// pad. CdrReader accepts both byte orders ("00 01" little, "00 00" big), ignores
// the options bytes and any trailing pad, and refuses every other
// representation (XCDR2 included).
//
// The reader never reads past the payload and never allocates more than the
// payload could hold: every length and count is checked against the bytes left
// first. Its errors are sticky: after the first failure every read leaves its
// target at zero and error() keeps the first error, so a decoder can read a
// whole message and check once at the end.
//
// Pure functions, no DDS; thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "robotlib/base/error.h"

namespace robot::ros2 {

inline constexpr size_t kCdrHeaderSize = 4;

class CdrReader {
 public:
  // Checks the encapsulation header; error() tells whether it was accepted.
  explicit CdrReader(std::span<const uint8_t> payload);

  void Read(uint8_t& v);
  void Read(int32_t& v);
  void Read(uint32_t& v);
  void Read(int64_t& v);
  void Read(uint64_t& v);
  void Read(float& v);
  // uint32 length including the NUL, the bytes, the NUL; length 0 reads as "".
  // The bytes are kept as they are (no UTF-8 check).
  void Read(std::string& v);
  // A fixed array of octets (no count on the wire).
  void ReadOctets(uint8_t* out, size_t n);
  // A sequence's element count, checked against the bytes left with
  // `min_element_size` (the fewest bytes one element can take, at least 1).
  uint32_t ReadCount(size_t min_element_size);

  const Error& error() const { return error_; }
  bool ok() const { return !error_; }
  // Bytes of the body not read yet.
  size_t remaining() const { return body_.size() - pos_; }

 private:
  bool Take(size_t align, size_t n, const char* what);
  template <typename T>
  void ReadPrimitive(T& v, const char* what);
  void Fail(Error e);

  std::span<const uint8_t> body_;
  size_t pos_ = 0;
  bool swap_ = false;
  Error error_;
};

class CdrWriter {
 public:
  CdrWriter();

  void Write(uint8_t v);
  void Write(int32_t v);
  void Write(uint32_t v);
  void Write(int64_t v);
  void Write(uint64_t v);
  void Write(float v);
  void Write(std::string_view v);
  void Write(const std::string& v) { Write(std::string_view(v)); }
  void Write(const char* v) { Write(std::string_view(v)); }
  void WriteOctets(const uint8_t* data, size_t n);
  // A sequence's element count; fails (error()) above 2^32-1.
  void WriteCount(size_t n);

  // Grows the buffer ahead of a known size.
  void Reserve(size_t body_size) { out_.reserve(kCdrHeaderSize + body_size); }

  // Only a count or a length too large for uint32 can fail.
  const Error& error() const { return error_; }
  // The whole payload, header included.
  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> Take() && { return std::move(out_); }

 private:
  void Align(size_t n);
  template <typename T>
  void WritePrimitive(T v);

  std::vector<uint8_t> out_;
  Error error_;
};

}  // namespace robot::ros2
