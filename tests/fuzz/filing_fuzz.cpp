// A detection result from DDS as the collector files it: the CDR sample
// decoded, put in a DirtyMeta with the task's ids, written as YAML and read
// back when the directory is archived; the record read back must be the one
// received. Byte 0 picks the message (DirtyRecognition, InternvlDetect); the
// rest is the payload. The message's texts stand in for the task's ids, as
// those come from DDS too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dirty_meta_round_trip.h"
#include "msg/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> payload(data + 1, size - 1);
  robot::water_detect::DirtyMeta meta;
  if (data[0] % 2 == 0) {
    robot::msg::DirtyRecognition m;
    if (robot::msg::Decode(payload, m)) return 0;
    meta.SubTaskId = m.result_source;
    meta.MapId = m.result;
    meta.DirtyRecognition = std::move(m);
  } else {
    robot::msg::InternvlDetect m;
    if (robot::msg::Decode(payload, m)) return 0;
    meta.SubTaskId = m.result;
    meta.MapId = m.picture_path;
    meta.InternvlDetect = std::move(m);
  }
  robot::fuzz::CheckFiledRoundTrip(meta);
  return 0;
}
