// Subscriptions: a reader whose samples go to a callback on the spin thread.
#include "ros2/subscription.h"
#include "ros2/endpoint_parts.h"

namespace robot::ros2 {
namespace detail {

namespace {

// The reader side of PublisherImpl: Open attaches a reader, the node takes condition() and calls
// OnReady for each sample, and through Endpoint it reaches Gids and Destroy.
class SubscriptionImpl final : public Subscription, public Endpoint {
 public:
  SubscriptionImpl(std::string topic, RawSubscriptionCallback callback)
      : topic_(std::move(topic)), callback_(std::move(callback)) {}

  // The reader QoS starts from the participant's profile for this topic, then ReaderQos overrides
  // it with the ROS policies.
  Error Open(Participant& p, const std::string& dds_type, const Qos& qos) {
    return reader_.Open(p, topic_, dds_type, ReaderQos(qos, p.ProfileReaderQos(topic_)));
  }

  const std::string& dds_topic() const override { return topic_; }
  dds::Condition* condition() override { return reader_.cond; }

  // Takes at most one sample per call; a failed take with no error, such as a sample without data,
  // delivers nothing, while a take error reaches the callback with an empty payload and default
  // info.
  void OnReady() override {
    RawSample sample;
    dds::SampleInfo info;
    Error err;
    if (!reader_.TakeOne(sample, info, err)) {
      if (err) callback_({}, MessageInfo{}, err);
      return;
    }
    // from_intra_process is always false here because samples come only through DDS.
    MessageInfo mi{ToTimePoint(info.source_timestamp), ToTimePoint(info.reception_timestamp), false};
    callback_(sample.bytes, mi, Error());
  }

  // Only the readers list gets an entry, and none before a reader is open.
  void Gids(std::vector<Guid>& readers, std::vector<Guid>&) const override {
    if (reader_.reader != nullptr) readers.push_back(ToGuid(reader_.reader->guid()));
  }
  Error Destroy() override { return reader_.Close(); }

 private:
  std::string topic_;
  RawSubscriptionCallback callback_;
  ReaderPart reader_;
};

}  // namespace

}  // namespace detail

// Follows the same steps as NewPublisher, using the QoS inside `options`.
Result<Subscription*> NewRawSubscription(Node& node, std::string_view topic, std::string_view ros_type,
                                         const SubscriptionOptions& options, RawSubscriptionCallback callback) {
  if (node.impl().closed) return Error("node is closed");
  auto name = detail::DdsName(node, topic, options.qos);
  if (!name.ok()) return name.error();
  std::string dds_topic = options.qos.avoid_ros_namespace_conventions ? *name : DdsTopicName(*name);
  auto sub = std::make_unique<detail::SubscriptionImpl>(dds_topic, std::move(callback));
  Error opened = sub->Open(detail::ParticipantOf(node), DdsTypeName(ros_type), options.qos);
  return detail::AddToNode<Subscription>(node, std::move(sub), std::move(opened));
}

}  // namespace robot::ros2
