/*
 * Holds the service registry and the set of tunnels being served. ServeStream admits a tunnel
 * under mu_, runs a TunnelDispatcher on it over services_, then removes the tunnel and wakes any
 * stopper. state_ moves from active to closing (GracefulStop) or closed (Stop) and never back. Any
 * state but active refuses new tunnels and, through the dispatcher's is_closing, new calls.
 */
#include "grpctunnel/reverse_tunnel_server.h"

#include "robotlib/log/log.h"

namespace robot::grpctunnel {

ReverseTunnelServer::ReverseTunnelServer(ServerOptions options) : options_(std::move(options)) {}

void ReverseTunnelServer::RegisterService(const rpc::ServiceDesc& desc) {
  // Checked before emplace, which would otherwise silently keep the first entry.
  if (services_.count(desc.ServiceName) != 0) log::Fatalf("service %s: handler already registered", desc.ServiceName);
  services_.emplace(desc.ServiceName, desc);
}

std::map<std::string, rpc::ServiceInfo> ReverseTunnelServer::GetServiceInfo() const {
  std::map<std::string, rpc::ServiceInfo> out;
  for (const auto& [name, desc] : services_) {
    rpc::ServiceInfo info;
    info.Metadata = desc.Metadata;
    // Unary methods are listed first with both streaming flags false, then the streams.
    for (const auto& m : desc.Methods) info.Methods.push_back({m.MethodName, false, false});
    for (const auto& s : desc.Streams) info.Methods.push_back({s.StreamName, s.ClientStreams, s.ServerStreams});
    out.emplace(name, std::move(info));
  }
  return out;
}

std::pair<bool, Error> ReverseTunnelServer::Serve(const std::shared_ptr<grpc::ChannelInterface>& channel,
                                                  const rpc::Metadata& metadata) {
  return ServeStream(std::make_shared<GrpcTunnelStream>(channel, metadata), metadata);
}

std::pair<bool, Error> ReverseTunnelServer::ServeStream(std::shared_ptr<TunnelStream> stream,
                                                        const rpc::Metadata& metadata) {
  // A refused tunnel is cancelled and finished so its call ends, and the false first result tells
  // the caller it was never served.
  if (Error err = AddInstance(stream)) {
    stream->Cancel();
    (void)stream->Finish();
    return {false, err};
  }
  DispatcherOptions options;
  // The dispatcher calls this only inside its own Serve, which returns before this ServeStream
  // does.
  options.is_closing = [this] { return IsClosing(); };
  options.start_thread = options_.start_thread;
  options.on_frame = options_.on_frame;
  auto dispatcher = std::make_shared<TunnelDispatcher>(stream, services_, metadata, std::move(options));
  Error err = dispatcher->Serve();
  // Reached after every admitted Serve, so serving_ drops and the stoppers can return; call tasks
  // may still be running.
  DoneInstance(stream);
  return {true, err};
}

Error ReverseTunnelServer::AddInstance(const std::shared_ptr<TunnelStream>& stream) {
  std::lock_guard lock(mu_);
  if (state_ != State::kActive) {
    return rpc::StatusErrorf(rpc::Code::kUnavailable, "server is shutting down");
  }
  ++serving_;
  instances_.push_back(stream);
  return Error();
}

void ReverseTunnelServer::DoneInstance(const std::shared_ptr<TunnelStream>& stream) {
  std::lock_guard lock(mu_);
  // The service reconnects for as long as it runs: an ended tunnel must not stay listed.
  std::erase(instances_, stream);
  --serving_;
  done_cv_.notify_all();
}

bool ReverseTunnelServer::IsClosing() const {
  std::lock_guard lock(mu_);
  return state_ != State::kActive;
}

void ReverseTunnelServer::Stop() {
  std::unique_lock lock(mu_);
  if (state_ != State::kClosed) {
    state_ = State::kClosed;
    // Only the first Stop half-closes the tunnels; an earlier GracefulStop does not prevent this,
    // since kClosing differs from kClosed.
    for (const auto& stream : instances_) (void)stream->CloseSend();
  }
  done_cv_.wait(lock, [&] { return serving_ == 0; });
}

void ReverseTunnelServer::GracefulStop() {
  std::unique_lock lock(mu_);
  // Live tunnels keep serving their calls, so the wait lasts until each tunnel ends.
  if (state_ == State::kActive) state_ = State::kClosing;
  done_cv_.wait(lock, [&] { return serving_ == 0; });
}

}  // namespace robot::grpctunnel
