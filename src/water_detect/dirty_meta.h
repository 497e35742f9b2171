// DirtyMeta: the collector's record of one detection result, as filed in a
// result directory (one YAML document per result) and read back when the
// directory is archived.
//
// Exactly one of the two messages is set in every file the collector writes;
// the other is written as null. The YAML keys are "dirtyrecognition",
// "internvldetect", "sub_task_id" and "map_id", in that order.
#pragma once

#include <optional>
#include <string>

#include "msg/messages.h"

namespace robot::water_detect {

struct DirtyMeta {
  std::optional<msg::DirtyRecognition> DirtyRecognition;
  std::optional<msg::InternvlDetect> InternvlDetect;
  std::string SubTaskId;
  std::string MapId;
  bool operator==(const DirtyMeta&) const = default;
};

}  // namespace robot::water_detect
