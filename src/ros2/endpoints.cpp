// Subscriptions, publishers and the Empty service server.
#include <atomic>
#include <optional>
#include <thread>

#include <fastrtps/rtps/common/WriteParams.h>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/subscriber/ReadCondition.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include "robotlib/base/gofmt.h"
#include "robotlib/log/log.h"
#include "ros2/dds_internal.h"
#include "ros2/names.h"
#include "ros2/publisher.h"
#include "ros2/service.h"
#include "ros2/subscription.h"

namespace robot::ros2 {
namespace detail {

namespace {

using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;
using Clock = std::chrono::steady_clock;

// How long a reply waits for the client's reply reader to match.
constexpr auto kReplyMatchTimeout = std::chrono::seconds(1);
// Measured on loopback with fresh single-call Cyclone clients: Fast DDS
// announced its writers to a new participant about 0.9 s late, the reply left
// with the writer's first heartbeat and 4 to 8 replies in 20 were lost (the
// client's reader had matched us but was not in step yet); waiting 50 ms
// after the match still lost 6 in 20. A 50 ms heartbeat on the reply writer
// and a 120 ms delay before the first reply to a Cyclone-style client lost
// none. Later replies to the same client need no delay (loops of 2000 calls).
const eprosima::fastrtps::Duration_t kReplyHeartbeatPeriod{0, 50'000'000};
constexpr auto kCycloneFirstReplyDelay = std::chrono::milliseconds(120);

// A reader and its read condition on one topic of the participant.
struct ReaderPart {
  // Kept so Close can reach the subscriber and release the topic.
  Participant* participant = nullptr;
  // The DDS topic name, used only in error texts.
  std::string name;
  dds::Topic* topic = nullptr;
  dds::DataReader* reader = nullptr;
  dds::ReadCondition* cond = nullptr;

  // On any failure the pieces already made stay set, so the caller's Destroy (through Close) must
  // delete them.
  Error Open(Participant& p, const std::string& topic_name, const std::string& dds_type, const dds::DataReaderQos& q) {
    participant = &p;
    name = topic_name;
    // Shares the topic with other endpoints of the same name; if this fails, topic stays null and
    // Close releases nothing.
    auto t = p.AcquireTopic(topic_name, dds_type);
    if (!t.ok()) return t.error();
    topic = *t;
    // Marked before the create, so DdsError attaches only Fast DDS log entries from this attempt
    // onward.
    const uint64_t mark = LogMark();
    // No listener and an empty status mask: this reader is served only through its read condition
    // in the spin.
    reader = p.subscriber()->create_datareader(topic, q, nullptr, dds::StatusMask::none());
    if (reader == nullptr) return DdsError(mark, Sprintf("failed to create the DDS reader on %s", topic_name));
    // Level-triggered: true while unread samples wait, so a burst that came
    // in during one callback still wakes the next wait.
    cond = reader->create_readcondition(dds::NOT_READ_SAMPLE_STATE, dds::ANY_VIEW_STATE, dds::ANY_INSTANCE_STATE);
    // Returned with the reader still created; Close deletes it.
    if (cond == nullptr) return DdsError(mark, Sprintf("failed to create the read condition on %s", topic_name));
    return {};
  }

  // Takes the next sample: true when it carries data; false when there is
  // none, when it has no data (a writer leaving) or when the take failed
  // (`err` set).
  bool TakeOne(RawSample& sample, dds::SampleInfo& info, Error& err) {
    // take_next_sample removes the sample from the reader, so each sample reaches one OnReady
    // only.
    ReturnCode_t rc = reader->take_next_sample(&sample, &info);
    // No sample is not an error: err stays unset.
    if (rc == ReturnCode_t::RETCODE_NO_DATA) return false;
    if (rc != ReturnCode_t::RETCODE_OK) {
      err = Errorf("failed to take a sample from %s: %s", name, RcText(rc));
      return false;
    }
    // Samples without data are still taken and dropped, so they do not keep the read condition
    // true.
    return info.valid_data;
  }

  // Deletes child before parent, the read condition, then the reader, then the topic reference,
  // because DDS refuses to delete an entity that still has children; every step runs even after a
  // failure and the first failure is returned.
  Error Close() {
    Error first;
    auto note = [&first](const ReturnCode_t& rc, const char* what) {
      if (rc != ReturnCode_t::RETCODE_OK && !first) first = Errorf("failed to delete the %s: %s", what, RcText(rc));
    };
    if (cond != nullptr) note(reader->delete_readcondition(cond), "read condition");
    if (reader != nullptr) note(participant->subscriber()->delete_datareader(reader), "DDS reader");
    if (topic != nullptr) {
      Error e = participant->ReleaseTopic(topic);
      if (e && !first) first = e;
    }
    // Cleared even when a delete failed, so a second Close does nothing.
    cond = nullptr;
    reader = nullptr;
    topic = nullptr;
    return first;
  }
};

struct WriterPart {
  Participant* participant = nullptr;
  dds::Topic* topic = nullptr;
  dds::DataWriter* writer = nullptr;

  // A given listener receives only publication-matched events; the Empty service uses it to track
  // the client reply readers.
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

  // Writer before topic, each step running regardless; the writer's failure, when there is one, is
  // returned over the topic's.
  Error Close() {
    Error first;
    if (writer != nullptr) {
      ReturnCode_t rc = participant->publisher()->delete_datawriter(writer);
      if (rc != ReturnCode_t::RETCODE_OK) first = Errorf("failed to delete the DDS writer: %s", RcText(rc));
    }
    if (topic != nullptr) {
      Error e = participant->ReleaseTopic(topic);
      if (e && !first) first = e;
    }
    writer = nullptr;
    topic = nullptr;
    return first;
  }
};

// Expands name against the node's name and namespace; with avoid_ros_namespace_conventions the
// first character is cut, e.g. an expanded "/ns/chatter" gives "ns/chatter".
Result<std::string> DdsName(Node& node, std::string_view name, const Qos& qos) {
  auto fq = ExpandName(name, node.name(), node.ns());
  if (!fq.ok()) return fq.error();
  if (qos.avoid_ros_namespace_conventions) return fq->substr(1);
  return *fq;
}

// The three constructors below check closed before calling it.
Participant& ParticipantOf(Node& node) { return *node.impl().participant; }

// ---- subscription ----

class SubscriptionImpl final : public Subscription, public Endpoint {
 public:
  SubscriptionImpl(std::string topic, RawSubscriptionCallback callback)
      : topic_(std::move(topic)), callback_(std::move(callback)) {}

  // The reader's QoS starts from the topic's XML profile, with the ROS QoS set on top.
  Error Open(Participant& p, const std::string& dds_type, const Qos& qos) {
    return reader_.Open(p, topic_, dds_type, ReaderQos(qos, p.ProfileReaderQos(topic_)));
  }

  const std::string& dds_topic() const override { return topic_; }
  // Null until Open has made the read condition.
  dds::Condition* condition() override { return reader_.cond; }

  // Takes one sample per call, so a burst wakes the spin once per sample while the condition stays
  // true.
  void OnReady() override {
    RawSample sample;
    dds::SampleInfo info;
    Error err;
    if (!reader_.TakeOne(sample, info, err)) {
      // A failed take reaches the callback as an error with empty bytes and default info.
      if (err) callback_({}, MessageInfo{}, err);
      return;
    }
    MessageInfo mi{ToTimePoint(info.source_timestamp), ToTimePoint(info.reception_timestamp), false};
    // The bytes still begin with the encapsulation header; decoding is left to the callback.
    callback_(sample.bytes, mi, Error());
  }

  void Gids(std::vector<Guid>& readers, std::vector<Guid>&) const override {
    if (reader_.reader != nullptr) readers.push_back(ToGuid(reader_.reader->guid()));
  }
  // Close also releases the reader's topic reference.
  Error Destroy() override { return reader_.Close(); }

 private:
  std::string topic_;
  RawSubscriptionCallback callback_;
  ReaderPart reader_;
};

// ---- publisher ----

class PublisherImpl final : public Publisher, public Endpoint {
 public:
  explicit PublisherImpl(std::string topic) : topic_(std::move(topic)) {}

  // The writer's QoS starts from the topic's XML profile, with the ROS QoS set on top.
  Error Open(Participant& p, const std::string& dds_type, const Qos& qos) {
    return writer_.Open(p, topic_, dds_type, WriterQos(qos, p.ProfileWriterQos(topic_)));
  }

  const std::string& dds_topic() const override { return topic_; }

  Error Publish(std::span<const uint8_t> payload) override {
    // 4 bytes is the encapsulation header, which RawType::serialize reads to pick the byte order.
    if (payload.size() < 4) return Error("publish: payload shorter than its encapsulation header");
    // Copied because the sample type owns its bytes in a vector.
    RawSample sample{std::vector<uint8_t>(payload.begin(), payload.end())};
    const uint64_t mark = LogMark();
    // A false write carries whatever Fast DDS logged since the mark, RawType rejections included.
    if (!writer_.writer->write(&sample)) return DdsError(mark, Sprintf("failed to publish on %s", topic_));
    return {};
  }

  int MatchedReaders() const override {
    dds::PublicationMatchedStatus status;
    writer_.writer->get_publication_matched_status(status);
    // current_count: readers matched right now, not the total ever matched.
    return status.current_count;
  }

  Error WaitForAcknowledgments(std::chrono::milliseconds timeout) override {
    // Splits the timeout into whole seconds and the remaining nanoseconds, e.g. 1500 ms gives {1,
    // 500000000}.
    auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    eprosima::fastrtps::Duration_t d(static_cast<int32_t>(s.count()),
                                     static_cast<uint32_t>(std::chrono::nanoseconds(timeout - s).count()));
    // Blocks until the matched reliable readers have acknowledged what was written, or the time
    // runs out; running out comes back with the "timeout" text.
    ReturnCode_t rc = writer_.writer->wait_for_acknowledgments(d);
    if (rc != ReturnCode_t::RETCODE_OK) return Errorf("waiting for acknowledgments on %s: %s", topic_, RcText(rc));
    return {};
  }

  void Gids(std::vector<Guid>&, std::vector<Guid>& writers) const override {
    if (writer_.writer != nullptr) writers.push_back(ToGuid(writer_.writer->guid()));
  }
  Error Destroy() override { return writer_.Close(); }

 private:
  std::string topic_;
  WriterPart writer_;
};

// ---- Empty service ----

bool IsReader(const Guid& guid) { return (guid[15] & 0x04) != 0; }

// Declared first because ReplySender keeps a reference to it.
class EmptyServiceImpl;

// What the reply to one request needs.
struct ReplySender final : public EmptyServiceResponseSender {
  ReplySender(EmptyServiceImpl& service, bool cyclone) : service(service), cyclone(cyclone) {}
  Error SendResponse(const Empty_Response& response) override;

  EmptyServiceImpl& service;
  // True when the request came without a related sample identity.
  const bool cyclone;
  // Set when OnReady builds the sender, just after the take; a first Cyclone-style reply sleeps
  // until this plus 120 ms.
  const Clock::time_point received = Clock::now();
  // Set by the first SendResponse; a second call fails.
  bool sent = false;
  // The writer that sent the request; Cyclone-style lookups use its GUID prefix and its clientid
  // user data.
  Guid request_writer{};
  Guid client{};                        // the related identity's GUID (Fast DDS style)
  rtps::SampleIdentity reply_identity;  // Fast DDS style
  CycloneRequestHeader header;          // Cyclone style
};

// Serves one Empty service: OnReady takes and decodes a request and calls the handler, whose
// SendResponse calls Reply, which waits for the client's reply reader to match and then writes the
// reply.
class EmptyServiceImpl final : public EmptyService, public Endpoint {
 public:
  EmptyServiceImpl(std::string name, EmptyServiceRequestHandler handler)
      : name_(std::move(name)), handler_(std::move(handler)), listener_(this) {}

  // Both endpoints carry the same "serviceid=<id>;" user data; a failed reader open returns before
  // the writer is made, and in either case the caller destroys the service.
  Error Open(Participant& p, const std::string& rq, const std::string& rr, const Qos& qos, const std::string& id) {
    participant_ = &p;
    const std::string user_data = "serviceid=" + id + ";";
    dds::DataReaderQos rq_qos = ReaderQos(qos, p.ProfileReaderQos(rq));
    SetUserData(rq_qos.user_data(), user_data);
    if (Error e = reader_.Open(p, rq, DdsTypeName(std::string(kEmptyServiceType) + "_Request"), rq_qos)) return e;
    dds::DataWriterQos rr_qos = WriterQos(qos, p.ProfileWriterQos(rr));
    SetUserData(rr_qos.user_data(), user_data);
    // Overrides the profile's heartbeat period on the reply writer only.
    rr_qos.reliable_writer_qos().times.heartbeatPeriod = kReplyHeartbeatPeriod;
    // The listener fills matched_ as client reply readers match and unmatch.
    return writer_.Open(p, rr, DdsTypeName(std::string(kEmptyServiceType) + "_Response"), rr_qos, &listener_);
  }

  const std::string& name() const override { return name_; }
  dds::Condition* condition() override { return reader_.cond; }

  void OnReady() override {
    RawSample sample;
    dds::SampleInfo info;
    Error err;
    if (!reader_.TakeOne(sample, info, err)) {
      if (err) log::Errorf("service %s: %v", name_, err);
      return;
    }
    // Fast DDS-style clients name their reply reader in the related identity;
    // Cyclone-style ones put a {guid, seq} header in the body instead.
    const bool cyclone = info.related_sample_identity == rtps::SampleIdentity::unknown();
    // cyclone tells the decoder whether to expect the {guid, seq} header in the body and return
    // it.
    auto decoded = DecodeEmpty(sample.bytes, cyclone);
    if (!decoded.ok()) {
      log::Errorf("service %s: dropped a request that does not decode: %v", name_, decoded.error());
      return;
    }
    // The sender lives in this frame and the handler gets it by reference, so a reply must be sent
    // before the handler returns.
    ReplySender sender(*this, cyclone);
    sender.request_writer = ToGuid(info.sample_identity.writer_guid());
    ServiceInfo si{ToTimePoint(info.source_timestamp), ToTimePoint(info.reception_timestamp), {}};
    if (cyclone) {
      // Kept so EncodeEmpty can put the same header into the reply body.
      sender.header = **decoded;
      // The request id given to the handler is the client's own {guid, seq}, copied byte for byte.
      std::memcpy(si.request_id.writer_guid.data(), &sender.header.guid, sizeof(sender.header.guid));
      si.request_id.sequence_number = sender.header.seq;
    } else {
      const rtps::GUID_t& related = info.related_sample_identity.writer_guid();
      // Falls back to the request writer when the related identity has no writer GUID.
      const rtps::GUID_t& guid = related != rtps::GUID_t::unknown() ? related : info.sample_identity.writer_guid();
      sender.client = ToGuid(guid);
      // A fresh identity naming this request: the chosen GUID with the request's sequence number,
      // later sent as the reply's related identity.
      sender.reply_identity = rtps::SampleIdentity();
      sender.reply_identity.writer_guid(guid);
      sender.reply_identity.sequence_number(info.sample_identity.sequence_number());
      si.request_id.writer_guid = sender.client;
      si.request_id.sequence_number = info.sample_identity.sequence_number().to64long();
    }
    // Empty has no fields, so the handler gets a default request.
    handler_(si, Empty_Request{}, sender);
  }

  // Runs on the thread that called the handler, the spin thread.
  Error Reply(ReplySender& s) {
    if (s.sent) return Errorf("service %s: the response was already sent", name_);
    s.sent = true;
    bool first_reply = false;
    {
      Participant& p = *participant_;
      // events_mu guards matched_ and the client ids; the wait below releases it while asleep.
      std::unique_lock lock(p.events_mu);
      // The client's reply reader among the readers the reply writer matched.
      auto find = [&]() -> ClientReader* {
        // IsReader tests a bit of the GUID's last byte; only a reader GUID can be looked up
        // directly in matched_.
        if (!s.cyclone && IsReader(s.client)) {
          auto it = matched_.find(s.client);
          return it == matched_.end() ? nullptr : &it->second;
        }
        // Cyclone-style: the reader with the request writer's "clientid",
        // else one in the request writer's participant.
        const std::string id = p.ClientIdLocked(s.request_writer);
        if (!id.empty()) {
          for (auto& [guid, reader] : matched_) {
            if (p.ClientIdLocked(guid) == id) return &reader;
          }
        }
        // Fallback: a matched reader whose 12-byte prefix equals the request writer's; with
        // several, the map's order picks the first.
        for (auto& [guid, reader] : matched_) {
          if (SamePrefix(guid, s.request_writer)) return &reader;
        }
        return nullptr;
      };
      ClientReader* reader = nullptr;
      const auto deadline = Clock::now() + kReplyMatchTimeout;
      // The predicate runs at once and on each notify of events_cv; the 1 s counts from here, not
      // from the request.
      if (!p.events_cv.wait_until(lock, deadline, [&] { return (reader = find()) != nullptr; })) {
        return Errorf("service %s: the client's reply reader did not match within 1s, no reply sent", name_);
      }
      // replied is set once per matched reader, so only the first reply to a reader counts as
      // first.
      first_reply = !reader->replied;
      reader->replied = true;
    }
    // Sleeps outside the lock; sleep_until returns at once if 120 ms have passed, e.g. a request
    // taken at t and matched at t+200 ms is not delayed.
    if (s.cyclone && first_reply) std::this_thread::sleep_until(s.received + kCycloneFirstReplyDelay);
    // Cyclone-style replies carry the request's header in the body; Fast DDS-style ones have an
    // empty body.
    RawSample sample{EncodeEmpty(s.cyclone ? std::optional(s.header) : std::nullopt)};
    const uint64_t mark = LogMark();
    bool ok;
    if (s.cyclone) {
      // No related identity: Cyclone-style clients read the header instead.
      ok = writer_.writer->write(&sample);
    } else {
      rtps::WriteParams params;
      // Pairs the reply with its request for Fast DDS-style clients.
      params.related_sample_identity(s.reply_identity);
      ok = writer_.writer->write(&sample, params);
    }
    if (!ok) return DdsError(mark, Sprintf("service %s: failed to write the reply", name_));
    return {};
  }

  void Gids(std::vector<Guid>& readers, std::vector<Guid>& writers) const override {
    if (reader_.reader != nullptr) readers.push_back(ToGuid(reader_.reader->guid()));
    if (writer_.writer != nullptr) writers.push_back(ToGuid(writer_.writer->guid()));
  }

  // Both halves are closed even when the reader's close fails; the reader's error is returned over
  // the writer's.
  Error Destroy() override {
    Error first = reader_.Close();
    Error e = writer_.Close();
    return first ? first : e;
  }

 private:
  // Tracks which readers the reply writer matched, and when: 2.9 cannot list
  // a writer's matched readers itself.
  class Listener final : public dds::DataWriterListener {
   public:
    explicit Listener(EmptyServiceImpl* owner) : owner_(owner) {}
    void on_publication_matched(dds::DataWriter*, const dds::PublicationMatchedStatus& status) override {
      // The reader that matched or unmatched last, turned into its GUID.
      Guid guid = ToGuid(rtps::iHandle2GUID(status.last_subscription_handle));
      Participant& p = *owner_->participant_;
      // Held for both the map update and the notify, so a waiting Reply sees the change when it
      // wakes.
      std::lock_guard lock(p.events_mu);
      if (status.current_count_change > 0) {
        // A rematch resets replied, so the next reply to that reader counts as first again.
        owner_->matched_[guid] = ClientReader{};
      } else if (status.current_count_change < 0) {
        owner_->matched_.erase(guid);
      }
      // Wakes every waiting Reply; each re-runs its own lookup.
      p.events_cv.notify_all();
    }

   private:
    EmptyServiceImpl* owner_;
  };

  std::string name_;
  EmptyServiceRequestHandler handler_;
  Participant* participant_ = nullptr;
  ReaderPart reader_;
  WriterPart writer_;
  // Built with this and handed to the reply writer in Open.
  Listener listener_;
  struct ClientReader {
    bool replied = false;  // a reply was written to it
  };
  std::map<Guid, ClientReader> matched_;  // participant_->events_mu
};

Error ReplySender::SendResponse(const Empty_Response&) { return service.Reply(*this); }

// Process-wide and atomic, so each service made in this process gets a distinct number.
std::atomic<uint32_t> g_service_counter{0};

}  // namespace

}  // namespace detail

// On a failed open the partly made reader is destroyed before the error returns, so the node never
// holds it.
Result<Subscription*> NewRawSubscription(Node& node, std::string_view topic, std::string_view ros_type,
                                         const SubscriptionOptions& options, RawSubscriptionCallback callback) {
  if (node.impl().closed) return Error("node is closed");
  auto name = detail::DdsName(node, topic, options.qos);
  if (!name.ok()) return name.error();
  // With avoid_ros_namespace_conventions the name is the DDS topic as it stands; otherwise
  // DdsTopicName maps it.
  std::string dds_topic = options.qos.avoid_ros_namespace_conventions ? *name : DdsTopicName(*name);
  auto sub = std::make_unique<detail::SubscriptionImpl>(dds_topic, std::move(callback));
  if (Error e = sub->Open(detail::ParticipantOf(node), DdsTypeName(ros_type), options.qos)) {
    (void)sub->Destroy();
    return e;
  }
  Subscription* out = sub.get();
  // Ownership passes to the node; the returned pointer is owned by the node.
  node.impl().Add(std::move(sub));
  return out;
}

Result<Publisher*> NewPublisher(Node& node, std::string_view topic, std::string_view ros_type, const Qos& qos) {
  if (node.impl().closed) return Error("node is closed");
  auto name = detail::DdsName(node, topic, qos);
  if (!name.ok()) return name.error();
  std::string dds_topic = qos.avoid_ros_namespace_conventions ? *name : DdsTopicName(*name);
  auto pub = std::make_unique<detail::PublisherImpl>(dds_topic);
  if (Error e = pub->Open(detail::ParticipantOf(node), DdsTypeName(ros_type), qos)) {
    (void)pub->Destroy();
    return e;
  }
  Publisher* out = pub.get();
  // Ownership passes to the node; the returned pointer is owned by the node.
  node.impl().Add(std::move(pub));
  return out;
}

Result<EmptyService*> NewEmptyService(Node& node, std::string_view name, const ServiceOptions& options,
                                      EmptyServiceRequestHandler handler) {
  if (node.impl().closed) return Error("node is closed");
  auto fq = ExpandName(name, node.name(), node.ns());
  if (!fq.ok()) return fq.error();
  std::string rq = DdsRequestTopicName(*fq);
  std::string rr = DdsReplyTopicName(*fq);
  if (options.qos.avoid_ros_namespace_conventions) {
    // E.g. an expanded "/add" gives the topics "addRequest" and "addReply".
    rq = fq->substr(1) + "Request";
    rr = fq->substr(1) + "Reply";
  }
  detail::Participant& p = detail::ParticipantOf(node);
  // Unique per service: the participant's GUID prefix and a process counter.
  detail::Guid id = detail::ToGuid(p.dds()->guid());
  uint32_t n = ++detail::g_service_counter;
  // Overwrites bytes 12..15 with the counter in host byte order, so GuidText gives 24 prefix
  // digits followed by 8 counter digits.
  std::memcpy(id.data() + 12, &n, sizeof(n));
  auto svc = std::make_unique<detail::EmptyServiceImpl>(*fq, std::move(handler));
  // A failed open destroys whatever of the reader and writer was made before the error returns.
  if (Error e = svc->Open(p, rq, rr, options.qos, detail::GuidText(id))) {
    (void)svc->Destroy();
    return e;
  }
  EmptyService* out = svc.get();
  node.impl().Add(std::move(svc));
  return out;
}

}  // namespace robot::ros2
