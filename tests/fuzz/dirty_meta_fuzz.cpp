// A result's meta file (DirtyMeta YAML) as the collector reads it back before
// archiving the result directory. What decodes must survive the filing side:
// written out and read again, it is the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dirty_meta_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = robot::water_detect::DecodeDirtyMeta(text);
  if (!meta.ok()) return 0;
  (void)robot::water_detect::PicturePath(meta.value());
  robot::fuzz::CheckFiledRoundTrip(meta.value());
  return 0;
}
