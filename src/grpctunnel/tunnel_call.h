// One call that the cloud opened through the tunnel (a new_stream frame): the
// record that carries the call's frames between the receive loop and the
// service handler, which runs on a task of its own.
//
// Request side: the receive loop hands each request frame over through a
// queue of one frame (Deliver); the handler reads whole messages (RecvMsg),
// reassembled from an envelope and its continuations. A message over 4 MiB,
// bytes beyond the envelope's size, a continuation without an envelope, a
// second envelope or a frame with no member end the call with a status (a
// protocol violation). A unary method gets its one request only after the
// half-close.
//
// Response side: headers once, each response message in 16384-byte pieces,
// then one close_stream; nothing goes out for the call after its close_stream
// (later sends fail with "already finished"). A handler that throws ends its
// call with 13 "panic"; the process goes on. Nothing here logs: no frame,
// request or error text reaches the log.
//
// Threads: Deliver, HalfClose and (for a cancel) Finish run on the receive
// loop; Run on the call's task; the ServerStream methods on the handler's
// threads. Finishing never waits behind a blocked delivery: the delivery gives
// up and drops its frame.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "grpctunnel/frames.h"
#include "robotlib/rpc/service.h"

namespace robot::grpctunnel {

class TunnelDispatcher;

class TunnelCall final : public rpc::ServerStream {
 public:
  // One of the two is set: the method's handler, bound to its implementation.
  struct Handler {
    rpc::MethodHandler unary;
    rpc::StreamHandler stream;
  };

  TunnelCall(std::shared_ptr<TunnelDispatcher> dispatcher, int64_t stream_id, std::string method, bool client_stream,
             bool server_stream, rpc::CallContext context, Handler handler);

  int64_t stream_id() const { return stream_id_; }

  // Receive loop: queues a request_message, more_request_data or empty frame
  // for the reader, waiting for room until the call is finished or the tunnel ends.
  void Deliver(tunnelpb::ClientToServer frame);
  // Ends the request side with `err` (nil: "EOF"); only the first close counts.
  void HalfClose(const Error& err);
  // Takes the call out of the table, closes the request side and sends the
  // closing frames (headers first if they never went out); only the first
  // finish sends. Send failures are ignored.
  void Finish(const Error& err);

  // The call's task: runs the handler, then finishes the call with its result.
  void Run();

  // rpc::ServerStream
  rpc::CallContext& Context() override { return context_; }
  Error RecvMsg(google::protobuf::Message& message) override;
  Error SendMsg(const google::protobuf::Message& message) override;
  Error SetHeader(const rpc::Metadata& md) override { return SetHeaders(md, false); }
  Error SendHeader(const rpc::Metadata& md) override { return SetHeaders(md, true); }
  void SetTrailer(const rpc::Metadata& md) override { (void)SetTrailers(md); }

  // The full method name without the leading "/".
  const std::string& method() const { return method_; }

 private:
  // The same call as its context's transport: SetTrailer returns its error here.
  class TransportView final : public rpc::ServerTransportStream {
   public:
    explicit TransportView(TunnelCall& call) : call_(call) {}
    std::string Method() const override { return call_.method_; }
    Error SetHeader(const rpc::Metadata& md) override { return call_.SetHeaders(md, false); }
    Error SendHeader(const rpc::Metadata& md) override { return call_.SetHeaders(md, true); }
    Error SetTrailer(const rpc::Metadata& md) override { return call_.SetTrailers(md); }

   private:
    TunnelCall& call_;
  };

  struct ReadResult {
    std::string bytes;
    bool intact = true;
    Error err;
  };

  ReadResult ReadRequest();        // one request as the method takes it
  ReadResult ReadMessageLocked();  // one message; read_mu_ held
  // The next queued frame; "context canceled" once the tunnel ended, or the
  // half-close's error once the input ended.
  Result<tunnelpb::ClientToServer> TakeFrame();
  Error SetHeaders(const rpc::Metadata& md, bool send);
  Error SetTrailers(const rpc::Metadata& md);
  Error SendHeadersLocked();  // write_mu_ held
  Error SendFrame(tunnelpb::ServerToClient& frame);
  Error RunHandler();

  const std::shared_ptr<TunnelDispatcher> dispatcher_;
  const int64_t stream_id_;
  const std::string method_;
  const bool client_stream_;
  const bool server_stream_;
  const Handler handler_;
  TransportView transport_view_{*this};
  rpc::CallContext context_;  // its transport is transport_view_

  // The one-frame queue. Never held across a wait: the waits use cv_.
  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::optional<tunnelpb::ClientToServer> slot_;  // guarded by queue_mu_
  bool queue_closed_ = false;                     // guarded by queue_mu_
  Error half_closed_;                             // guarded by queue_mu_: why the input ended

  std::mutex read_mu_;  // serialises readers
  Error read_err_;      // guarded by read_mu_: the first error a read gave, returned ever after

  std::mutex write_mu_;        // serialises the response side
  uint32_t num_sent_ = 0;      // guarded by write_mu_
  rpc::Metadata headers_;      // guarded by write_mu_
  rpc::Metadata trailers_;     // guarded by write_mu_
  bool sent_headers_ = false;  // guarded by write_mu_
  bool closed_ = false;        // guarded by write_mu_: close_stream went out (or was tried)
};

}  // namespace robot::grpctunnel
