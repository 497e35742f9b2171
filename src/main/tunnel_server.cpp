/*
 * Runs one reverse-tunnel attempt. It builds a TLS channel with keepalive pings, waits for the
 * connection, registers the services and reflection on a new tunnel server, and serves until the
 * call ends. The robot UUID and a JSON of service versions go out as request metadata. A frame
 * seen by the server's callback, or 30 s of serving, makes the attempt call running, which resets
 * Supervise's back-off.
 */
#include "main/tunnel_server.h"

#include <grpc/support/time.h>

#include <atomic>

#include "grpctunnel/reflection.h"
#include "grpctunnel/reverse_tunnel_server.h"
#include "hardware_info/uuid.h"
#include "robotlib/base/env.h"
#include "robotlib/configure/grpc_connection.h"
#include "robotlib/log/log.h"
#include "utils/fields_info.h"
#include "watch/meta_ops.h"
#include "watch/upload_service.h"

namespace robot::app {

namespace {

// An attempt that stayed open this long counts as up, frames or not.
constexpr std::chrono::seconds kUpAfter{30};

grpc::ChannelArguments TunnelChannelArgs() {
  grpc::ChannelArguments args = configure::ChannelArgs();
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // gRPC stops pinging after two pings without data by default, so an idle
  // tunnel would never notice a dead link.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  return args;
}

}  // namespace

std::string ServicesJson(const std::map<std::string, std::string>& versions) {
  // Keys come out in the map's sorted order, and a comma goes before every pair but the first,
  // e.g. {"a":"1","b":"2"}.
  std::string out = "{";
  for (const auto& [name, version] : versions) {
    if (out.size() > 1) out += ',';
    utils::AppendJsonString(out, name);
    out += ':';
    utils::AppendJsonString(out, version);
  }
  out += '}';
  return out;
}

Error TunnelServer(const TunnelSettings& settings, const Running& running) {
  if (settings.target.empty()) return Error("tunnel target is empty: set Tunnel.Addr.Url");
  auto creds = configure::TlsCredentials(settings.env->TrustStorePath());
  if (!creds.ok()) return creds.error();
  auto channel = configure::NewChannel(settings.target, creds.value(), TunnelChannelArgs());
  if (!channel.ok()) return channel.error();
  // With a dial bound the deadline is now plus that many milliseconds; without one it is the
  // infinite future, so WaitForConnected blocks until the link is up.
  const gpr_timespec deadline =
      settings.dial_bound
          ? gpr_time_add(gpr_now(GPR_CLOCK_REALTIME), gpr_time_from_millis(settings.dial_bound->count(), GPR_TIMESPAN))
          : gpr_inf_future(GPR_CLOCK_REALTIME);
  if (!channel.value()->WaitForConnected(deadline)) {
    return Error("dial " + settings.target + ": not connected within the dial bound");
  }
  log::Println(settings.target, "Connected");

  // Set by the server's frame callback and read once Serve has returned.
  std::atomic<bool> got_frame{false};
  grpctunnel::ServerOptions options;
  options.start_thread = settings.start_thread;
  options.on_frame = [&got_frame] { got_frame.store(true, std::memory_order_relaxed); };
  auto server = std::make_shared<grpctunnel::ReverseTunnelServer>(std::move(options));

  std::map<std::string, std::string> versions;
  if (settings.register_services) {
    settings.register_services(*server, versions);
  } else {
    watch::RegisterRobotUploadDataService(*server, versions);
  }
  const std::string services = ServicesJson(versions);
  grpctunnel::RegisterServerReflection(*server, server);

  auto identity = settings.identity();
  if (!identity.ok()) return identity.error();

  const rpc::Metadata metadata{{"hostname", hardware_info::UuidString(identity.value())}, {"services", services}};
  log::Println("Serving");
  const auto started = std::chrono::steady_clock::now();
  auto [started_serving, err] = server->Serve(channel.value(), metadata);
  (void)started_serving;
  // For example, a call refused at once with no frame returns before 30 s without calling running,
  // so Supervise keeps doubling its wait.
  if (got_frame.load() || std::chrono::steady_clock::now() - started >= kUpAfter) running();
  return err;
}

}  // namespace robot::app
