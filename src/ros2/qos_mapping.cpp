// The ROS QoS mapped onto Fast DDS reader and writer QoS.
#include <algorithm>
#include <limits>

#include "ros2/dds_internal.h"

namespace robot::ros2::detail {

namespace {

using eprosima::fastrtps::Duration_t;

// A reliable writer announces its state this often, so a reader that missed
// a sample or matched late is repaired quickly (Fast DDS's default is 3 s).
const Duration_t kHeartbeatPeriod{0, 100'000'000};
// Applied by SetCommonQos to readers and writers alike.
const Duration_t kMaxBlockingTime{0, 100'000'000};

// A zero or negative value means none or infinite, following Qos's fields; a span of int32's
// maximum seconds or more is also infinite, and 2.5 s becomes (2, 500000000).
Duration_t ToDuration(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return eprosima::fastrtps::c_TimeInfinite;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (s.count() >= std::numeric_limits<int32_t>::max()) return eprosima::fastrtps::c_TimeInfinite;
  return Duration_t(static_cast<int32_t>(s.count()), static_cast<uint32_t>((d - s).count()));
}

// Shared by ReaderQos and WriterQos so both kinds of endpoint get every policy set explicitly,
// whatever the profile held.
template <typename EndpointQos>
void SetCommonQos(EndpointQos& q, const Qos& qos) {
  q.reliability().kind =
      qos.reliability == Qos::Reliability::kReliable ? dds::RELIABLE_RELIABILITY_QOS : dds::BEST_EFFORT_RELIABILITY_QOS;
  q.reliability().max_blocking_time = kMaxBlockingTime;
  q.durability().kind = qos.durability == Qos::Durability::kTransientLocal ? dds::TRANSIENT_LOCAL_DURABILITY_QOS
                                                                           : dds::VOLATILE_DURABILITY_QOS;
  if (qos.history == Qos::History::kKeepAll) {
    q.history().kind = dds::KEEP_ALL_HISTORY_QOS;
  } else {
    q.history().kind = dds::KEEP_LAST_HISTORY_QOS;
    // A depth of 0 or less becomes 1.
    q.history().depth = std::max(qos.depth, 1);
    auto& limits = q.resource_limits();
    // The limits are only raised, never lowered, e.g. depth 10 over max_samples_per_instance 5
    // sets it to 10 and max_samples to at least 10.
    if (limits.max_samples_per_instance < q.history().depth) {
      limits.max_samples_per_instance = q.history().depth;
      limits.max_samples = std::max(limits.max_samples, q.history().depth);
    }
  }
  q.deadline().period = ToDuration(qos.deadline);
  q.lifespan().duration = ToDuration(qos.lifespan);
  // Both Qos liveliness values map to automatic liveliness.
  q.liveliness().kind = dds::AUTOMATIC_LIVELINESS_QOS;
  q.liveliness().lease_duration = ToDuration(qos.liveliness_lease);
  q.liveliness().announcement_period = eprosima::fastrtps::c_TimeInfinite;
  // Data sharing is off and history memory is preallocated with reallocation, for readers and
  // writers alike.
  q.data_sharing().off();
  q.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
}

}  // namespace

// Takes the profile QoS by value, applies the ROS policies, then allows XCDR representation only.
dds::DataReaderQos ReaderQos(const Qos& qos, dds::DataReaderQos q) {
  SetCommonQos(q, qos);
  q.type_consistency().representation.m_value = {dds::XCDR_DATA_REPRESENTATION};
  return q;
}

dds::DataWriterQos WriterQos(const Qos& qos, dds::DataWriterQos q) {
  SetCommonQos(q, qos);
  q.representation().m_value = {dds::XCDR_DATA_REPRESENTATION};
  // Unregistering an instance does not dispose it, and writes are synchronous, sent on the thread
  // that calls write.
  q.writer_data_lifecycle().autodispose_unregistered_instances = false;
  q.publish_mode().kind = dds::SYNCHRONOUS_PUBLISH_MODE;
  q.reliable_writer_qos().times.heartbeatPeriod = kHeartbeatPeriod;
  return q;
}

// Copies the text's bytes, without a terminator, into the user data.
void SetUserData(dds::UserDataQosPolicy& policy, const std::string& text) {
  policy.data_vec(std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace robot::ros2::detail
