/*
 * Encodes and decodes the three detection messages as CDR, field by field in declaration order,
 * with the ros2 CDR reader and writer. It then pairs each decoder and encoder with its ROS type
 * name as the type support the ROS 2 layer uses. Decoders return the reader's error after the last
 * field. Encoders return either the writer's error or its buffer.
 */
#include "msg/codec.h"

#include "ros2/cdr.h"

namespace robot::msg {

namespace {

using ros2::CdrReader;
using ros2::CdrWriter;

// The fewest bytes one element takes on the wire: bounds a count before
// anything is allocated for it.
constexpr size_t kMinPolygonSize = 4;   // its point count
constexpr size_t kMinPoint32Size = 12;  // three float32

void Read(CdrReader& r, geometry_msgs::Polygon& polygon) {
  // Each point needs at least 12 bytes, so the count is checked against the rest of the payload
  // before resize allocates for it.
  uint32_t n = r.ReadCount(kMinPoint32Size);
  polygon.points.resize(n);
  for (auto& p : polygon.points) {
    r.Read(p.x);
    r.Read(p.y);
    r.Read(p.z);
  }
}

void Read(CdrReader& r, std_msgs::Header& header) {
  r.Read(header.stamp.sec);
  r.Read(header.stamp.nanosec);
  r.Read(header.frame_id);
}

// Take is reached only when no write failed, so a failed encode never yields a partial buffer.
Result<std::vector<uint8_t>> Finish(CdrWriter& w) {
  if (w.error()) return w.error();
  return std::move(w).Take();
}

}  // namespace

Error Decode(std::span<const uint8_t> payload, DirtyRecognition& out) {
  CdrReader r(payload);
  uint32_t n = r.ReadCount(kMinPolygonSize);
  out.dirty_zones.clear();
  out.dirty_zones.reserve(n);
  // The r.ok() test stops adding zones once a read has failed, so a payload that runs short leaves
  // at most one partly filled polygon.
  for (uint32_t i = 0; i < n && r.ok(); ++i) Read(r, out.dirty_zones.emplace_back());
  r.Read(out.result_source);
  r.Read(out.picture_path);
  r.Read(out.result);
  r.Read(out.time_sec);
  return r.error();
}

Error Decode(std::span<const uint8_t> payload, InternvlDetect& out) {
  CdrReader r(payload);
  r.Read(out.picture_path);
  r.Read(out.result);
  r.Read(out.time_sec);
  return r.error();
}

Error Decode(std::span<const uint8_t> payload, TaskAndMapId& out) {
  CdrReader r(payload);
  Read(r, out.header);
  r.Read(out.task_id);
  r.Read(out.map_id);
  r.Read(out.sub_task_id);
  return r.error();
}

Result<std::vector<uint8_t>> Encode(const DirtyRecognition& msg) {
  CdrWriter w;
  // Writes the zone count, then for each polygon its point count and x, y, z floats, in the same
  // order Decode reads them.
  w.WriteCount(msg.dirty_zones.size());
  for (const auto& polygon : msg.dirty_zones) {
    w.WriteCount(polygon.points.size());
    for (const auto& p : polygon.points) {
      w.Write(p.x);
      w.Write(p.y);
      w.Write(p.z);
    }
  }
  w.Write(msg.result_source);
  w.Write(msg.picture_path);
  w.Write(msg.result);
  w.Write(msg.time_sec);
  return Finish(w);
}

Result<std::vector<uint8_t>> Encode(const InternvlDetect& msg) {
  CdrWriter w;
  w.Write(msg.picture_path);
  w.Write(msg.result);
  w.Write(msg.time_sec);
  return Finish(w);
}

Result<std::vector<uint8_t>> Encode(const TaskAndMapId& msg) {
  CdrWriter w;
  // The header is written inline in the order Read(CdrReader&, Header&) reads it: sec, nanosec,
  // then frame_id.
  w.Write(msg.header.stamp.sec);
  w.Write(msg.header.stamp.nanosec);
  w.Write(msg.header.frame_id);
  w.Write(msg.task_id);
  w.Write(msg.map_id);
  w.Write(msg.sub_task_id);
  return Finish(w);
}

namespace {

// Each instantiation is a single non-overloaded function, so its address names exactly one decoder
// or encoder for the type support.
template <typename T>
Error DecodeAs(std::span<const uint8_t> payload, T& out) {
  return Decode(payload, out);
}
template <typename T>
Result<std::vector<uint8_t>> EncodeAs(const T& msg) {
  return Encode(msg);
}

}  // namespace

const ros2::MessageTypeSupport<DirtyRecognition> kDirtyRecognitionTypeSupport{
    kDirtyRecognitionType, &DecodeAs<DirtyRecognition>, &EncodeAs<DirtyRecognition>};
const ros2::MessageTypeSupport<InternvlDetect> kInternvlDetectTypeSupport{
    kInternvlDetectType, &DecodeAs<InternvlDetect>, &EncodeAs<InternvlDetect>};
const ros2::MessageTypeSupport<TaskAndMapId> kTaskAndMapIdTypeSupport{kTaskAndMapIdType, &DecodeAs<TaskAndMapId>,
                                                                      &EncodeAs<TaskAndMapId>};

}  // namespace robot::msg
