// The tunnel call as the dispatcher uses it: frames in, frames out.
//
// GrpcTunnelStream is the real one: the robot's OpenReverseTunnel call on a
// gRPC channel (synchronous API). Recv runs on one thread (the receive loop);
// Send, CloseSend, Cancel and Finish may run on any thread. Every send and the
// finish take one mutex, so frames of all calls leave one at a time; a send
// waiting for the transport holds up the others. After Finish every send fails
// with "EOF" without touching the call, so late senders are harmless.
//
// Frames from the cloud are read as bytes and decoded here: gRPC's typed read
// reports a message that does not decode just as it reports the end of the
// call, and a Finish after it would wait for a status the cloud never sends.
// Decoding ourselves tells the two apart, so Recv can say which it was.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>
#include <mutex>

#include "grpctunnel/v1/tunnel.pb.h"
#include "robotlib/base/error.h"
#include "robotlib/rpc/service.h"

namespace robot::grpctunnel {

class TunnelStream {
 public:
  virtual ~TunnelStream() = default;
  // The next frame from the cloud: true with `frame` filled; false once the
  // call has ended (Finish tells how). An error when a frame arrived that does
  // not decode: the call is still open then, so the caller Cancels before
  // Finish.
  virtual Result<bool> Recv(::grpctunnel::v1::ClientToServer& frame) = 0;
  // One frame to the cloud; "EOF" once the call is closed or finished.
  virtual Error Send(const ::grpctunnel::v1::ServerToClient& frame) = 0;
  // Half-closes our side; later sends fail with "EOF".
  virtual Error CloseSend() = 0;
  // Abandons the call: wakes a blocked Recv or Send.
  virtual void Cancel() = 0;
  // Ends the call once Recv returned false or after Cancel: its status as an
  // error (nil for OK). Called once.
  virtual Error Finish() = 0;
};

class GrpcTunnelStream final : public TunnelStream {
 public:
  // Opens OpenReverseTunnel on `channel` with `metadata` as request metadata
  // and no deadline. The call is refused or fails only at the first Recv.
  GrpcTunnelStream(const std::shared_ptr<grpc::ChannelInterface>& channel, const rpc::Metadata& metadata);

  // A frame that does not decode gives 13 (INTERNAL) "grpc: failed to
  // unmarshal the received message: proto: cannot parse invalid wire-format
  // data"; its bytes are never quoted.
  Result<bool> Recv(::grpctunnel::v1::ClientToServer& frame) override;
  Error Send(const ::grpctunnel::v1::ServerToClient& frame) override;
  Error CloseSend() override;
  void Cancel() override;
  Error Finish() override;

 private:
  using Call = grpc::ClientReaderWriter<::grpctunnel::v1::ServerToClient, grpc::ByteBuffer>;

  std::unique_ptr<grpc::ClientContext> context_;
  grpc::internal::RpcMethod method_;
  // Read by the receive loop without mu_: grpc allows one reader beside one writer.
  std::unique_ptr<Call> call_;
  std::mutex mu_;        // guards every use of call_ but Read, and the flags below
  bool closed_ = false;  // CloseSend ran
  bool dead_ = false;    // Finish ran; call_ and context_ are gone
};

}  // namespace robot::grpctunnel
