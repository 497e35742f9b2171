// Peer B: a ROS 2 graph member on Fast DDS, following the conventions of
// Humble's Fast DDS middleware. One machine-readable line per event on stdout.
//
//   fastdds_peer [--domain N] [--transport udp|shm|humble] COMMAND ...
//       udp (default): UDPv4 only, no XML profiles; shm: shared memory only;
//       humble: as a Humble node starts its participant (the loaded XML
//       profiles of FASTRTPS_DEFAULT_PROFILES_FILE, builtin transports, and
//       with ROS_LOCALHOST_ONLY=1 UDPv4 on 127.0.0.1 plus shared memory).
//   fastdds_peer [--domain N] call SERVICE [--count N]
//       an Empty client: each request is written with its related sample
//       identity set to the reply reader's GUID, and only a reply carrying that
//       identity and the request's sequence number counts. "READY" once both
//       endpoints matched, "REPLY seq" per reply (up to 100), "TIMEOUT seq"
//       (exit 1) or "DONE n".
//   fastdds_peer [--domain N] raw TOPIC TYPE HEX...
//       writes each HEX payload (encapsulation header included) as one sample
//       of DDS type TYPE on DDS topic TOPIC once a reader matched: "MATCHED",
//       "SENT n", "ACKED".
//
// Samples are raw payloads, so any bytes (malformed ones too) can be sent.
// Every wait is capped at 20 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/rtps/common/WriteParams.h>
#include <fastdds/dds/core/condition/WaitSet.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/ReadCondition.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;
using eprosima::fastrtps::Duration_t;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

namespace {

constexpr auto kWaitCap = std::chrono::seconds(20);

void Line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fastdds_peer: %s\n", what.c_str());
  std::exit(2);
}

// Samples are opaque byte strings: the payload as it goes on the wire.
using Bytes = std::vector<unsigned char>;

class OpaqueType final : public fdds::TopicDataType {
 public:
  explicit OpaqueType(const std::string& name) {
    setName(name.c_str());
    m_typeSize = 64;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }
  bool serialize(void* data, rtps::SerializedPayload_t* payload) override {
    const Bytes& b = *static_cast<Bytes*>(data);
    if (payload->max_size < b.size() || b.size() < 2) return false;
    std::copy(b.begin(), b.end(), payload->data);
    payload->length = static_cast<uint32_t>(b.size());
    payload->encapsulation = b[1] == 1 ? CDR_LE : CDR_BE;
    return true;
  }
  bool deserialize(rtps::SerializedPayload_t* payload, void* data) override {
    static_cast<Bytes*>(data)->assign(payload->data, payload->data + payload->length);
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
    auto n = static_cast<uint32_t>(static_cast<Bytes*>(data)->size());
    return [n] { return n; };
  }
  void* createData() override { return new Bytes; }
  void deleteData(void* data) override { delete static_cast<Bytes*>(data); }
  bool getKey(void*, rtps::InstanceHandle_t*, bool) override { return false; }
};

struct Peer {
  fdds::DomainParticipant* participant = nullptr;
  fdds::Publisher* publisher = nullptr;
  fdds::Subscriber* subscriber = nullptr;

  Peer(int domain, const std::string& transport) {
    namespace ft = eprosima::fastdds::rtps;
    fdds::DomainParticipantQos q;
    if (transport == "humble") {
      auto* factory = fdds::DomainParticipantFactory::get_instance();
      factory->load_profiles();
      q = factory->get_default_participant_qos();
      const char* local = std::getenv("ROS_LOCALHOST_ONLY");
      if (local != nullptr && std::string(local) == "1") {
        auto udp = std::make_shared<ft::UDPv4TransportDescriptor>();
        udp->interfaceWhiteList.emplace_back("127.0.0.1");
        q.transport().user_transports.push_back(udp);
        q.transport().user_transports.push_back(std::make_shared<ft::SharedMemTransportDescriptor>());
        q.transport().use_builtin_transports = false;
      }
    } else {
      q.transport().use_builtin_transports = false;
      if (transport == "shm") {
        q.transport().user_transports.push_back(std::make_shared<ft::SharedMemTransportDescriptor>());
      } else {
        q.transport().user_transports.push_back(std::make_shared<ft::UDPv4TransportDescriptor>());
      }
    }
    const std::string enclave = "enclave=/;";
    std::vector<rtps::octet> ud(enclave.begin(), enclave.end());
    ud.push_back(0);
    q.user_data().data_vec(ud);
    participant = fdds::DomainParticipantFactory::get_instance()->create_participant(domain, q);
    if (participant == nullptr) Die("cannot create the participant");
    publisher = participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    subscriber = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
  }

  fdds::Topic* Topic(const std::string& name, const std::string& type) {
    if (participant->find_type(type).empty()) fdds::TypeSupport(new OpaqueType(type)).register_type(participant);
    fdds::Topic* t = participant->create_topic(name, type, fdds::TOPIC_QOS_DEFAULT);
    if (t == nullptr) Die("cannot create topic " + name);
    return t;
  }

  // The ROS 2 services profile: reliable, volatile, keep last 10.
  template <typename Q>
  static void Services(Q& q) {
    q.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    q.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
    q.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
    q.history().depth = 10;
    q.data_sharing().off();
    q.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  }

  fdds::DataWriter* Writer(fdds::Topic* t) {
    fdds::DataWriterQos q = fdds::DATAWRITER_QOS_DEFAULT;
    Services(q);
    q.reliable_writer_qos().times.heartbeatPeriod = Duration_t(0, 100'000'000);
    fdds::DataWriter* w = publisher->create_datawriter(t, q);
    if (w == nullptr) Die("cannot create a writer");
    return w;
  }

  fdds::DataReader* Reader(fdds::Topic* t) {
    fdds::DataReaderQos q = fdds::DATAREADER_QOS_DEFAULT;
    Services(q);
    fdds::DataReader* r = subscriber->create_datareader(t, q);
    if (r == nullptr) Die("cannot create a reader");
    return r;
  }
};

int Matched(fdds::DataWriter* w) {
  fdds::PublicationMatchedStatus s;
  w->get_publication_matched_status(s);
  return s.current_count;
}

int Matched(fdds::DataReader* r) {
  fdds::SubscriptionMatchedStatus s;
  r->get_subscription_matched_status(s);
  return s.current_count;
}

template <typename Pred>
bool Poll(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitCap;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int Call(Peer& peer, const std::string& service, long count) {
  fdds::DataWriter* w = peer.Writer(peer.Topic("rq" + service + "Request", "std_srvs::srv::dds_::Empty_Request_"));
  fdds::DataReader* r = peer.Reader(peer.Topic("rr" + service + "Reply", "std_srvs::srv::dds_::Empty_Response_"));
  if (!Poll([&] { return Matched(w) > 0 && Matched(r) > 0; })) {
    Line("TIMEOUT available");
    return 1;
  }
  Line("READY");
  fdds::ReadCondition* cond =
      r->create_readcondition(fdds::NOT_READ_SAMPLE_STATE, fdds::ANY_VIEW_STATE, fdds::ANY_INSTANCE_STATE);
  fdds::WaitSet ws;
  ws.attach_condition(*cond);
  long answered = 0;
  for (long i = 1; i <= count; ++i) {
    Bytes request = {0x00, 0x01, 0x00, 0x00, 0x00};
    rtps::WriteParams params;
    params.related_sample_identity().writer_guid(r->guid());
    if (!w->write(&request, params)) Die("write failed");
    const rtps::SampleIdentity sent = params.sample_identity();
    bool got = false;
    const auto deadline = std::chrono::steady_clock::now() + kWaitCap;
    while (!got && std::chrono::steady_clock::now() < deadline) {
      fdds::ConditionSeq active;
      ws.wait(active, Duration_t(1, 0));
      Bytes reply;
      fdds::SampleInfo info;
      while (r->take_next_sample(&reply, &info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data) continue;
        const rtps::SampleIdentity& rel = info.related_sample_identity;
        if (rel.writer_guid() == r->guid() && rel.sequence_number() == sent.sequence_number()) got = true;
      }
    }
    if (!got) {
      Line("TIMEOUT " + std::to_string(i));
      return 1;
    }
    ++answered;
    if (count <= 100) Line("REPLY " + std::to_string(i));
  }
  ws.detach_condition(*cond);
  r->delete_readcondition(cond);
  Line("DONE " + std::to_string(answered));
  return 0;
}

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

int Raw(Peer& peer, const std::string& topic, const std::string& type, const std::vector<std::string>& hex) {
  fdds::DataWriter* w = peer.Writer(peer.Topic(topic, type));
  if (!Poll([&] { return Matched(w) > 0; })) {
    Line("TIMEOUT matching");
    return 1;
  }
  Line("MATCHED");
  for (const std::string& h : hex) {
    Bytes b = FromHex(h);
    if (!w->write(&b)) Die("write failed");
  }
  Line("SENT " + std::to_string(hex.size()));
  if (w->wait_for_acknowledgments(Duration_t(20, 0)) == ReturnCode_t::RETCODE_OK) Line("ACKED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int domain = std::getenv("ROS_DOMAIN_ID") ? std::atoi(std::getenv("ROS_DOMAIN_ID")) : 0;
  if (args.size() >= 2 && args[0] == "--domain") {
    domain = std::atoi(args[1].c_str());
    args.erase(args.begin(), args.begin() + 2);
  }
  std::string transport = "udp";
  if (args.size() >= 2 && args[0] == "--transport") {
    transport = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || (transport != "udp" && transport != "shm" && transport != "humble")) {
    std::fprintf(stderr,
                 "usage: fastdds_peer [--domain N] [--transport udp|shm|humble] call SERVICE [--count N] | raw TOPIC "
                 "TYPE HEX...\n");
    return 2;
  }
  Peer peer(domain, transport);
  int rc = 2;
  if (args[0] == "call" && args.size() >= 2) {
    long count = args.size() >= 4 && args[2] == "--count" ? std::atol(args[3].c_str()) : 1;
    rc = Call(peer, args[1], count);
  } else if (args[0] == "raw" && args.size() >= 4) {
    rc = Raw(peer, args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  }
  // Deleting the participant announces its end, so others drop it at once.
  peer.participant->delete_contained_entities();
  fdds::DomainParticipantFactory::get_instance()->delete_participant(peer.participant);
  return rc;
}
