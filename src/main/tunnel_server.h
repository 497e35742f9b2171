// One attempt of the reverse tunnel to the cloud (TunnelServer), run by the
// tunnel task under Supervise.
//
// Steps, in order: reject an empty target; load the TLS credentials from the
// trust store (the loader's bare error is the attempt's error); dial the
// target and wait, without a time limit in production, until the connection
// is ready (an unreachable endpoint blocks silently, gRPC reconnecting with
// its own back-off); log "<target> Connected"; register the upload service
// and reflection v1 on a new ReverseTunnelServer; read the robot's identity;
// log "Serving"; serve one OpenReverseTunnel call with the request metadata
// "hostname" (the robot's UUID) and "services" (JSON of service name to
// version) until it ends. Every attempt has its own channel, connection and
// server; the channel is dropped when the attempt returns, while calls of the
// ended tunnel may still be finishing.
//
// The channel keeps pinging every 10 s, with or without calls or data, and
// drops a connection whose ping goes unanswered for 5 s.
//
// `running` is called once the attempt was really up: it received a frame
// from the cloud or stayed open 30 s (so a cloud that refuses at once is
// retried with back-off).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "grpctunnel/dispatcher.h"
#include "main/supervise.h"
#include "robotlib/base/env.h"
#include "robotlib/base/error.h"
#include "robotlib/rpc/service.h"
#include "watch/meta_ops.h"

namespace robot::app {

struct TunnelSettings {
  std::string target;  // Tunnel.Addr.Url; always TLS
  // Seams: the two below start as the production values; an unset function
  // further down means the production one.
  Env* env = &Env::Default();      // the trust store, read at each attempt
  watch::IdentitySource identity;  // the "hostname" metadata, as UuidString
  // Registers the served services and sets their versions (name -> version).
  std::function<void(rpc::ServiceRegistrar&, std::map<std::string, std::string>&)> register_services;
  std::optional<std::chrono::milliseconds> dial_bound;  // none: wait for ever
  grpctunnel::ThreadStarter start_thread;               // the call tasks
};

// One attempt; nil when the cloud ended the tunnel call with OK.
Error TunnelServer(const TunnelSettings& settings, const Running& running);

// The request metadata value "services": {"name":"version",...}, keys in order.
std::string ServicesJson(const std::map<std::string, std::string>& versions);

}  // namespace robot::app
