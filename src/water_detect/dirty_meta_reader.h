// Reads a result's meta file (DirtyMeta) back when its directory is archived.
//
// Lenient as the filing side expects: unknown keys are ignored, absent keys
// leave their fields empty, a null message stays absent, an empty or null
// document is an empty DirtyMeta. Anything that does not decode fails with
// the YAML library's texts ("yaml: line N: ..." for a parse error, "yaml:
// unmarshal errors:\n  line N: cannot unmarshal !!str `abc` into int64" for a
// type error). Texts written as `!!binary` (the filing side's form for bytes
// that are not UTF-8) come back as their raw bytes.
//
// Pure function; any thread.
#pragma once

#include <string_view>

#include "robotlib/base/error.h"
#include "water_detect/dirty_meta.h"

namespace robot::water_detect {

Result<DirtyMeta> DecodeDirtyMeta(std::string_view text);

// The picture a meta file names: dirtyrecognition's picture_path when that
// message is present (even when empty), else internvldetect's, else "".
std::string PicturePath(const DirtyMeta& meta);

}  // namespace robot::water_detect
