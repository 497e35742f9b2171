// The CDR form of the detection messages (ros2/cdr.h), and their type
// support for the ROS 2 layer: ROS type name, decoder, encoder.
//
// Decode fills `out` from a whole payload (header included); on failure it
// returns the error and `out` is unspecified (callers reset it). Encode never
// fails for texts and lists below 4 GiB.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "msg/messages.h"
#include "robotlib/base/error.h"
#include "ros2/subscription.h"

namespace robot::msg {

inline constexpr const char* kDirtyRecognitionType = "kestrune_protocol/msg/DirtyRecognition";
inline constexpr const char* kInternvlDetectType = "kestrune_protocol/msg/InternvlDetect";
inline constexpr const char* kTaskAndMapIdType = "kestrune_protocol/msg/TaskAndMapId";

Error Decode(std::span<const uint8_t> payload, DirtyRecognition& out);
Error Decode(std::span<const uint8_t> payload, InternvlDetect& out);
Error Decode(std::span<const uint8_t> payload, TaskAndMapId& out);

Result<std::vector<uint8_t>> Encode(const DirtyRecognition& msg);
Result<std::vector<uint8_t>> Encode(const InternvlDetect& msg);
Result<std::vector<uint8_t>> Encode(const TaskAndMapId& msg);

// Constants: the type support of each message.
extern const ros2::MessageTypeSupport<DirtyRecognition> kDirtyRecognitionTypeSupport;
extern const ros2::MessageTypeSupport<InternvlDetect> kInternvlDetectTypeSupport;
extern const ros2::MessageTypeSupport<TaskAndMapId> kTaskAndMapIdTypeSupport;

}  // namespace robot::msg
