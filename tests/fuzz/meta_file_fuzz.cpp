// A meta file's text, as the watcher and start-up read it before an upload.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/meta_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  robot::utils::MetaFileInfo info;
  (void)robot::utils::DecodeMetaFile("fuzz.json", std::string_view(reinterpret_cast<const char*>(data), size), info);
  return 0;
}
