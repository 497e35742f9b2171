// Fast DDS support for the layer: return-code texts, the log sink, GUID
// helpers and the raw payload type.
#include <cstring>
#include <deque>

#include <fastdds/dds/log/Log.hpp>

#include "ros2/cdr.h"
#include "ros2/dds_internal.h"

namespace robot::ros2::detail {

namespace {

// Payload pools start at this size and grow for larger samples.
constexpr uint32_t kInitialPayloadSize = 256;

}  // namespace

// Maps a return code to the short text that error messages put after a colon, as
// FirstError::NoteDelete and failed takes do.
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
    // Codes outside the listed ones still give a readable text.
    default: return "unknown return code";
  }
}

namespace {

// Log sink state: the last entries, numbered.
struct LogState {
  std::mutex mu;
  // Number of the newest entry, 0 before any; it only grows, even as old entries are dropped, so a
  // mark taken by LogMark stays comparable.
  uint64_t seq = 0;
  // Each entry paired with its number, oldest first; at most 32 are kept.
  std::deque<std::pair<uint64_t, std::string>> entries;
};
LogState& Logs() {
  static auto* state = new LogState;  // outlives Fast DDS's logging thread
  return *state;
}

class LogSink final : public dds::LogConsumer {
 public:
  void Consume(const dds::Log::Entry& entry) override {
    // Info entries are not kept, so only warnings and errors can become the reason in an error.
    if (entry.kind == dds::Log::Kind::Info) return;
    LogState& s = Logs();
    std::lock_guard lock(s.mu);
    // The entry is numbered before the oldest ones are trimmed; a mark more than 32 entries old
    // just loses the earliest reasons.
    s.entries.emplace_back(++s.seq, entry.message);
    while (s.entries.size() > 32) s.entries.pop_front();
  }
};

}  // namespace

// Prefix first, then entity id, so bytes 0..11 identify the participant (what SamePrefix compares)
// and byte 15 is the entity id's last byte.
Guid ToGuid(const rtps::GUID_t& guid) {
  Guid out{};
  std::memcpy(out.data(), guid.guidPrefix.value, 12);
  std::memcpy(out.data() + 12, guid.entityId.value, 4);
  return out;
}

// Inverse of ToGuid: FromGuid(ToGuid(g)) gives back g.
rtps::GUID_t FromGuid(const Guid& guid) {
  rtps::GUID_t out;
  std::memcpy(out.guidPrefix.value, guid.data(), 12);
  std::memcpy(out.entityId.value, guid.data() + 12, 4);
  return out;
}

// High nibble first for each byte, e.g. a byte 0xa5 gives "a5", so 16 bytes give 32 lowercase
// digits.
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
  // A negative seconds field gives the default (epoch) time point instead of a time before 1970.
  if (t.seconds() < 0) return {};
  // Seconds and nanoseconds are summed first, then cast to the clock's own tick, which truncates
  // anything finer.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanosec())));
}

RawType::RawType(const std::string& dds_type_name) {
  setName(dds_type_name.c_str());
  m_typeSize = kInitialPayloadSize;
  // Marks the type keyless, so DDS keeps every sample in one instance and needs no key from
  // getKey.
  m_isGetKeyDefined = false;
  auto_fill_type_object(false);
  auto_fill_type_information(false);
}

bool RawType::serialize(void* data, rtps::SerializedPayload_t* payload) {
  const auto& bytes = static_cast<RawSample*>(data)->bytes;
  // Rejects samples shorter than the encapsulation header or longer than the payload buffer DDS
  // offered; the write then fails.
  if (bytes.size() < kCdrHeaderSize || payload->max_size < bytes.size()) return false;
  std::memcpy(payload->data, bytes.data(), bytes.size());
  payload->length = static_cast<uint32_t>(bytes.size());
  // The second byte of the RTPS encapsulation identifier picks the byte order: 0 means big-endian
  // CDR, anything else is taken as little-endian.
  payload->encapsulation = bytes[1] == 0 ? CDR_BE : CDR_LE;
  return true;
}

bool RawType::deserialize(rtps::SerializedPayload_t* payload, void* data) {
  auto& bytes = static_cast<RawSample*>(data)->bytes;
  // Copies the whole payload, header included, and always succeeds, so a bad body reaches the take
  // and is judged by the cdr decoder.
  bytes.assign(payload->data, payload->data + payload->length);
  return true;
}

// The size is captured by value now, so the provider reports the sample as it was at this call.
std::function<uint32_t()> RawType::getSerializedSizeProvider(void* data) {
  size_t n = static_cast<RawSample*>(data)->bytes.size();
  return [n] { return static_cast<uint32_t>(n); };
}

void* RawType::createData() { return new RawSample; }
void RawType::deleteData(void* data) { delete static_cast<RawSample*>(data); }
bool RawType::getKey(void*, rtps::InstanceHandle_t*, bool) { return false; }

void InstallLogSink() {
  static std::once_flag once;
  // Runs once per process however many callers there are; the default console consumer is removed
  // first, so Fast DDS logs only to the sink.
  std::call_once(once, [] {
    dds::Log::ClearConsumers();
    dds::Log::RegisterConsumer(std::make_unique<LogSink>());
  });
}

// Take the mark just before a Fast DDS call; LogSince(mark) afterwards returns only what was
// logged from then on.
uint64_t LogMark() {
  LogState& s = Logs();
  std::lock_guard lock(s.mu);
  return s.seq;
}

std::string LogSince(uint64_t mark) {
  // Fast DDS hands entries to consumers on its own logging thread; flushing first makes a reason
  // logged just now reach the entries before they are read.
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

// E.g. "failed to publish on rt/x" with one logged reason R gives "failed to publish on rt/x: R";
// with none, the text alone.
Error DdsError(uint64_t mark, std::string what) {
  std::string reason = LogSince(mark);
  if (reason.empty()) return Error(std::move(what));
  return Error(what + ": " + reason);
}

}  // namespace robot::ros2::detail
