// One request message of a tunnelled call, put together from its envelope
// (request_message: the whole size and the first bytes) and the
// more_request_data frames that follow it.
//
// Each frame that breaks the rules ends the call with a status: an envelope
// over 4 MiB (RESOURCE_EXHAUSTED "received message larger than max (N vs.
// 4194304)"), bytes beyond the envelope's size, a continuation without an
// envelope, a second envelope, or a frame with no member (INVALID_ARGUMENT,
// with the texts below). No lock, no thread: its owner feeds it frames one at
// a time.
#pragma once

#include <cstdint>
#include <string>

#include "grpctunnel/frames.h"
#include "robotlib/base/error.h"

namespace robot::grpctunnel {

class Reassembly {
 public:
  // Takes one request frame; the violation it is, or nil. After a violation
  // the message is not to be used.
  Error Add(tunnelpb::ClientToServer& frame);

  // True once the envelope's size has arrived (an envelope of size 0 at once).
  bool Complete() const { return expected_ >= 0 && static_cast<int64_t>(buffer_.size()) == expected_; }

  // The whole message; call once Complete.
  std::string Take() { return std::move(buffer_); }

 private:
  int64_t expected_ = -1;  // the envelope's size; -1 before the envelope
  std::string buffer_;
};

}  // namespace robot::grpctunnel
