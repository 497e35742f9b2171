/*
 * Add grows one request message from its frames. expected_ is -1 until the envelope arrives and
 * then holds the declared size, while buffer_ holds the bytes so far; Complete and Take read the
 * result.
 */
#include "grpctunnel/reassembly.h"

#include "robotlib/base/gofmt.h"

namespace robot::grpctunnel {

namespace {

Error Violation(const std::string& message) { return rpc::StatusErrorf(rpc::Code::kInvalidArgument, message); }

}  // namespace

Error Reassembly::Add(tunnelpb::ClientToServer& frame) {
  auto overshoot = [] { return Violation("received more data than indicated by request message envelope"); };
  switch (frame.frame_case()) {
    case tunnelpb::ClientToServer::kRequestMessage: {
      if (expected_ >= 0) return Violation("received redundant request message envelope");
      const auto& envelope = frame.request_message();
      // This is checked before anything is kept, so a declared 5242880 bytes fails at once, before
      // any continuation arrives.
      if (envelope.size() > kMaxRequestSize) {
        return rpc::StatusErrorf(rpc::Code::kResourceExhausted, Sprintf("received message larger than max (%d vs. %d)",
                                                                        envelope.size(), kMaxRequestSize));
      }
      expected_ = envelope.size();
      if (static_cast<int64_t>(envelope.data().size()) > expected_) return overshoot();
      // The first bytes are moved out of the caller's frame rather than copied.
      buffer_ = std::move(*frame.mutable_request_message()->mutable_data());
      return Error();
    }
    case tunnelpb::ClientToServer::kMoreRequestData: {
      if (expected_ < 0) return Violation("never received envelope for request message");
      const std::string& more = frame.more_request_data();
      // For example, with size 10, 6 bytes held and 5 more arriving, 11 > 10, so the call fails
      // and nothing is appended.
      if (static_cast<int64_t>(buffer_.size() + more.size()) > expected_) return overshoot();
      buffer_ += more;
      return Error();
    }
    default:
      // Only frames with no member set (or one unknown to us) reach a call's queue.
      return Violation("unrecognized frame type: <nil>");
  }
}

}  // namespace robot::grpctunnel
