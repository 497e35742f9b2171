// The Empty service server, for Fast DDS-style and Cyclone-style clients.
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include <fastrtps/rtps/common/WriteParams.h>

#include "robotlib/log/log.h"
#include "ros2/endpoint_parts.h"
#include "ros2/service.h"

namespace robot::ros2 {
namespace detail {

namespace {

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

bool IsReader(const Guid& guid) { return (guid[15] & 0x04) != 0; }

class EmptyServiceImpl;

// What the reply to one request needs.
struct ReplySender final : public EmptyServiceResponseSender {
  ReplySender(EmptyServiceImpl& service, bool cyclone) : service(service), cyclone(cyclone) {}
  Error SendResponse(const Empty_Response& response) override;

  EmptyServiceImpl& service;
  const bool cyclone;
  const Clock::time_point received = Clock::now();
  bool sent = false;
  Guid request_writer{};
  Guid client{};                        // the related identity's GUID (Fast DDS style)
  rtps::SampleIdentity reply_identity;  // Fast DDS style
  CycloneRequestHeader header;          // Cyclone style
};

class EmptyServiceImpl final : public EmptyService, public Endpoint {
 public:
  EmptyServiceImpl(std::string name, EmptyServiceRequestHandler handler)
      : name_(std::move(name)), handler_(std::move(handler)), listener_(this) {}

  Error Open(Participant& p, const std::string& rq, const std::string& rr, const Qos& qos, const std::string& id) {
    participant_ = &p;
    const std::string user_data = "serviceid=" + id + ";";
    dds::DataReaderQos rq_qos = ReaderQos(qos, p.ProfileReaderQos(rq));
    SetUserData(rq_qos.user_data(), user_data);
    if (Error e = reader_.Open(p, rq, DdsTypeName(std::string(kEmptyServiceType) + "_Request"), rq_qos)) return e;
    dds::DataWriterQos rr_qos = WriterQos(qos, p.ProfileWriterQos(rr));
    SetUserData(rr_qos.user_data(), user_data);
    rr_qos.reliable_writer_qos().times.heartbeatPeriod = kReplyHeartbeatPeriod;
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
    auto decoded = DecodeEmpty(sample.bytes, cyclone);
    if (!decoded.ok()) {
      log::Errorf("service %s: dropped a request that does not decode: %v", name_, decoded.error());
      return;
    }
    ReplySender sender(*this, cyclone);
    sender.request_writer = ToGuid(info.sample_identity.writer_guid());
    ServiceInfo si{ToTimePoint(info.source_timestamp), ToTimePoint(info.reception_timestamp), {}};
    if (cyclone) {
      sender.header = **decoded;
      std::memcpy(si.request_id.writer_guid.data(), &sender.header.guid, sizeof(sender.header.guid));
      si.request_id.sequence_number = sender.header.seq;
    } else {
      const rtps::GUID_t& related = info.related_sample_identity.writer_guid();
      const rtps::GUID_t& guid = related != rtps::GUID_t::unknown() ? related : info.sample_identity.writer_guid();
      sender.client = ToGuid(guid);
      sender.reply_identity = rtps::SampleIdentity();
      sender.reply_identity.writer_guid(guid);
      sender.reply_identity.sequence_number(info.sample_identity.sequence_number());
      si.request_id.writer_guid = sender.client;
      si.request_id.sequence_number = info.sample_identity.sequence_number().to64long();
    }
    handler_(si, Empty_Request{}, sender);
  }

  Error Reply(ReplySender& s) {
    if (s.sent) return Errorf("service %s: the response was already sent", name_);
    s.sent = true;
    bool first_reply = false;
    {
      Participant& p = *participant_;
      std::unique_lock lock(p.events_mu);
      // The client's reply reader among the readers the reply writer matched
      // (both events_mu and matched_mu_ held).
      auto find = [&]() -> ClientReader* {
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
        for (auto& [guid, reader] : matched_) {
          if (SamePrefix(guid, s.request_writer)) return &reader;
        }
        return nullptr;
      };
      // Lock order: events_mu, then matched_mu_.
      auto found = [&] {
        std::lock_guard matched_lock(matched_mu_);
        ClientReader* reader = find();
        if (reader == nullptr) return false;
        first_reply = !reader->replied;
        reader->replied = true;
        return true;
      };
      const auto deadline = Clock::now() + kReplyMatchTimeout;
      if (!p.events_cv.wait_until(lock, deadline, found)) {
        return Errorf("service %s: the client's reply reader did not match within 1s, no reply sent", name_);
      }
    }
    if (s.cyclone && first_reply) std::this_thread::sleep_until(s.received + kCycloneFirstReplyDelay);
    RawSample sample{EncodeEmpty(s.cyclone ? std::optional(s.header) : std::nullopt)};
    const uint64_t mark = LogMark();
    bool ok;
    if (s.cyclone) {
      ok = writer_.writer->write(&sample);
    } else {
      rtps::WriteParams params;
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

  Error Destroy() override {
    FirstError first;
    first.Note(reader_.Close());
    first.Note(writer_.Close());
    return first.Take();
  }

 private:
  // Tracks which readers the reply writer matched, and when: 2.9 cannot list
  // a writer's matched readers itself.
  class Listener final : public dds::DataWriterListener {
   public:
    explicit Listener(EmptyServiceImpl* owner) : owner_(owner) {}
    void on_publication_matched(dds::DataWriter*, const dds::PublicationMatchedStatus& status) override {
      Guid guid = ToGuid(rtps::iHandle2GUID(status.last_subscription_handle));
      {
        std::lock_guard lock(owner_->matched_mu_);
        if (status.current_count_change > 0) {
          owner_->matched_[guid] = ClientReader{};
        } else if (status.current_count_change < 0) {
          owner_->matched_.erase(guid);
        }
      }
      // A reply waits on the participant's events: taking events_mu before
      // the notify means a waiter either sees the change or is woken by it.
      Participant& p = *owner_->participant_;
      std::lock_guard lock(p.events_mu);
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
  Listener listener_;
  struct ClientReader {
    bool replied = false;  // a reply was written to it
  };
  std::mutex matched_mu_;
  std::map<Guid, ClientReader> matched_;  // matched_mu_
};

Error ReplySender::SendResponse(const Empty_Response&) { return service.Reply(*this); }

std::atomic<uint32_t> g_service_counter{0};

}  // namespace

}  // namespace detail

Result<EmptyService*> NewEmptyService(Node& node, std::string_view name, const ServiceOptions& options,
                                      EmptyServiceRequestHandler handler) {
  if (node.impl().closed) return Error("node is closed");
  auto fq = ExpandName(name, node.name(), node.ns());
  if (!fq.ok()) return fq.error();
  std::string rq = DdsRequestTopicName(*fq);
  std::string rr = DdsReplyTopicName(*fq);
  if (options.qos.avoid_ros_namespace_conventions) {
    rq = fq->substr(1) + "Request";
    rr = fq->substr(1) + "Reply";
  }
  detail::Participant& p = detail::ParticipantOf(node);
  // Unique per service: the participant's GUID prefix and a process counter.
  detail::Guid id = detail::ToGuid(p.dds()->guid());
  uint32_t n = ++detail::g_service_counter;
  std::memcpy(id.data() + 12, &n, sizeof(n));
  auto svc = std::make_unique<detail::EmptyServiceImpl>(*fq, std::move(handler));
  Error opened = svc->Open(p, rq, rr, options.qos, detail::GuidText(id));
  return detail::AddToNode<EmptyService>(node, std::move(svc), std::move(opened));
}

}  // namespace robot::ros2
