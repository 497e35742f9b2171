// Internal to src/ros2: the reader and writer halves that endpoints are built
// from, and the name and participant of a node's endpoints.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/subscriber/ReadCondition.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include "robotlib/base/gofmt.h"
#include "ros2/dds_internal.h"
#include "ros2/names.h"

namespace robot::ros2::detail {

// A reader and its read condition on one topic of the participant.
struct ReaderPart {
  Participant* participant = nullptr;
  std::string name;
  dds::Topic* topic = nullptr;
  dds::DataReader* reader = nullptr;
  dds::ReadCondition* cond = nullptr;

  Error Open(Participant& p, const std::string& topic_name, const std::string& dds_type, const dds::DataReaderQos& q) {
    participant = &p;
    name = topic_name;
    auto t = p.AcquireTopic(topic_name, dds_type);
    if (!t.ok()) return t.error();
    topic = *t;
    const uint64_t mark = LogMark();
    reader = p.subscriber()->create_datareader(topic, q, nullptr, dds::StatusMask::none());
    if (reader == nullptr) return DdsError(mark, Sprintf("failed to create the DDS reader on %s", topic_name));
    // Level-triggered: true while unread samples wait, so a burst that came
    // in during one callback still wakes the next wait.
    cond = reader->create_readcondition(dds::NOT_READ_SAMPLE_STATE, dds::ANY_VIEW_STATE, dds::ANY_INSTANCE_STATE);
    if (cond == nullptr) return DdsError(mark, Sprintf("failed to create the read condition on %s", topic_name));
    return {};
  }

  // Takes the next sample: true when it carries data; false when there is
  // none, when it has no data (a writer leaving) or when the take failed
  // (`err` set).
  bool TakeOne(RawSample& sample, dds::SampleInfo& info, Error& err) {
    ReturnCode_t rc = reader->take_next_sample(&sample, &info);
    if (rc == ReturnCode_t::RETCODE_NO_DATA) return false;
    if (rc != ReturnCode_t::RETCODE_OK) {
      err = Errorf("failed to take a sample from %s: %s", name, RcText(rc));
      return false;
    }
    return info.valid_data;
  }

  Error Close() {
    FirstError first;
    if (cond != nullptr) first.NoteDelete(reader->delete_readcondition(cond), "read condition");
    if (reader != nullptr) first.NoteDelete(participant->subscriber()->delete_datareader(reader), "DDS reader");
    if (topic != nullptr) first.Note(participant->ReleaseTopic(topic));
    cond = nullptr;
    reader = nullptr;
    topic = nullptr;
    return first.Take();
  }
};

struct WriterPart {
  Participant* participant = nullptr;
  dds::Topic* topic = nullptr;
  dds::DataWriter* writer = nullptr;

  Error Open(Participant& p, const std::string& topic_name, const std::string& dds_type, const dds::DataWriterQos& q,
             dds::DataWriterListener* listener = nullptr) {
    participant = &p;
    auto t = p.AcquireTopic(topic_name, dds_type);
    if (!t.ok()) return t.error();
    topic = *t;
    const uint64_t mark = LogMark();
    writer = p.publisher()->create_datawriter(
        topic, q, listener, listener ? dds::StatusMask::publication_matched() : dds::StatusMask::none());
    if (writer == nullptr) return DdsError(mark, Sprintf("failed to create the DDS writer on %s", topic_name));
    return {};
  }

  Error Close() {
    FirstError first;
    if (writer != nullptr) first.NoteDelete(participant->publisher()->delete_datawriter(writer), "DDS writer");
    if (topic != nullptr) first.Note(participant->ReleaseTopic(topic));
    writer = nullptr;
    topic = nullptr;
    return first.Take();
  }
};

inline Result<std::string> DdsName(Node& node, std::string_view name, const Qos& qos) {
  auto fq = ExpandName(name, node.name(), node.ns());
  if (!fq.ok()) return fq.error();
  if (qos.avoid_ros_namespace_conventions) return fq->substr(1);
  return *fq;
}

inline Participant& ParticipantOf(Node& node) { return *node.impl().participant; }

// Hands an opened endpoint to its node; one that failed to open (`opened`
// set) is destroyed and the failure returned.
template <typename Public, typename Impl>
Result<Public*> AddToNode(Node& node, std::unique_ptr<Impl> endpoint, Error opened) {
  if (opened) {
    (void)endpoint->Destroy();
    return opened;
  }
  Public* out = endpoint.get();
  node.impl().Add(std::move(endpoint));
  return out;
}

}  // namespace robot::ros2::detail
