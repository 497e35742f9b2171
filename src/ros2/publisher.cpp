// Publishers: a writer of raw payloads.
#include "ros2/publisher.h"
#include "ros2/endpoint_parts.h"

namespace robot::ros2 {
namespace detail {

namespace {

// Serves both as the public Publisher and as the node's Endpoint: NewPublisher builds it and calls
// Open, and through Endpoint the node reaches Gids and Destroy.
class PublisherImpl final : public Publisher, public Endpoint {
 public:
  explicit PublisherImpl(std::string topic) : topic_(std::move(topic)) {}

  // The writer QoS starts from the participant's profile for this topic, then WriterQos overrides
  // it with the ROS policies.
  Error Open(Participant& p, const std::string& dds_type, const Qos& qos) {
    return writer_.Open(p, topic_, dds_type, WriterQos(qos, p.ProfileWriterQos(topic_)));
  }

  const std::string& dds_topic() const override { return topic_; }

  Error Publish(std::span<const uint8_t> payload) override {
    // Four bytes is the encapsulation header; a shorter payload is refused before anything is
    // copied.
    if (payload.size() < 4) return Error("publish: payload shorter than its encapsulation header");
    RawSample sample{std::vector<uint8_t>(payload.begin(), payload.end())};
    // The mark is taken just before the write and handed to DdsError with the failure text.
    const uint64_t mark = LogMark();
    if (!writer_.writer->write(&sample)) return DdsError(mark, Sprintf("failed to publish on %s", topic_));
    return {};
  }

  int MatchedReaders() const override {
    dds::PublicationMatchedStatus status;
    writer_.writer->get_publication_matched_status(status);
    return status.current_count;
  }

  Error WaitForAcknowledgments(std::chrono::milliseconds timeout) override {
    // The timeout is split into whole seconds and the nanosecond remainder, e.g. 1500 ms becomes
    // Duration_t(1, 500000000).
    auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    eprosima::fastrtps::Duration_t d(static_cast<int32_t>(s.count()),
                                     static_cast<uint32_t>(std::chrono::nanoseconds(timeout - s).count()));
    ReturnCode_t rc = writer_.writer->wait_for_acknowledgments(d);
    if (rc != ReturnCode_t::RETCODE_OK) return Errorf("waiting for acknowledgments on %s: %s", topic_, RcText(rc));
    return {};
  }

  // Only the writers list gets an entry, and none before a writer is open.
  void Gids(std::vector<Guid>&, std::vector<Guid>& writers) const override {
    if (writer_.writer != nullptr) writers.push_back(ToGuid(writer_.writer->guid()));
  }
  Error Destroy() override { return writer_.Close(); }

 private:
  std::string topic_;
  WriterPart writer_;
};

}  // namespace

}  // namespace detail

// Checks that the node is open, resolves the name, derives the DDS topic, opens the writer, then
// passes both the publisher and the Open error to AddToNode.
Result<Publisher*> NewPublisher(Node& node, std::string_view topic, std::string_view ros_type, const Qos& qos) {
  if (node.impl().closed) return Error("node is closed");
  auto name = detail::DdsName(node, topic, qos);
  if (!name.ok()) return name.error();
  // With avoid_ros_namespace_conventions the resolved name is the DDS topic unchanged; otherwise
  // DdsTopicName derives it.
  std::string dds_topic = qos.avoid_ros_namespace_conventions ? *name : DdsTopicName(*name);
  auto pub = std::make_unique<detail::PublisherImpl>(dds_topic);
  Error opened = pub->Open(detail::ParticipantOf(node), DdsTypeName(ros_type), qos);
  return detail::AddToNode<Publisher>(node, std::move(pub), std::move(opened));
}

}  // namespace robot::ros2
