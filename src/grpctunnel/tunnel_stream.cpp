#include "grpctunnel/tunnel_stream.h"

#include <grpcpp/support/status.h>

#include "grpctunnel/frames.h"
#include "robotlib/configure/grpc_status.h"

namespace robot::grpctunnel {

namespace {

// The method's full name as the generated stub has it; a literal, because
// RpcMethod keeps only the pointer.
constexpr const char* kOpenReverseTunnel = "/grpctunnel.v1.TunnelService/OpenReverseTunnel";

}  // namespace

GrpcTunnelStream::GrpcTunnelStream(const std::shared_ptr<grpc::ChannelInterface>& channel,
                                   const rpc::Metadata& metadata)
    : context_(std::make_unique<grpc::ClientContext>()),
      method_(kOpenReverseTunnel, grpc::internal::RpcMethod::BIDI_STREAMING, channel) {
  // Our own keys only (lower case): gRPC core aborts on a key it finds invalid.
  for (const auto& [key, value] : metadata) context_->AddMetadata(key, value);
  call_.reset(grpc::internal::ClientReaderWriterFactory<tunnelpb::ServerToClient, grpc::ByteBuffer>::Create(
      channel.get(), method_, context_.get()));
}

Result<bool> GrpcTunnelStream::Recv(tunnelpb::ClientToServer& frame) {
  grpc::ByteBuffer bytes;
  if (!call_->Read(&bytes)) return false;
  if (!grpc::SerializationTraits<tunnelpb::ClientToServer>::Deserialize(&bytes, &frame).ok()) {
    // Go's gRPC client gives this text for a message it cannot decode.
    return rpc::StatusErrorf(rpc::Code::kInternal,
                             "grpc: failed to unmarshal the received message: proto: cannot parse invalid "
                             "wire-format data");
  }
  return true;
}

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
