// A DDS sample as the subscriptions and the Empty service receive it. The
// first byte picks the reader; the rest is the payload. A payload that
// decodes must encode, and decoding that encoding must give the same bytes
// again (the writer is the reader's inverse).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "msg/codec.h"
#include "ros2/service.h"

namespace {

template <typename T>
void RoundTrip(std::span<const uint8_t> payload) {
  T msg{};
  if (robot::msg::Decode(payload, msg)) return;
  auto encoded = robot::msg::Encode(msg);
  FUZZ_CHECK(encoded.ok());
  T again{};
  FUZZ_CHECK(!robot::msg::Decode(encoded.value(), again));
  auto reencoded = robot::msg::Encode(again);
  FUZZ_CHECK(reencoded.ok() && reencoded.value() == encoded.value());
}

void Empty(std::span<const uint8_t> payload, bool with_header) {
  auto header = robot::ros2::DecodeEmpty(payload, with_header);
  if (!header.ok()) return;
  FUZZ_CHECK(header.value().has_value() == with_header);
  auto again = robot::ros2::DecodeEmpty(robot::ros2::EncodeEmpty(header.value()), with_header);
  FUZZ_CHECK(again.ok());
  if (with_header) {
    FUZZ_CHECK(again.value()->guid == header.value()->guid && again.value()->seq == header.value()->seq);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> payload(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: RoundTrip<robot::msg::DirtyRecognition>(payload); break;
    case 1: RoundTrip<robot::msg::InternvlDetect>(payload); break;
    case 2: RoundTrip<robot::msg::TaskAndMapId>(payload); break;
    case 3: Empty(payload, true); break;
    default: Empty(payload, false); break;
  }
  return 0;
}
