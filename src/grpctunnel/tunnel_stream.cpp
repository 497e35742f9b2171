#include "grpctunnel/tunnel_stream.h"

#include "grpctunnel/frames.h"
#include "robotlib/configure/grpc_status.h"

namespace robot::grpctunnel {

GrpcTunnelStream::GrpcTunnelStream(tunnelpb::TunnelService::StubInterface& stub, const rpc::Metadata& metadata)
    : context_(std::make_unique<grpc::ClientContext>()) {
  // Our own keys only (lower case): gRPC core aborts on a key it finds invalid.
  for (const auto& [key, value] : metadata) context_->AddMetadata(key, value);
  call_ = stub.OpenReverseTunnel(context_.get());
}

bool GrpcTunnelStream::Recv(tunnelpb::ClientToServer& frame) { return call_->Read(&frame); }

Error GrpcTunnelStream::Send(const tunnelpb::ServerToClient& frame) {
  std::lock_guard lock(mu_);
  if (dead_ || closed_) return EndOfStream();
  if (!call_->Write(frame)) return EndOfStream();
  return Error();
}

Error GrpcTunnelStream::CloseSend() {
  std::lock_guard lock(mu_);
  if (dead_ || closed_) return Error();
  closed_ = true;
  if (!call_->WritesDone()) return EndOfStream();
  return Error();
}

void GrpcTunnelStream::Cancel() {
  // Not under mu_: it must wake a send that holds it. Only the receive loop
  // calls it, before Finish, so context_ is still there.
  context_->TryCancel();
}

Error GrpcTunnelStream::Finish() {
  std::lock_guard lock(mu_);
  if (dead_) return Error();
  dead_ = true;
  const grpc::Status status = call_->Finish();
  call_.reset();
  context_.reset();
  return configure::StatusError(status);
}

}  // namespace robot::grpctunnel
