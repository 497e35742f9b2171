/*
 * Carries one tunnelled call between the receive loop and its handler. The receive loop pushes
 * request frames into a one-slot queue with Deliver and ends the input with HalfClose. The handler
 * pulls whole messages through RecvMsg, which reassembles frames under read_mu_ and keeps the
 * first read error. Responses go out under write_mu_: headers before the first message, then each
 * message in chunk frames. Run executes the handler and then Finish, which removes the call from
 * the dispatcher, closes the input and sends one close_stream with the trailers and status.
 */
#include "grpctunnel/tunnel_call.h"

#include <algorithm>

#include "grpctunnel/dispatcher.h"
#include "grpctunnel/reassembly.h"
#include "robotlib/base/gofmt.h"

namespace robot::grpctunnel {

TunnelCall::TunnelCall(std::shared_ptr<TunnelDispatcher> dispatcher, int64_t stream_id, std::string method,
                       bool client_stream, bool server_stream, rpc::CallContext context, Handler handler)
    : dispatcher_(std::move(dispatcher)),
      stream_id_(stream_id),
      method_(std::move(method)),
      client_stream_(client_stream),
      server_stream_(server_stream),
      handler_(std::move(handler)),
      context_(std::move(context)) {
  // Pointing the context's transport back into this call routes header and trailer calls made
  // through the context to SetHeaders and SetTrailers.
  context_.transport = &transport_view_;
}

void TunnelCall::Deliver(tunnelpb::ClientToServer frame) {
  std::unique_lock lock(queue_mu_);
  // The wait also ends when the context's stop is requested, returning false if the slot is still
  // full, so a cancel never leaves the receive loop blocked here.
  const bool room = queue_cv_.wait(lock, context_.stop, [&] { return !slot_ || queue_closed_; });
  // Closure and stop are checked again after room is found, so a frame that arrives after
  // HalfClose or a cancel is not queued.
  if (!room || queue_closed_ || context_.stop.stop_requested()) return;  // the frame is dropped
  slot_ = std::move(frame);
  queue_cv_.notify_all();
}

void TunnelCall::HalfClose(const Error& err) {
  std::lock_guard lock(queue_mu_);
  if (queue_closed_) return;
  queue_closed_ = true;
  // A nil error becomes EndOfStream, the clean end that ReadRequest waits for before handing over
  // a unary request.
  half_closed_ = err ? err : EndOfStream();
  queue_cv_.notify_all();
}

Result<tunnelpb::ClientToServer> TunnelCall::TakeFrame() {
  if (context_.stop.stop_requested()) return ContextCanceled();
  std::unique_lock lock(queue_mu_);
  // A stop can end this wait with the slot empty and the input open; that case falls through to
  // ContextCanceled.
  queue_cv_.wait(lock, context_.stop, [&] { return slot_.has_value() || queue_closed_; });
  // A queued frame is handed out before a close is reported, so frames delivered before HalfClose
  // are still read.
  if (slot_) {
    tunnelpb::ClientToServer frame = std::move(*slot_);
    slot_.reset();
    // Wakes a Deliver that is waiting for the slot to empty.
    queue_cv_.notify_all();
    return frame;
  }
  if (queue_closed_) return half_closed_;
  return ContextCanceled();
}

TunnelCall::ReadResult TunnelCall::ReadMessageLocked() {
  // The first error sticks: every later read returns it without taking frames.
  if (read_err_) return {{}, true, read_err_};
  Reassembly message;
  for (;;) {
    auto frame = TakeFrame();
    // A failed take (end of input or cancel) is reported as intact, so it is not treated as a
    // protocol violation.
    if (!frame.ok()) {
      read_err_ = frame.error();
      return {{}, true, read_err_};
    }
    // A reassembly violation is marked not intact, which makes RecvMsg finish the call.
    if (Error violation = message.Add(frame.value())) {
      read_err_ = violation;
      return {{}, false, read_err_};
    }
    if (message.Complete()) return {message.Take(), true, Error()};
  }
}

TunnelCall::ReadResult TunnelCall::ReadRequest() {
  std::lock_guard lock(read_mu_);
  ReadResult first = ReadMessageLocked();
  // A client-streaming method gets each message as it is read; errors pass through unchanged.
  if (first.err || client_stream_) return first;
  // One request only, handed over once the input has ended cleanly.
  ReadResult second = ReadMessageLocked();
  if (!second.err) {
    read_err_ = rpc::StatusErrorf(rpc::Code::kInvalidArgument,
                                  "Already received request for non-client-stream method " + method_);
    return {{}, false, read_err_};
  }
  // Only a clean EndOfStream releases the single request, and read_err_ then holds EOF for any
  // later RecvMsg. A HalfClose with error X returns X and no request.
  if (second.err.Is(EndOfStream())) return first;
  return {{}, second.intact, second.err};
}

Error TunnelCall::RecvMsg(google::protobuf::Message& message) {
  ReadResult r = ReadRequest();
  if (r.err) {
    // Only a violation ends the call here; EOF and cancel go back to the handler.
    if (!r.intact) Finish(r.err);
    return r.err;
  }
  // A fixed text: the request may hold secrets, so no error quotes it.
  if (!message.ParseFromString(r.bytes)) return Error("proto: cannot parse invalid wire-format data");
  return Error();
}

Error TunnelCall::SendFrame(tunnelpb::ServerToClient& frame) {
  frame.set_stream_id(stream_id_);
  return dispatcher_->Send(frame);
}

Error TunnelCall::SendHeadersLocked() {
  tunnelpb::ServerToClient frame;
  ToProto(headers_, frame.mutable_response_headers());  // present even when empty
  // Marked sent before the send, so a failed header send is not retried, and later SetHeaders
  // calls are refused.
  sent_headers_ = true;
  headers_.clear();
  return SendFrame(frame);
}

Error TunnelCall::SetHeaders(const rpc::Metadata& md, bool send) {
  std::lock_guard lock(write_mu_);
  if (sent_headers_) return Error("already sent headers");
  MergeMetadata(headers_, md);
  return send ? SendHeadersLocked() : Error();
}

Error TunnelCall::SetTrailers(const rpc::Metadata& md) {
  std::lock_guard lock(write_mu_);
  if (closed_) return Error("already finished");
  MergeMetadata(trailers_, md);
  return Error();
}

Error TunnelCall::SendMsg(const google::protobuf::Message& message) {
  std::lock_guard lock(write_mu_);
  // The id may already name a new call: nothing more goes out for this one.
  if (closed_) return Error("already finished");
  // A send that fails because the tunnel ended reports that.
  auto failed = [&](const Error& err) { return context_.stop.stop_requested() ? ContextCanceled() : err; };
  if (!sent_headers_) {
    if (Error err = SendHeadersLocked()) return failed(err);
  }
  if (!server_stream_ && num_sent_ >= 1) {
    return rpc::StatusErrorf(rpc::Code::kInternal, "Already sent response for non-server-stream method " + method_);
  }
  // The count rises before marshalling, so a failed marshal still uses up a unary method's one
  // response.
  ++num_sent_;
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return Error("proto: cannot marshal the response message");
  // The envelope's size field is an int32, so a larger message cannot be described.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    return rpc::StatusErrorf(rpc::Code::kResourceExhausted, "response message too large for the tunnel");
  }
  size_t offset = 0;
  // A do-while, so an empty message still sends one envelope with size 0. With 16384-byte pieces,
  // a 40000-byte message goes as 16384, 16384, 7232.
  do {
    if (context_.stop.stop_requested()) return ContextCanceled();
    const size_t n = std::min(kChunkSize, bytes.size() - offset);
    tunnelpb::ServerToClient frame;
    if (offset == 0) {
      auto* envelope = frame.mutable_response_message();
      envelope->set_size(static_cast<int32_t>(bytes.size()));
      envelope->set_data(bytes.data(), n);
    } else {
      frame.set_more_response_data(bytes.data() + offset, n);
    }
    if (Error err = SendFrame(frame)) return failed(err);
    offset += n;
  } while (offset < bytes.size());
  return Error();
}

Error TunnelCall::RunHandler() {
  if (handler_.stream) return handler_.stream(*this);
  if (!handler_.unary) return rpc::StatusErrorf(rpc::Code::kInternal, "unknown type of method desc");
  rpc::DecodeFunc decode = [this](google::protobuf::Message& m) { return RecvMsg(m); };
  // The unary handler reads its request through decode, that is through RecvMsg, so it waits for
  // the half-close.
  Result<rpc::MessagePtr> response = handler_.unary(context_, decode, nullptr);
  if (!response.ok()) return response.error();
  if (response.value() == nullptr) return rpc::StatusErrorf(rpc::Code::kInternal, "handler returned no response");
  return SendMsg(*response.value());
}

void TunnelCall::Run() {
  Error err;
  try {
    err = RunHandler();
  } catch (...) {
    // Contained in this call: the process and the tunnel go on.
    err = rpc::StatusErrorf(rpc::Code::kInternal, "panic");
  }
  // Finish runs whether the handler returned or threw.
  Finish(err);
}

void TunnelCall::Finish(const Error& err) {
  dispatcher_->RemoveCall(stream_id_, this);
  // Wakes any reader or deliverer that is blocked on the queue.
  HalfClose(err);
  std::lock_guard lock(write_mu_);
  // Repeated finishes stop here; HalfClose has already ignored the repeat.
  if (closed_) return;
  if (!sent_headers_) (void)SendHeadersLocked();
  tunnelpb::ServerToClient frame;
  auto* close = frame.mutable_close_stream();
  ToProto(trailers_, close->mutable_response_trailers());  // present even when empty
  // The status is set only when ClosingStatus yields one.
  if (auto status = ClosingStatus(err)) *close->mutable_status() = *status;
  // Set before the send, so a failed close is not retried and later sends get "already finished".
  closed_ = true;
  trailers_.clear();
  (void)SendFrame(frame);
}

}  // namespace robot::grpctunnel
