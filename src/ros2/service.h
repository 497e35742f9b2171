// The std_srvs/srv/Empty service server, answering clients of both Humble
// middlewares, chosen per request:
//
// - Fast DDS style: the request carries a related sample identity (the
//   client's reply reader); the body is the bare Empty request, and the reply
//   carries the identity back.
// - Cyclone style: no related identity; the body starts with a
//   {uint64 guid; int64 seq} header that the reply echoes. The request reader
//   and the reply writer carry the same "serviceid=<id>;" user data.
//
// The handler runs on the thread that spins the node. Before a reply is
// written the sender waits, bounded, until the reply writer has matched the
// client's reply reader: a volatile reply written earlier would be lost.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "robotlib/base/error.h"
#include "ros2/node.h"
#include "ros2/qos.h"

namespace robot::ros2 {

struct Empty_Request {};
struct Empty_Response {};

inline constexpr const char* kEmptyServiceType = "std_srvs/srv/Empty";

// Identifies one request: the client's GUID (reply reader or request writer)
// and the request's sequence number.
struct RequestId {
  std::array<uint8_t, 16> writer_guid{};
  int64_t sequence_number = 0;
};

struct ServiceInfo {
  std::chrono::system_clock::time_point source_timestamp{};
  std::chrono::system_clock::time_point received_timestamp{};
  RequestId request_id;
};

// Sends the one reply of a request. Send fails when the client's reply reader
// did not match in time, or when DDS refuses the write; nothing is sent then.
class EmptyServiceResponseSender {
 public:
  virtual ~EmptyServiceResponseSender() = default;
  virtual Error SendResponse(const Empty_Response& response) = 0;
};

using EmptyServiceRequestHandler =
    std::function<void(const ServiceInfo& info, const Empty_Request& request, EmptyServiceResponseSender& sender)>;

struct ServiceOptions {
  Qos qos = ServicesQos();
};

// Owned by its node; removed when the node closes.
class EmptyService {
 public:
  virtual ~EmptyService() = default;
  virtual const std::string& name() const = 0;  // fully qualified ROS name
};

// Serves `name` (a ROS name) on `node`. Fails on a bad name or when DDS
// refuses.
Result<EmptyService*> NewEmptyService(Node& node, std::string_view name, const ServiceOptions& options,
                                      EmptyServiceRequestHandler handler);

// The wire form of Empty requests and responses. The Cyclone header comes
// first in the body, then the struct's one uint8 member.
struct CycloneRequestHeader {
  uint64_t guid = 0;
  int64_t seq = 0;
};
std::vector<uint8_t> EncodeEmpty(const std::optional<CycloneRequestHeader>& header);
// Decodes a request or response; `with_header` picks the Cyclone form.
Result<std::optional<CycloneRequestHeader>> DecodeEmpty(std::span<const uint8_t> payload, bool with_header);

}  // namespace robot::ros2
