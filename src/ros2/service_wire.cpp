// The wire form of std_srvs/srv/Empty requests and responses.
#include "ros2/cdr.h"
#include "ros2/service.h"

namespace robot::ros2 {

std::vector<uint8_t> EncodeEmpty(const std::optional<CycloneRequestHeader>& header) {
  CdrWriter w;
  if (header) {
    w.Write(header->guid);
    w.Write(header->seq);
  }
  w.Write(uint8_t{0});  // an empty struct still has one member on the wire
  return std::move(w).Take();
}

Result<std::optional<CycloneRequestHeader>> DecodeEmpty(std::span<const uint8_t> payload, bool with_header) {
  CdrReader r(payload);
  std::optional<CycloneRequestHeader> header;
  if (with_header) {
    header.emplace();
    r.Read(header->guid);
    r.Read(header->seq);
  }
  uint8_t member = 0;
  r.Read(member);
  if (!r.ok()) return r.error();
  return header;
}

}  // namespace robot::ros2
