#pragma once

#include <cstddef>
#include <string_view>

namespace robot {

// Decodes the UTF-8 sequence at s[i] into *rune and returns its length, or
// returns 0 when the bytes there are not valid UTF-8 (Go's RuneError case).
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune);

}  // namespace robot
