// A result's meta file (DirtyMeta YAML) as the collector reads it back before
// archiving the result directory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "water_detect/dirty_meta_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = robot::water_detect::DecodeDirtyMeta(text);
  if (meta.ok()) (void)robot::water_detect::PicturePath(meta.value());
  return 0;
}
