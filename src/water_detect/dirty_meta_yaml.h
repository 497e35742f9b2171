// The YAML form of a DirtyMeta, as the collector files it: one block-style
// document without "---" or "...", keys in field order, every field written.
//
// Scalars follow the YAML 1.1 round-trip rules of the meta file format:
//   - text that is not valid UTF-8 (overlongs, surrogates and code points
//     above U+10FFFF included) becomes "!!binary" base64, in 70-character
//     lines once it is that long;
//   - text holding a line break is a literal block;
//   - text whose plain form reads back as another type (null and bool words,
//     numbers in any YAML 1.1 form, timestamps, base-60 numbers, "<<") is
//     double-quoted;
//   - anything else is plain, unless libyaml's emitter rules need quotes
//     (leading blanks, indicators, ": ", " #", tabs, ...).
// 32-bit floats are Go's shortest %g ("1e+06", ".inf", ".nan"), integers
// decimal; neither is ever quoted. Long texts fold at column 80.
//
// Thread-safe: each call has its own emitter.
#pragma once

#include <string>
#include <string_view>

#include "robotlib/base/error.h"
#include "water_detect/dirty_meta.h"

namespace robot::water_detect {

// The document, ending in a line feed; an error only when libyaml's emitter
// fails ("yaml: <problem>").
Result<std::string> EncodeDirtyMeta(const DirtyMeta& meta);

// True when `text`, written plain, would read back as something other than
// this text (null, bool, int, float, timestamp, base-60 number, merge key).
bool PlainReadsAsOtherType(std::string_view text);

}  // namespace robot::water_detect
