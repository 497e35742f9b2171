// The run configuration (client.yaml) and the environment configuration
// (domain-name.yaml) as start-up decodes them from the files' text, then
// formats the result as the start-up log line does. The first byte picks the
// file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conf/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  robot::conf::Config config;
  const robot::Error err =
      data[0] % 2 == 0 ? robot::conf::UnmarshalRunConfig(text, config) : robot::conf::UnmarshalEnvsConfig(text, config);
  if (!err) (void)robot::conf::ConfigLogText(config);
  return 0;
}
