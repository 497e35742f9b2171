// Small text and I/O helpers that several modules need in exactly one form.
#pragma once

#include <string>
#include <string_view>

namespace robot {

// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c) noexcept;

// `s` with A-Z lowered; every other byte unchanged (no locale).
std::string AsciiLower(std::string_view s);

// The text after the last "/" (the whole text when it holds none). Unlike a
// path library's base name, a trailing "/" gives "".
std::string_view AfterLastSlash(std::string_view path) noexcept;

// Writes all of `data` to `fd`, retrying short writes and EINTR. Returns 0,
// or the errno of the failing write.
int WriteAll(int fd, std::string_view data) noexcept;

}  // namespace robot
