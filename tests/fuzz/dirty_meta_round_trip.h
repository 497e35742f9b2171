// Whether a DirtyMeta read back from its filed YAML is the record that was
// filed. Floats compare as values: "-0" reads back as 0 (YAML takes it for an
// integer), and any NaN is written ".nan".
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "fuzz_check.h"
#include "water_detect/dirty_meta.h"
#include "water_detect/dirty_meta_reader.h"
#include "water_detect/dirty_meta_yaml.h"

namespace robot::fuzz {

using water_detect::DirtyMeta;

inline bool SameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

inline bool SameZones(const msg::DirtyRecognition& a, const msg::DirtyRecognition& b) {
  if (a.dirty_zones.size() != b.dirty_zones.size()) return false;
  for (size_t i = 0; i < a.dirty_zones.size(); ++i) {
    const auto& pa = a.dirty_zones[i].points;
    const auto& pb = b.dirty_zones[i].points;
    if (pa.size() != pb.size()) return false;
    for (size_t j = 0; j < pa.size(); ++j) {
      if (!SameFloat(pa[j].x, pb[j].x) || !SameFloat(pa[j].y, pb[j].y) || !SameFloat(pa[j].z, pb[j].z)) return false;
    }
  }
  return true;
}

inline bool Same(const DirtyMeta& a, const DirtyMeta& b) {
  if (a.DirtyRecognition.has_value() != b.DirtyRecognition.has_value()) return false;
  if (a.DirtyRecognition) {
    const auto& x = *a.DirtyRecognition;
    const auto& y = *b.DirtyRecognition;
    if (!SameZones(x, y) || x.result_source != y.result_source || x.picture_path != y.picture_path ||
        x.result != y.result || x.time_sec != y.time_sec) {
      return false;
    }
  }
  return a.InternvlDetect == b.InternvlDetect && a.SubTaskId == b.SubTaskId && a.MapId == b.MapId;
}

// Files `meta` as the collector does and reads it back; a failure or another
// record ends the run.
inline void CheckFiledRoundTrip(const DirtyMeta& meta) {
  auto filed = water_detect::EncodeDirtyMeta(meta);
  FUZZ_CHECK(filed.ok());
  auto again = water_detect::DecodeDirtyMeta(filed.value());
  if (!again.ok() || !Same(again.value(), meta)) {
    std::fprintf(stderr, "filed:\n%s--\n%s\n", filed.value().c_str(),
                 again.ok() ? "reads back as another record" : again.error().message().c_str());
  }
  FUZZ_CHECK(again.ok() && Same(again.value(), meta));
}

}  // namespace robot::fuzz
