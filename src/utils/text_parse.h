// Strict parsers for the texts that meta files and the cloud hand us.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "robotlib/base/error.h"

namespace robot::utils {

// UUID text in exactly one of four forms, hexadecimal digits in either case:
// 8-4-4-4-12 (36 characters), the same in braces (38), the same after a
// "urn:uuid:" prefix in any case (45), or 32 digits. The bytes are the digit
// pairs in text order.
Result<std::array<uint8_t, 16>> ParseUuidText(std::string_view text);

struct Timestamp {
  int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC
  int32_t nanos = 0;
};

// A collect time in the layout "2006-01-02 15:04:05", read as UTC: a
// four-digit year, two-digit month, day, minute and second; like Go's time
// parser, a one-digit hour and a fraction after the seconds (".5", ",123")
// are accepted, the fraction going into the nanoseconds. A date that does not
// exist and any trailing text fail.
Result<Timestamp> ParseCollectTime(std::string_view text);

}  // namespace robot::utils
