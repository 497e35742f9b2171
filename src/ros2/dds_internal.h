// Internal to src/ros2: the Fast DDS side of contexts, nodes and endpoints.
// Included only by the layer's .cpp files (the public headers stay free of
// Fast DDS, whose headers are slow to compile).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/core/condition/GuardCondition.hpp>
#include <fastdds/dds/core/condition/WaitSet.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>

#include "robotlib/base/error.h"
#include "robotlib/base/gofmt.h"
#include "ros2/context.h"
#include "ros2/node.h"
#include "ros2/qos.h"

namespace robot::ros2::detail {

namespace dds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

using Guid = std::array<uint8_t, 16>;
Guid ToGuid(const rtps::GUID_t& guid);
rtps::GUID_t FromGuid(const Guid& guid);
inline bool SamePrefix(const Guid& a, const Guid& b) { return std::equal(a.begin(), a.begin() + 12, b.begin()); }
std::string GuidText(const Guid& guid);  // 32 hex digits

std::chrono::system_clock::time_point ToTimePoint(const rtps::Time_t& t);
const char* RcText(const ReturnCode_t& rc);

// The first error of clean-up steps that all run regardless.
class FirstError {
 public:
  void Note(Error err) {
    if (err && !first_) first_ = std::move(err);
  }
  // A failed delete: "failed to delete the <what>: <return code>".
  void NoteDelete(const ReturnCode_t& rc, const char* what) {
    if (rc != ReturnCode_t::RETCODE_OK) Note(Errorf("failed to delete the %s: %s", what, RcText(rc)));
  }
  Error Take() { return std::exchange(first_, Error()); }

 private:
  Error first_;
};

// One sample as its serialized payload, encapsulation header included.
struct RawSample {
  std::vector<uint8_t> bytes;
};

// A keyless DDS type whose samples are raw payloads: encoding and decoding are
// ours (ros2/cdr.h), so the take can report a bad payload instead of DDS
// dropping it. No XTypes type information is sent.
class RawType final : public dds::TopicDataType {
 public:
  explicit RawType(const std::string& dds_type_name);
  bool serialize(void* data, rtps::SerializedPayload_t* payload) override;
  bool deserialize(rtps::SerializedPayload_t* payload, void* data) override;
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override;
  void* createData() override;
  void deleteData(void* data) override;
  bool getKey(void* data, rtps::InstanceHandle_t* handle, bool force_md5) override;
};

// Fast DDS reports failures (a port beyond 65535, ...) only through its own
// log. Its console output is replaced by a sink that keeps the last entries,
// so a failed call can carry the reason in its error.
void InstallLogSink();
uint64_t LogMark();
// The reasons logged since `mark` ("" when none), joined by "; ".
std::string LogSince(uint64_t mark);
// "<what>: <reason>" or just `what`.
Error DdsError(uint64_t mark, std::string what);

// `base` with the ROS QoS set on top (what ROS does not set stays as the
// base has it: the XML profile of the topic, see Participant).
dds::DataReaderQos ReaderQos(const Qos& qos, dds::DataReaderQos base);
dds::DataWriterQos WriterQos(const Qos& qos, dds::DataWriterQos base);
void SetUserData(dds::UserDataQosPolicy& policy, const std::string& text);

class Participant;

// One endpoint of a node: what the spin waits on and runs, and what the graph
// announces.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The condition the spin waits on (readers); nullptr for writers.
  virtual dds::Condition* condition() { return nullptr; }
  // Takes one sample and runs its callback (spin thread).
  virtual void OnReady() {}
  virtual void Gids(std::vector<Guid>& readers, std::vector<Guid>& writers) const = 0;
  // Deletes the DDS entities; the endpoint is unusable afterwards.
  virtual Error Destroy() = 0;
};

// One DDS participant: its publisher, subscriber, topics, the graph writer and
// what discovery told about remote endpoints that services need.
class Participant {
 public:
  static Result<std::unique_ptr<Participant>> Create(const ContextOptions& options);
  ~Participant();
  // Deletes every entity, then the participant; reports the first failure.
  Error Destroy();

  dds::DomainParticipant* dds() const { return participant_; }
  dds::Publisher* publisher() const { return publisher_; }
  dds::Subscriber* subscriber() const { return subscriber_; }

  // The start of an endpoint's QoS, as a Humble node takes it: the loaded
  // <data_reader>/<data_writer> profile named after the DDS topic ("rt/x",
  // "rq/sRequest"), else the default.
  dds::DataReaderQos ProfileReaderQos(const std::string& topic) const;
  dds::DataWriterQos ProfileWriterQos(const std::string& topic) const;

  // Topics are shared by endpoints of one name; types registered once.
  Result<dds::Topic*> AcquireTopic(const std::string& name, const std::string& dds_type);
  Error ReleaseTopic(dds::Topic* topic);

  // The graph announcement: a node's entry is (re)published on every change.
  struct NodeEntry {
    std::string ns;
    std::string name;
    std::vector<Guid> readers;
    std::vector<Guid> writers;
  };
  void SetNode(const void* key, NodeEntry entry);
  void RemoveNode(const void* key);

  // Discovery and match events; services wait on them.
  std::mutex events_mu;
  std::condition_variable events_cv;
  // The "clientid=" user data of a discovered endpoint; "" when none (events_mu held).
  std::string ClientIdLocked(const Guid& guid) const;

 private:
  class Listener;
  Participant() = default;
  Error PublishGraphLocked();

  dds::DomainParticipant* participant_ = nullptr;
  dds::Publisher* publisher_ = nullptr;
  dds::Subscriber* subscriber_ = nullptr;
  dds::Topic* graph_topic_ = nullptr;
  dds::DataWriter* graph_writer_ = nullptr;
  std::unique_ptr<Listener> listener_;

  std::mutex mu_;  // topics, types, graph
  struct TopicRef {
    dds::Topic* topic;
    int refs;
  };
  std::map<std::string, TopicRef> topics_;
  std::vector<std::pair<const void*, NodeEntry>> nodes_;

  std::map<Guid, std::string> client_ids_;  // events_mu
};

}  // namespace robot::ros2::detail

namespace robot::ros2 {

struct Context::Impl {
  ContextOptions options;
  std::mutex mu;
  std::unique_ptr<detail::Participant> participant;
  int nodes = 0;
};

struct Node::Impl {
  std::shared_ptr<Context> context;
  detail::Participant* participant = nullptr;
  std::string name;
  std::string ns;
  bool closed = false;

  std::mutex mu;  // endpoints, stop state
  std::vector<std::unique_ptr<detail::Endpoint>> endpoints;
  Error stop_reason;

  detail::dds::WaitSet waitset;
  detail::dds::GuardCondition stop_guard;

  // Adds an endpoint: its condition joins the wait set, the graph is updated.
  void Add(std::unique_ptr<detail::Endpoint> endpoint);
  void AnnounceLocked();
};

}  // namespace robot::ros2
