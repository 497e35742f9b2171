// How a plain YAML 1.1 scalar is typed: the one rule of the reader
// (configuration and meta files) and of the meta-file writer, which quotes
// every text whose plain form would not read back as that text.
//
// The rule is the Go YAML library's, which the meta files' consumers read
// with: the null words ("", "~", "null" in three cases), the bool words (y, n,
// yes, no, on, off, true, false in three cases), ".inf" and ".nan" words,
// "<<", timestamps (2006-1-2, with a time in the library's three layouts),
// and numbers tried only when the text starts like one: Go's
// strconv.ParseInt and ParseUint with base prefixes ("0x", "0o", "0b", a
// leading "0" for octal) after underscores are dropped, then the YAML float
// form [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? within float64's
// range, then "0b" followed by a signed binary number. A text starting with
// "." is a float when Go's ParseFloat takes it (underscores between digits).
//
// Thread-safe; no state.
#pragma once

#include <cstdint>
#include <string_view>

namespace robot::conf::yaml {

struct PlainScalar {
  enum class Kind { kText, kNull, kBool, kInt, kFloat, kTimestamp, kMerge };
  Kind kind = Kind::kText;
  bool bool_value = false;  // kBool
  // kInt: the value, when it fits int64; an integer up to uint64's maximum
  // does not (fits_int64 false) and has only `number`.
  int64_t int_value = 0;
  bool fits_int64 = true;
  double number = 0;  // kInt and kFloat: the value (±inf and NaN for the words)
};

// The type and value of `text` written as a plain scalar.
PlainScalar ResolvePlain(std::string_view text);

// The writer's extra rule: base-60 numbers (^[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?$,
// "1:20"). The Go library reads them as text, but other YAML 1.1 readers as
// numbers, so the writer quotes them too.
bool IsBase60Float(std::string_view text);

}  // namespace robot::conf::yaml
