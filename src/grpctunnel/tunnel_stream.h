// The tunnel call as the dispatcher uses it: frames in, frames out.
//
// GrpcTunnelStream is the real one: the robot's OpenReverseTunnel call on a
// gRPC channel (synchronous API). Recv runs on one thread (the receive loop);
// Send, CloseSend, Cancel and Finish may run on any thread. Every send and the
// finish take one mutex, so frames of all calls leave one at a time; a send
// waiting for the transport holds up the others. After Finish every send fails
// with "EOF" without touching the call, so late senders are harmless.
#pragma once

#include <grpcpp/client_context.h>

#include <memory>
#include <mutex>

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "robotlib/base/error.h"
#include "robotlib/rpc/service.h"

namespace robot::grpctunnel {

class TunnelStream {
 public:
  virtual ~TunnelStream() = default;
  // The next frame from the cloud: true; false once the call has ended (Finish tells how).
  virtual bool Recv(::grpctunnel::v1::ClientToServer& frame) = 0;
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
  // Opens OpenReverseTunnel on `stub` with `metadata` as request metadata and no
  // deadline. The call is refused or fails only at the first Recv.
  GrpcTunnelStream(::grpctunnel::v1::TunnelService::StubInterface& stub, const rpc::Metadata& metadata);

  bool Recv(::grpctunnel::v1::ClientToServer& frame) override;
  Error Send(const ::grpctunnel::v1::ServerToClient& frame) override;
  Error CloseSend() override;
  void Cancel() override;
  Error Finish() override;

 private:
  std::unique_ptr<grpc::ClientContext> context_;
  // Read by the receive loop without mu_: grpc allows one reader beside one writer.
  std::unique_ptr<grpc::ClientReaderWriterInterface<::grpctunnel::v1::ServerToClient, ::grpctunnel::v1::ClientToServer>>
      call_;
  std::mutex mu_;        // guards every use of call_ but Read, and the flags below
  bool closed_ = false;  // CloseSend ran
  bool dead_ = false;    // Finish ran; call_ and context_ are gone
};

}  // namespace robot::grpctunnel
