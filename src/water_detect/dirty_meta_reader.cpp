/*
 * Decodes one YAML meta file back into a DirtyMeta by walking the parsed node tree. Helpers read a
 * mapping key by key, a sequence item by item, and an optional message that YAML null leaves
 * absent, and each message type has a decoder built on them. Type errors are recorded in one
 * Decoder and reported once, at the end.
 */
#include "water_detect/dirty_meta_reader.h"

#include "conf/yaml.h"

namespace robot::water_detect {

namespace {

using conf::yaml::Decoder;
using conf::yaml::Node;

// Calls `each(key, value)` for the scalar keys of a mapping. A null node
// leaves the record as it is; any other node is a type error.
template <typename Each>
void ForEachKey(Decoder& d, const Node& node, std::string_view type_name, Each each) {
  const Node& n = node.Resolved();
  if (n.kind != Node::Kind::kMapping) {
    if (!n.IsNull()) d.Fail(n, type_name);
    return;
  }
  // Children alternate key and value; an odd trailing child is ignored, as are non-scalar keys.
  // Unknown keys reach each but match nothing, so they are skipped.
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const Node& key = n.children[i].Resolved();
    if (key.kind == Node::Kind::kScalar) each(key.value, n.children[i + 1]);
  }
}

// A sequence of records; null gives an empty one.
template <typename T, typename DecodeItem>
void DecodeList(Decoder& d, const Node& node, std::string_view type_name, std::vector<T>& out, DecodeItem item) {
  const Node& n = node.Resolved();
  // Cleared first, so null or a type failure leaves an empty list rather than earlier items.
  out.clear();
  if (n.IsNull()) return;
  if (n.kind != Node::Kind::kSequence) return d.Fail(n, type_name);
  // Sized to the sequence first, then each slot is decoded in place.
  out.resize(n.children.size());
  for (size_t i = 0; i < n.children.size(); ++i) item(d, n.children[i], out[i]);
}

void DecodePoint(Decoder& d, const Node& n, msg::geometry_msgs::Point32& p) {
  ForEachKey(d, n, "geometry_msgs_msg.Point32", [&](const std::string& key, const Node& v) {
    if (key == "x") d.Decode(v, p.x);
    if (key == "y") d.Decode(v, p.y);
    if (key == "z") d.Decode(v, p.z);
  });
}

void DecodePolygon(Decoder& d, const Node& n, msg::geometry_msgs::Polygon& polygon) {
  ForEachKey(d, n, "geometry_msgs_msg.Polygon", [&](const std::string& key, const Node& v) {
    if (key == "points") DecodeList(d, v, "[]geometry_msgs_msg.Point32", polygon.points, DecodePoint);
  });
}

void DecodeRecognition(Decoder& d, const Node& n, msg::DirtyRecognition& m) {
  ForEachKey(d, n, "kestrune_protocol_msg.DirtyRecognition", [&](const std::string& key, const Node& v) {
    if (key == "dirty_zones") DecodeList(d, v, "[]geometry_msgs_msg.Polygon", m.dirty_zones, DecodePolygon);
    if (key == "result_source") d.Decode(v, m.result_source);
    if (key == "picture_path") d.Decode(v, m.picture_path);
    if (key == "result") d.Decode(v, m.result);
    if (key == "time_sec") d.Decode(v, m.time_sec);
  });
}

void DecodeInternvl(Decoder& d, const Node& n, msg::InternvlDetect& m) {
  ForEachKey(d, n, "kestrune_protocol_msg.InternvlDetect", [&](const std::string& key, const Node& v) {
    if (key == "picture_path") d.Decode(v, m.picture_path);
    if (key == "result") d.Decode(v, m.result);
    if (key == "time_sec") d.Decode(v, m.time_sec);
  });
}

// A message behind a pointer: null leaves it absent, anything else makes it.
template <typename T, typename DecodeMessage>
void DecodeOptional(Decoder& d, const Node& node, std::optional<T>& out, DecodeMessage decode) {
  const Node& n = node.Resolved();
  if (n.IsNull()) {
    out.reset();
    return;
  }
  // An existing message is decoded over, not replaced, so keys absent from the file keep their
  // current values.
  if (!out.has_value()) out.emplace();
  decode(d, n, *out);
}

}  // namespace

Result<DirtyMeta> DecodeDirtyMeta(std::string_view text) {
  auto doc = conf::yaml::Parse(text);
  if (!doc.ok()) return doc.error();
  DirtyMeta meta;
  // An empty document yields a default DirtyMeta, with both messages absent and empty ids.
  if (!doc.value().has_value()) return meta;
  Decoder d(doc.value()->node_count);
  ForEachKey(d, doc.value()->root, "water_detect.DirtyMeta", [&](const std::string& key, const Node& v) {
    if (key == "dirtyrecognition") DecodeOptional(d, v, meta.DirtyRecognition, DecodeRecognition);
    if (key == "internvldetect") DecodeOptional(d, v, meta.InternvlDetect, DecodeInternvl);
    if (key == "sub_task_id") d.Decode(v, meta.SubTaskId);
    if (key == "map_id") d.Decode(v, meta.MapId);
  });
  // Errors recorded anywhere in the walk surface here, and then no partial record is returned.
  if (Error err = d.Result()) return err;
  return meta;
}

std::string PicturePath(const DirtyMeta& meta) {
  // The recognition's path wins when both messages are set; the result is empty when neither is.
  if (meta.DirtyRecognition.has_value()) return meta.DirtyRecognition->picture_path;
  if (meta.InternvlDetect.has_value()) return meta.InternvlDetect->picture_path;
  return "";
}

}  // namespace robot::water_detect
