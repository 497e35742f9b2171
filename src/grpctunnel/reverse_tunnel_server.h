// The robot's gRPC server for calls that arrive through a reverse tunnel: a
// registry of services, and Serve, which opens one OpenReverseTunnel call to
// the cloud and serves the registered services through it until it ends.
//
// Services are registered before Serve (registration while a tunnel is served
// is not supported); a name registered twice ends the process (Fatalf). The
// registry lists its services for reflection (GetServiceInfo).
//
// Serve may run on several threads at once, each with its own tunnel; Stop and
// GracefulStop from any thread. Stop half-closes every admitted tunnel call;
// GracefulStop only refuses new tunnels and calls; both then wait until every
// admitted Serve has returned. The service never calls them.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "grpctunnel/dispatcher.h"
#include "grpctunnel/tunnel_stream.h"
#include "robotlib/rpc/service.h"

namespace robot::grpctunnel {

struct ServerOptions {
  ThreadStarter start_thread;      // the call tasks; default: StartDetachedThread
  std::function<void()> on_frame;  // called for every frame received
};

class ReverseTunnelServer final : public rpc::ServiceRegistrar, public rpc::ServiceInfoProvider {
 public:
  explicit ReverseTunnelServer(ServerOptions options = {});
  ReverseTunnelServer(const ReverseTunnelServer&) = delete;
  ReverseTunnelServer& operator=(const ReverseTunnelServer&) = delete;

  // Fatal "service %s: handler already registered" for a name already taken.
  void RegisterService(const rpc::ServiceDesc& desc) override;
  std::map<std::string, rpc::ServiceInfo> GetServiceInfo() const override;

  // Opens the tunnel call on `channel` with `metadata` as its request metadata and
  // serves it. Returns (false, 14 "server is shutting down") after Stop or
  // GracefulStop, else (true, nil) when the cloud ended the call with OK and
  // (true, the error) when anything else ended it.
  std::pair<bool, Error> Serve(const std::shared_ptr<grpc::ChannelInterface>& channel, const rpc::Metadata& metadata);
  // The same over a tunnel call that is already open.
  std::pair<bool, Error> ServeStream(std::shared_ptr<TunnelStream> stream, const rpc::Metadata& metadata);

  void Stop();
  void GracefulStop();

 private:
  enum class State { kActive, kClosing, kClosed };
  Error AddInstance(const std::shared_ptr<TunnelStream>& stream);
  void DoneInstance(const std::shared_ptr<TunnelStream>& stream);
  bool IsClosing() const;

  ServerOptions options_;
  ServiceMap services_;  // written only before Serve

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable done_cv_;
  State state_ = State::kActive;
  std::vector<std::shared_ptr<TunnelStream>> instances_;  // the admitted tunnels still served
  int serving_ = 0;                                       // admitted Serve calls still running
};

}  // namespace robot::grpctunnel
