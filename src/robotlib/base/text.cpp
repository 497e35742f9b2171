/*
 * Small byte-level helpers: hex digit values, ASCII lowering, the last path element and a write
 * loop.
 */
#include "robotlib/base/text.h"

#include <unistd.h>

#include <cerrno>

namespace robot {

int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A-Z, including every UTF-8 byte above 0x7F, pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view AfterLastSlash(std::string_view path) noexcept {
  const size_t slash = path.rfind('/');
  // A path that ends in a slash gives an empty result; a path with no slash is returned whole.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Retries partial writes and EINTR; returns 0 when everything was written, else the errno of the
// failed write.
int WriteAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace robot
