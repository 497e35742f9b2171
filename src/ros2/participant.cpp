// The DDS participant: its entities, shared topics and the graph announcement.
#include <algorithm>
#include <cstring>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "robotlib/base/gofmt.h"
#include "ros2/cdr.h"
#include "ros2/dds_internal.h"

namespace robot::ros2::detail {

namespace {

constexpr const char* kGraphTopic = "ros_discovery_info";
constexpr const char* kGraphType = "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";
constexpr const char* kEnclave = "enclave=/;";
// Humble's graph ids are 24 bytes: the 16-byte GUID and 8 zero bytes.
constexpr size_t kGidSize = 24;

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

// Fast DDS 2.9 is not safe against participants made or deleted at the same
// moment on two threads (its domain singleton starts lazily; it reads the
// user name through getpwuid's static buffer), which the two nodes of the
// service may do.
std::mutex& FactoryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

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
  FirstError first;
  std::lock_guard lock(mu_);
  if (graph_writer_ != nullptr)
    first.NoteDelete(publisher_->delete_datawriter(graph_writer_), "ros_discovery_info writer");
  graph_writer_ = nullptr;
  for (auto& [name, ref] : topics_) first.NoteDelete(participant_->delete_topic(ref.topic), "DDS topic");
  topics_.clear();
  graph_topic_ = nullptr;
  if (publisher_ != nullptr) first.NoteDelete(participant_->delete_publisher(publisher_), "DDS publisher");
  if (subscriber_ != nullptr) first.NoteDelete(participant_->delete_subscriber(subscriber_), "DDS subscriber");
  publisher_ = nullptr;
  subscriber_ = nullptr;
  {
    std::lock_guard factory(FactoryMutex());
    first.NoteDelete(dds::DomainParticipantFactory::get_instance()->delete_participant(participant_),
                     "DDS participant");
  }
  participant_ = nullptr;
  return first.Take();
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

}  // namespace robot::ros2::detail
