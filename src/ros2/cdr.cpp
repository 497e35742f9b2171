/*
 * Encodes and decodes plain CDR payloads. Every reader access goes through Take, which pads to the
 * alignment and checks the bytes left before anything is copied. Fail keeps the first error and
 * moves the position to the end. ReadPrimitive swaps bytes when the payload's order differs from
 * the host's. The writer starts with its header and pads relative to the body start, the same
 * origin the reader uses.
 */
#include "ros2/cdr.h"

#include <bit>
#include <cstring>
#include <limits>

#include "robotlib/base/gofmt.h"

namespace robot::ros2 {

namespace {

constexpr bool kLittleHost = std::endian::native == std::endian::little;

std::string Hex2(uint8_t a, uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Formats two bytes as "hh hh" for the error message; bytes 0x00 0x02 print as "00 02".
  return {kDigits[a >> 4], kDigits[a & 15], ' ', kDigits[b >> 4], kDigits[b & 15]};
}

template <typename T>
T Swapped(T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  // Reverses the bytes; for a 1-byte type the loop runs zero times.
  for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
  std::memcpy(&v, b, sizeof(T));
  return v;
}

}  // namespace

CdrReader::CdrReader(std::span<const uint8_t> payload) {
  if (payload.size() < kCdrHeaderSize) {
    Fail(Errorf("cdr: payload of %d bytes is shorter than its 4-byte header", payload.size()));
    return;
  }
  // Byte 0 must be 0, and byte 1 selects the byte order; the option bytes 2 and 3 are not looked
  // at.
  if (payload[0] != 0 || (payload[1] != 0 && payload[1] != 1)) {
    Fail(Errorf("cdr: unsupported representation %s (want plain CDR 00 00 or 00 01)", Hex2(payload[0], payload[1])));
    return;
  }
  const bool little = payload[1] == 1;
  swap_ = little != kLittleHost;
  body_ = payload.subspan(kCdrHeaderSize);
}

void CdrReader::Fail(Error e) {
  if (!error_) error_ = std::move(e);
  // Moving pos_ to the end makes remaining() report 0 after any failure.
  pos_ = body_.size();
}

bool CdrReader::Take(size_t align, size_t n, const char* what) {
  if (error_) return false;
  // Padding counts from the body start: at pos_ 5 with align 4 the pad is 3 and the value starts
  // at 8; at pos_ 8 the outer modulo makes the pad 0.
  size_t pad = (align - pos_ % align) % align;
  // Written as two comparisons so that pad + n cannot overflow for a huge n.
  if (pad > remaining() || n > remaining() - pad) {
    Fail(Errorf("cdr: %s at body offset %d needs %d bytes, %d left", what, pos_ + pad, n,
                remaining() > pad ? remaining() - pad : 0));
    return false;
  }
  pos_ += pad;
  return true;
}

template <typename T>
void CdrReader::ReadPrimitive(T& v, const char* what) {
  // Zeroed first, so a failed read leaves 0 instead of the caller's old value.
  v = T{};
  if (!Take(sizeof(T), sizeof(T), what)) return;
  std::memcpy(&v, body_.data() + pos_, sizeof(T));
  pos_ += sizeof(T);
  if (swap_) v = Swapped(v);
}

void CdrReader::Read(uint8_t& v) { ReadPrimitive(v, "uint8"); }
void CdrReader::Read(int32_t& v) { ReadPrimitive(v, "int32"); }
void CdrReader::Read(uint32_t& v) { ReadPrimitive(v, "uint32"); }
void CdrReader::Read(int64_t& v) { ReadPrimitive(v, "int64"); }
void CdrReader::Read(uint64_t& v) { ReadPrimitive(v, "uint64"); }
void CdrReader::Read(float& v) { ReadPrimitive(v, "float32"); }

void CdrReader::Read(std::string& v) {
  v.clear();
  uint32_t len = 0;
  ReadPrimitive(len, "string length");
  // A length of 0 is accepted as an empty string with no NUL byte.
  if (error_ || len == 0) return;
  size_t at = pos_;
  if (!Take(1, len, "string")) return;
  // len counts the NUL: a len of 4 at offset 8 needs byte 11 to be zero and yields 3 characters.
  if (body_[at + len - 1] != 0) {
    Fail(Errorf("cdr: string at body offset %d is not NUL-terminated", at));
    return;
  }
  v.assign(reinterpret_cast<const char*>(body_.data() + at), len - 1);
  pos_ += len;
}

void CdrReader::ReadOctets(uint8_t* out, size_t n) {
  if (!Take(1, n, "octet array")) {
    std::memset(out, 0, n);
    return;
  }
  std::memcpy(out, body_.data() + pos_, n);
  pos_ += n;
}

uint32_t CdrReader::ReadCount(size_t min_element_size) {
  uint32_t n = 0;
  ReadPrimitive(n, "sequence count");
  if (error_) return 0;
  if (min_element_size == 0) min_element_size = 1;
  // Multiplied in 64 bits so a count near 2^32 cannot wrap. With 10 bytes left and a minimum size
  // of 4, a count of 3 needs 12 bytes and fails. pos_ - 4 is where the count itself began.
  if (static_cast<uint64_t>(n) * min_element_size > remaining()) {
    Fail(Errorf("cdr: sequence of %d elements at body offset %d cannot fit in the %d bytes left", n, pos_ - 4,
                remaining()));
    return 0;
  }
  return n;
}

// Header 00 01 marks little-endian plain CDR, followed by two zero option bytes.
CdrWriter::CdrWriter() : out_{0x00, 0x01, 0x00, 0x00} {}

void CdrWriter::Align(size_t n) {
  size_t pos = out_.size() - kCdrHeaderSize;
  // Uses the same origin as the reader: with 5 body bytes written, Align(8) adds 3 zeros.
  out_.resize(out_.size() + (n - pos % n) % n, 0);
}

template <typename T>
void CdrWriter::WritePrimitive(T v) {
  Align(sizeof(T));
  // Output is always little-endian, so only a big-endian host swaps.
  if (!kLittleHost) v = Swapped(v);
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out_.insert(out_.end(), p, p + sizeof(T));
}

void CdrWriter::Write(uint8_t v) { WritePrimitive(v); }
void CdrWriter::Write(int32_t v) { WritePrimitive(v); }
void CdrWriter::Write(uint32_t v) { WritePrimitive(v); }
void CdrWriter::Write(int64_t v) { WritePrimitive(v); }
void CdrWriter::Write(uint64_t v) { WritePrimitive(v); }
void CdrWriter::Write(float v) { WritePrimitive(v); }

void CdrWriter::Write(std::string_view v) {
  // The wire length is the size plus 1 for the NUL, so a size of 2^32-1 cannot be encoded. Such a
  // string writes nothing and records only the first error.
  if (v.size() >= std::numeric_limits<uint32_t>::max()) {
    if (!error_) error_ = Errorf("cdr: string of %d bytes is too long", v.size());
    return;
  }
  WritePrimitive(static_cast<uint32_t>(v.size() + 1));
  out_.insert(out_.end(), v.begin(), v.end());
  out_.push_back(0);
}

// No alignment and no count: the octets go directly after whatever has already been written.
void CdrWriter::WriteOctets(const uint8_t* data, size_t n) { out_.insert(out_.end(), data, data + n); }

void CdrWriter::WriteCount(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    if (!error_) error_ = Errorf("cdr: sequence of %d elements is too long", n);
    return;
  }
  WritePrimitive(static_cast<uint32_t>(n));
}

}  // namespace robot::ros2
