// Contexts, participants, nodes, the graph announcement and the spin.
#include <algorithm>
#include <cstring>
#include <deque>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/log/Log.hpp>

#include "robotlib/base/gofmt.h"
#include "ros2/cdr.h"
#include "ros2/dds_internal.h"
#include "ros2/names.h"

namespace robot::ros2 {
namespace detail {

namespace {

using eprosima::fastrtps::Duration_t;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

constexpr const char* kGraphTopic = "ros_discovery_info";
constexpr const char* kGraphType = "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";
constexpr const char* kEnclave = "enclave=/;";
// Humble's graph ids are 24 bytes: the 16-byte GUID and 8 zero bytes.
constexpr size_t kGidSize = 24;

// Payload pools start at this size and grow for larger samples.
constexpr uint32_t kInitialPayloadSize = 256;
// A reliable writer announces its state this often, so a reader that missed
// a sample or matched late is repaired quickly (Fast DDS's default is 3 s).
const Duration_t kHeartbeatPeriod{0, 100'000'000};
const Duration_t kMaxBlockingTime{0, 100'000'000};

}  // namespace

const char* RcText(const ReturnCode_t& rc) {
  switch (rc()) {
    case ReturnCode_t::RETCODE_OK: return "ok";
    case ReturnCode_t::RETCODE_ERROR: return "error";
    case ReturnCode_t::RETCODE_UNSUPPORTED: return "unsupported";
    case ReturnCode_t::RETCODE_BAD_PARAMETER: return "bad parameter";
    case ReturnCode_t::RETCODE_PRECONDITION_NOT_MET: return "precondition not met";
    case ReturnCode_t::RETCODE_OUT_OF_RESOURCES: return "out of resources";
    case ReturnCode_t::RETCODE_NOT_ENABLED: return "not enabled";
    case ReturnCode_t::RETCODE_IMMUTABLE_POLICY: return "immutable policy";
    case ReturnCode_t::RETCODE_INCONSISTENT_POLICY: return "inconsistent policy";
    case ReturnCode_t::RETCODE_ALREADY_DELETED: return "already deleted";
    case ReturnCode_t::RETCODE_TIMEOUT: return "timeout";
    case ReturnCode_t::RETCODE_NO_DATA: return "no data";
    case ReturnCode_t::RETCODE_ILLEGAL_OPERATION: return "illegal operation";
    default: return "unknown return code";
  }
}

namespace {

Duration_t ToDuration(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return eprosima::fastrtps::c_TimeInfinite;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (s.count() >= std::numeric_limits<int32_t>::max()) return eprosima::fastrtps::c_TimeInfinite;
  return Duration_t(static_cast<int32_t>(s.count()), static_cast<uint32_t>((d - s).count()));
}

// The value of `key` in user data "k=v;k=v;" (a NUL may end it); "" when absent.
std::string UserDataValue(const std::vector<uint8_t>& data, std::string_view key) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(pos, end - pos);
    if (item.size() > key.size() && item.substr(0, key.size()) == key && item[key.size()] == '=') {
      return std::string(item.substr(key.size() + 1));
    }
    pos = end + 1;
  }
  return "";
}

// Log sink state: the last entries, numbered.
struct LogState {
  std::mutex mu;
  uint64_t seq = 0;
  std::deque<std::pair<uint64_t, std::string>> entries;
};
LogState& Logs() {
  static auto* state = new LogState;  // outlives Fast DDS's logging thread
  return *state;
}

class LogSink final : public dds::LogConsumer {
 public:
  void Consume(const dds::Log::Entry& entry) override {
    if (entry.kind == dds::Log::Kind::Info) return;
    LogState& s = Logs();
    std::lock_guard lock(s.mu);
    s.entries.emplace_back(++s.seq, entry.message);
    while (s.entries.size() > 32) s.entries.pop_front();
  }
};

// Fast DDS 2.9 is not safe against participants made or deleted at the same
// moment on two threads (its domain singleton starts lazily; it reads the
// user name through getpwuid's static buffer), which the two nodes of the
// service may do.
std::mutex& FactoryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

Guid ToGuid(const rtps::GUID_t& guid) {
  Guid out{};
  std::memcpy(out.data(), guid.guidPrefix.value, 12);
  std::memcpy(out.data() + 12, guid.entityId.value, 4);
  return out;
}

rtps::GUID_t FromGuid(const Guid& guid) {
  rtps::GUID_t out;
  std::memcpy(out.guidPrefix.value, guid.data(), 12);
  std::memcpy(out.entityId.value, guid.data() + 12, 4);
  return out;
}

std::string GuidText(const Guid& guid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : guid) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::chrono::system_clock::time_point ToTimePoint(const rtps::Time_t& t) {
  if (t.seconds() < 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanosec())));
}

RawType::RawType(const std::string& dds_type_name) {
  setName(dds_type_name.c_str());
  m_typeSize = kInitialPayloadSize;
  m_isGetKeyDefined = false;
  auto_fill_type_object(false);
  auto_fill_type_information(false);
}

bool RawType::serialize(void* data, rtps::SerializedPayload_t* payload) {
  const auto& bytes = static_cast<RawSample*>(data)->bytes;
  if (bytes.size() < kCdrHeaderSize || payload->max_size < bytes.size()) return false;
  std::memcpy(payload->data, bytes.data(), bytes.size());
  payload->length = static_cast<uint32_t>(bytes.size());
  payload->encapsulation = bytes[1] == 0 ? CDR_BE : CDR_LE;
  return true;
}

bool RawType::deserialize(rtps::SerializedPayload_t* payload, void* data) {
  auto& bytes = static_cast<RawSample*>(data)->bytes;
  bytes.assign(payload->data, payload->data + payload->length);
  return true;
}

std::function<uint32_t()> RawType::getSerializedSizeProvider(void* data) {
  size_t n = static_cast<RawSample*>(data)->bytes.size();
  return [n] { return static_cast<uint32_t>(n); };
}

void* RawType::createData() { return new RawSample; }
void RawType::deleteData(void* data) { delete static_cast<RawSample*>(data); }
bool RawType::getKey(void*, rtps::InstanceHandle_t*, bool) { return false; }

void InstallLogSink() {
  static std::once_flag once;
  std::call_once(once, [] {
    dds::Log::ClearConsumers();
    dds::Log::RegisterConsumer(std::make_unique<LogSink>());
  });
}

uint64_t LogMark() {
  LogState& s = Logs();
  std::lock_guard lock(s.mu);
  return s.seq;
}

std::string LogSince(uint64_t mark) {
  dds::Log::Flush();
  LogState& s = Logs();
  std::lock_guard lock(s.mu);
  std::string out;
  for (const auto& [seq, message] : s.entries) {
    if (seq <= mark) continue;
    if (!out.empty()) out += "; ";
    out += message;
  }
  return out;
}

Error DdsError(uint64_t mark, std::string what) {
  std::string reason = LogSince(mark);
  if (reason.empty()) return Error(std::move(what));
  return Error(what + ": " + reason);
}

namespace {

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
    q.history().depth = std::max(qos.depth, 1);
    auto& limits = q.resource_limits();
    if (limits.max_samples_per_instance < q.history().depth) {
      limits.max_samples_per_instance = q.history().depth;
      limits.max_samples = std::max(limits.max_samples, q.history().depth);
    }
  }
  q.deadline().period = ToDuration(qos.deadline);
  q.lifespan().duration = ToDuration(qos.lifespan);
  q.liveliness().kind = dds::AUTOMATIC_LIVELINESS_QOS;
  q.liveliness().lease_duration = ToDuration(qos.liveliness_lease);
  q.liveliness().announcement_period = eprosima::fastrtps::c_TimeInfinite;
  q.data_sharing().off();
  q.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
}

}  // namespace

dds::DataReaderQos ReaderQos(const Qos& qos, dds::DataReaderQos q) {
  SetCommonQos(q, qos);
  q.type_consistency().representation.m_value = {dds::XCDR_DATA_REPRESENTATION};
  return q;
}

dds::DataWriterQos WriterQos(const Qos& qos, dds::DataWriterQos q) {
  SetCommonQos(q, qos);
  q.representation().m_value = {dds::XCDR_DATA_REPRESENTATION};
  q.writer_data_lifecycle().autodispose_unregistered_instances = false;
  q.publish_mode().kind = dds::SYNCHRONOUS_PUBLISH_MODE;
  q.reliable_writer_qos().times.heartbeatPeriod = kHeartbeatPeriod;
  return q;
}

void SetUserData(dds::UserDataQosPolicy& policy, const std::string& text) {
  policy.data_vec(std::vector<uint8_t>(text.begin(), text.end()));
}

// Keeps the "clientid" of discovered endpoints, which Cyclone-style clients
// put on their request writer and reply reader.
class Participant::Listener final : public dds::DomainParticipantListener {
 public:
  explicit Listener(Participant* owner) : owner_(owner) {}

  void on_subscriber_discovery(dds::DomainParticipant*, rtps::ReaderDiscoveryInfo&& info) override {
    Record(ToGuid(info.info.guid()), info.info.m_qos.m_userData.data_vec(),
           info.status == rtps::ReaderDiscoveryInfo::REMOVED_READER);
  }
  void on_publisher_discovery(dds::DomainParticipant*, rtps::WriterDiscoveryInfo&& info) override {
    Record(ToGuid(info.info.guid()), info.info.m_qos.m_userData.data_vec(),
           info.status == rtps::WriterDiscoveryInfo::REMOVED_WRITER);
  }

 private:
  void Record(const Guid& guid, const std::vector<uint8_t>& user_data, bool removed) {
    std::string id = removed ? "" : UserDataValue(user_data, "clientid");
    std::lock_guard lock(owner_->events_mu);
    if (id.empty()) {
      owner_->client_ids_.erase(guid);
    } else {
      owner_->client_ids_[guid] = std::move(id);
    }
    owner_->events_cv.notify_all();
  }

  Participant* owner_;
};

Result<std::unique_ptr<Participant>> Participant::Create(const ContextOptions& options) {
  InstallLogSink();
  const uint64_t mark = LogMark();
  dds::DomainParticipantQos q;
  {
    // As a Humble node joins: from the robot's XML profiles
    // (FASTRTPS_DEFAULT_PROFILES_FILE: peers, port base, whitelists, ...),
    // with Fast DDS's builtin transports, UDPv4 and shared memory.
    std::lock_guard lock(FactoryMutex());
    auto* factory = dds::DomainParticipantFactory::get_instance();
    (void)factory->load_profiles();  // a bad file is logged by Fast DDS; its defaults stay
    q = factory->get_default_participant_qos();
  }
  SetUserData(q.user_data(), kEnclave);
  if (options.localhost_only) {
    // UDPv4 on 127.0.0.1 only, but still shared memory: nodes on this host
    // that disagree about ROS_LOCALHOST_ONLY keep meeting over it.
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList.emplace_back("127.0.0.1");
    q.transport().user_transports.push_back(udp);
    q.transport().user_transports.push_back(std::make_shared<eprosima::fastdds::rtps::SharedMemTransportDescriptor>());
    q.transport().use_builtin_transports = false;
  }
  // RTPS ports are portBase + domainIDGain * domain + an offset (+ 2 per
  // participant); 7400 + 250 * domain + up to 11 by default. Past 65535 (above
  // domain 232 by default) Fast DDS 2.9 ends the whole process (exit(1))
  // instead of failing the call.
  const auto& port = q.wire_protocol().port;
  const uint64_t last_offset = std::max({port.offsetd0, port.offsetd1, port.offsetd2, port.offsetd3});
  if (uint64_t{port.portBase} + uint64_t{port.domainIDGain} * options.domain_id + last_offset > 65535) {
    return Errorf("failed to create the DDS participant on domain %d: its RTPS ports would pass 65535",
                  options.domain_id);
  }
  // Discovery data of a large graph passes the preallocated size.
  q.wire_protocol().builtin.readerHistoryMemoryPolicy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  q.wire_protocol().builtin.writerHistoryMemoryPolicy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;

  std::unique_ptr<Participant> p(new Participant);
  p->listener_ = std::make_unique<Listener>(p.get());
  {
    std::lock_guard lock(FactoryMutex());
    p->participant_ = dds::DomainParticipantFactory::get_instance()->create_participant(
        options.domain_id, q, p->listener_.get(), dds::StatusMask::none());
  }
  if (p->participant_ == nullptr) {
    return DdsError(mark, Sprintf("failed to create the DDS participant on domain %d", options.domain_id));
  }
  auto fail = [&](std::string what) -> Error {
    Error e = DdsError(mark, std::move(what));
    if (p->Destroy()) (void)p.release();  // DDS may still call its listener
    return e;
  };
  p->publisher_ = p->participant_->create_publisher(dds::PUBLISHER_QOS_DEFAULT, nullptr, dds::StatusMask::none());
  if (p->publisher_ == nullptr) return fail("failed to create the DDS publisher");
  p->subscriber_ = p->participant_->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT, nullptr, dds::StatusMask::none());
  if (p->subscriber_ == nullptr) return fail("failed to create the DDS subscriber");

  auto topic = p->AcquireTopic(kGraphTopic, kGraphType);
  if (!topic.ok()) return fail(topic.error().message());
  p->graph_topic_ = *topic;
  Qos graph_qos;
  graph_qos.depth = 1;
  graph_qos.durability = Qos::Durability::kTransientLocal;
  p->graph_writer_ = p->publisher_->create_datawriter(
      p->graph_topic_, WriterQos(graph_qos, p->ProfileWriterQos(kGraphTopic)), nullptr, dds::StatusMask::none());
  if (p->graph_writer_ == nullptr) return fail("failed to create the ros_discovery_info writer");
  Error published;
  {
    std::lock_guard lock(p->mu_);
    published = p->PublishGraphLocked();
  }
  if (published) return fail(published.message());
  return p;
}

Participant::~Participant() = default;

Error Participant::Destroy() {
  if (participant_ == nullptr) return {};
  Error first;
  auto note = [&first](const ReturnCode_t& rc, const char* what) {
    if (rc != ReturnCode_t::RETCODE_OK && !first) first = Errorf("failed to delete the %s: %s", what, RcText(rc));
  };
  std::lock_guard lock(mu_);
  if (graph_writer_ != nullptr) note(publisher_->delete_datawriter(graph_writer_), "ros_discovery_info writer");
  graph_writer_ = nullptr;
  for (auto& [name, ref] : topics_) note(participant_->delete_topic(ref.topic), "DDS topic");
  topics_.clear();
  graph_topic_ = nullptr;
  if (publisher_ != nullptr) note(participant_->delete_publisher(publisher_), "DDS publisher");
  if (subscriber_ != nullptr) note(participant_->delete_subscriber(subscriber_), "DDS subscriber");
  publisher_ = nullptr;
  subscriber_ = nullptr;
  {
    std::lock_guard factory(FactoryMutex());
    note(dds::DomainParticipantFactory::get_instance()->delete_participant(participant_), "DDS participant");
  }
  participant_ = nullptr;
  return first;
}

Result<dds::Topic*> Participant::AcquireTopic(const std::string& name, const std::string& dds_type) {
  std::lock_guard lock(mu_);
  if (auto it = topics_.find(name); it != topics_.end()) {
    if (it->second.topic->get_type_name() != dds_type) {
      return Errorf("topic %s already has type %s, not %s", name, it->second.topic->get_type_name(), dds_type);
    }
    ++it->second.refs;
    return it->second.topic;
  }
  const uint64_t mark = LogMark();
  if (participant_->find_type(dds_type).empty()) {
    dds::TypeSupport type(new RawType(dds_type));
    if (type.register_type(participant_) != ReturnCode_t::RETCODE_OK) {
      return DdsError(mark, Sprintf("failed to register the DDS type %s", dds_type));
    }
  }
  dds::Topic* topic =
      participant_->create_topic(name, dds_type, dds::TOPIC_QOS_DEFAULT, nullptr, dds::StatusMask::none());
  if (topic == nullptr) return DdsError(mark, Sprintf("failed to create the DDS topic %s", name));
  topics_.emplace(name, TopicRef{topic, 1});
  return topic;
}

dds::DataReaderQos Participant::ProfileReaderQos(const std::string& topic) const {
  dds::DataReaderQos q = subscriber_->get_default_datareader_qos();
  (void)subscriber_->get_datareader_qos_from_profile(topic, q);  // none: the default stays
  return q;
}

dds::DataWriterQos Participant::ProfileWriterQos(const std::string& topic) const {
  dds::DataWriterQos q = publisher_->get_default_datawriter_qos();
  (void)publisher_->get_datawriter_qos_from_profile(topic, q);  // none: the default stays
  return q;
}

Error Participant::ReleaseTopic(dds::Topic* topic) {
  std::lock_guard lock(mu_);
  for (auto it = topics_.begin(); it != topics_.end(); ++it) {
    if (it->second.topic != topic) continue;
    if (--it->second.refs > 0) return {};
    topics_.erase(it);
    ReturnCode_t rc = participant_->delete_topic(topic);
    if (rc != ReturnCode_t::RETCODE_OK) return Errorf("failed to delete the DDS topic: %s", RcText(rc));
    return {};
  }
  return {};
}

void Participant::SetNode(const void* key, NodeEntry entry) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(nodes_.begin(), nodes_.end(), [key](const auto& n) { return n.first == key; });
  if (it == nodes_.end()) {
    nodes_.emplace_back(key, std::move(entry));
  } else {
    it->second = std::move(entry);
  }
  (void)PublishGraphLocked();
}

void Participant::RemoveNode(const void* key) {
  std::lock_guard lock(mu_);
  std::erase_if(nodes_, [key](const auto& n) { return n.first == key; });
  (void)PublishGraphLocked();
}

std::string Participant::ClientIdLocked(const Guid& guid) const {
  auto it = client_ids_.find(guid);
  return it == client_ids_.end() ? "" : it->second;
}

namespace {

void WriteGid(CdrWriter& w, const Guid& guid) {
  uint8_t gid[kGidSize] = {};
  std::memcpy(gid, guid.data(), guid.size());
  w.WriteOctets(gid, kGidSize);
}

}  // namespace

// rmw_dds_common/msg/ParticipantEntitiesInfo as Humble lays it out:
// Gid gid; NodeEntitiesInfo[] {ns, name, Gid[] readers, Gid[] writers}.
Error Participant::PublishGraphLocked() {
  if (graph_writer_ == nullptr) return {};
  CdrWriter w;
  WriteGid(w, ToGuid(participant_->guid()));
  w.WriteCount(nodes_.size());
  for (const auto& [key, node] : nodes_) {
    w.Write(node.ns);
    w.Write(node.name);
    w.WriteCount(node.readers.size());
    for (const Guid& g : node.readers) WriteGid(w, g);
    w.WriteCount(node.writers.size());
    for (const Guid& g : node.writers) WriteGid(w, g);
  }
  RawSample sample{std::move(w).Take()};
  if (!graph_writer_->write(&sample)) return Error("failed to publish on ros_discovery_info");
  return {};
}

}  // namespace detail

// ---- Context ----

Context::Context(ContextOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }
Context::~Context() = default;

Result<std::shared_ptr<Context>> Context::New(ContextOptions options) {
  return std::shared_ptr<Context>(new Context(std::move(options)));
}

const ContextOptions& Context::options() const { return impl_->options; }

size_t LiveParticipants(uint32_t domain_id) {
  return detail::dds::DomainParticipantFactory::get_instance()->lookup_participants(domain_id).size();
}

// ---- Node ----

void Node::Impl::Add(std::unique_ptr<detail::Endpoint> endpoint) {
  std::lock_guard lock(mu);
  if (detail::dds::Condition* c = endpoint->condition()) waitset.attach_condition(*c);
  endpoints.push_back(std::move(endpoint));
  AnnounceLocked();
}

void Node::Impl::AnnounceLocked() {
  detail::Participant::NodeEntry entry{ns, name, {}, {}};
  for (const auto& e : endpoints) e->Gids(entry.readers, entry.writers);
  participant->SetNode(this, std::move(entry));
}

Node::Node(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Node::~Node() {
  (void)Close();
  impl_->waitset.detach_condition(impl_->stop_guard);
}

Result<std::unique_ptr<Node>> Node::New(const std::shared_ptr<Context>& context, std::string_view name,
                                        std::string_view ns) {
  if (!context) return Error("node needs a context");
  if (Error e = ValidateNodeName(name)) return e;
  if (Error e = ValidateNamespace(ns)) return e;
  auto impl = std::make_unique<Impl>();
  impl->context = context;
  impl->name = name;
  impl->ns = ns.empty() ? "/" : std::string(ns);
  Context::Impl& ci = context->impl();
  {
    std::lock_guard lock(ci.mu);
    if (!ci.participant) {
      auto p = detail::Participant::Create(ci.options);
      if (!p.ok()) return p.error();
      ci.participant = std::move(*p);
    }
    ++ci.nodes;
    impl->participant = ci.participant.get();
  }
  impl->waitset.attach_condition(impl->stop_guard);
  {
    std::lock_guard lock(impl->mu);
    impl->AnnounceLocked();
  }
  return std::unique_ptr<Node>(new Node(std::move(impl)));
}

Error Node::Close() {
  Impl& im = *impl_;
  if (im.closed) return {};
  im.closed = true;
  Error first;
  // Leave the graph first, so no observer sees endpoints that are going.
  im.participant->RemoveNode(&im);
  {
    std::lock_guard lock(im.mu);
    for (auto& e : im.endpoints) {
      if (detail::dds::Condition* c = e->condition()) im.waitset.detach_condition(*c);
      Error err = e->Destroy();
      if (err && !first) first = err;
      // DDS may still call into an entity it did not delete: keep it alive.
      if (err) (void)e.release();
    }
    im.endpoints.clear();
  }
  Context::Impl& ci = im.context->impl();
  std::lock_guard lock(ci.mu);
  if (--ci.nodes == 0) {
    Error err = ci.participant->Destroy();
    if (err && !first) first = err;
    if (err) {
      (void)ci.participant.release();  // its listener may still be called
    } else {
      ci.participant.reset();
    }
  }
  im.participant = nullptr;
  return first;
}

const std::string& Node::name() const { return impl_->name; }
const std::string& Node::ns() const { return impl_->ns; }
const std::shared_ptr<Context>& Node::context() const { return impl_->context; }

void Node::Stop(Error reason) {
  std::lock_guard lock(impl_->mu);
  impl_->stop_reason = std::move(reason);
  impl_->stop_guard.set_trigger_value(true);
}

Error Node::Spin() {
  Impl& im = *impl_;
  if (im.closed) return Error("spin on a closed node");
  std::vector<detail::Endpoint*> ready;
  while (true) {
    detail::dds::ConditionSeq active;
    auto rc = im.waitset.wait(active, eprosima::fastrtps::c_TimeInfinite);
    if (rc != detail::ReturnCode_t::RETCODE_OK) return Errorf("waiting for samples failed: %s", detail::RcText(rc));
    ready.clear();
    {
      std::lock_guard lock(im.mu);
      if (im.stop_guard.get_trigger_value()) {
        im.stop_guard.set_trigger_value(false);
        Error reason = std::move(im.stop_reason);
        im.stop_reason = Error();
        return reason;
      }
      for (const auto& e : im.endpoints) {
        detail::dds::Condition* c = e->condition();
        if (c != nullptr && std::find(active.begin(), active.end(), c) != active.end()) ready.push_back(e.get());
      }
    }
    for (detail::Endpoint* e : ready) e->OnReady();
  }
}

}  // namespace robot::ros2
