// Calls through the reverse tunnel against the same calls made directly.
//
// Tunnel: TunnelPeer (the cloud side) on a loopback TLS PeerServer starts the
// calls; the robot side is a ReverseTunnelServer serving over its own channel.
// Direct: a grpc++ synchronous server with the same TLS certificate, whose
// handlers run the very same bound handlers, called through a channel.
// Methods: GetVersion, and an echo of 1 KiB, 64 KiB and 1 MiB (chunking).
// Prints p50/p99 latency of sequential calls, then calls/s and MB/s (request
// bytes) at 1, 8 and 64 calls in flight, each with its tunnel/direct ratio.
// Timings are printed, never checked.
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "grpctunnel/reverse_tunnel_server.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "peers/tunnel_peer.h"
#include "proto/robot_upload_data_server.h"
#include "robotlib/configure/grpc_connection.h"

namespace {

using namespace robot;
using namespace robot::testing;
using Clock = std::chrono::steady_clock;
using google::protobuf::BytesValue;

// These are full gRPC method paths. Both the tunnel and the direct channel call them.
constexpr const char* kGetVersion = "/robot_upload_data.RobotUploadDataService/GetVersion";
constexpr const char* kEcho = "/bench.Echo/Echo";

struct Version final : robot_upload_data::UnimplementedRobotUploadDataServiceServer {
  Result<::utils::ServiceVersion> GetVersion(rpc::CallContext&, const google::protobuf::Empty&) override {
    ::utils::ServiceVersion v;
    // A fixed version string, so every GetVersion reply has the same size.
    v.set_version("20240228142000");
    return v;
  }
};

rpc::ServiceDesc EchoDesc() {
  rpc::ServiceDesc d;
  d.ServiceName = "bench.Echo";
  d.Methods.push_back({"Echo", [](rpc::CallContext& ctx, const rpc::DecodeFunc& decode, const rpc::UnaryInterceptor*) {
                         return rpc::HandleUnary<BytesValue>(
                             nullptr, ctx, decode, nullptr, kEcho, [](rpc::CallContext&, const BytesValue& r) {
                               return Result<rpc::MessagePtr>(rpc::MessagePtr(std::make_unique<BytesValue>(r)));
                             });
                       }});
  return d;
}

// The handlers both paths run, by full method path.
struct Handlers {
  Version version;
  // by_path is filled from descs as "/" + service + "/" + method, which gives "/bench.Echo/Echo"
  // for kEcho. The tunnel server registers descs, and DirectService serves by_path.
  std::map<std::string, rpc::MethodHandler> by_path;
  std::vector<rpc::ServiceDesc> descs;
  Handlers() {
    // Bind is given the address of version, so Handlers must outlive both servers.
    descs.push_back(robot_upload_data::RobotUploadDataService_ServiceDesc().Bind(&version));
    descs.push_back(EchoDesc());
    for (const auto& d : descs) {
      for (const auto& m : d.Methods) by_path["/" + d.ServiceName + "/" + m.MethodName] = m.Handler;
    }
  }
};

// A grpc++ service whose methods run the bound handlers. The request and
// response messages travel wrapped in a BytesValue (a few bytes more on the
// wire), so one service serves every method.
class DirectService final : public grpc::Service {
 public:
  explicit DirectService(Handlers& handlers) {
    for (const auto& [path, handler] : handlers.by_path) {
      auto h = handler;
      // strdup gives each method name its own storage, which is not freed here. The handler is
      // copied into h, so the lambda owns it.
      AddMethod(new grpc::internal::RpcServiceMethod(
          strdup(path.c_str()), grpc::internal::RpcMethod::NORMAL_RPC,
          new grpc::internal::RpcMethodHandler<DirectService, BytesValue, BytesValue, BytesValue, BytesValue>(
              [h](DirectService*, grpc::ServerContext*, const BytesValue* req, BytesValue* resp) {
                rpc::CallContext ctx;
                auto r = h(
                    ctx,
                    [&](google::protobuf::Message& m) {
                      // The decode callback parses the bytes of the BytesValue wrapper into
                      // whatever message the handler passes in. A parse failure becomes the error
                      // "bad request".
                      return m.ParseFromString(req->value()) ? Error() : Error("bad request");
                    },
                    nullptr);
                // A handler error becomes UNKNOWN with its message. A success is serialized back
                // into the BytesValue of the response.
                if (!r.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, r.error().message());
                resp->set_value(r.value()->SerializeAsString());
                return grpc::Status::OK;
              },
              this)));
    }
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // v is taken by value, so sorting leaves the caller's vector as it was. The index is floor(p·n),
  // capped at n−1. For n = 2000, p = 0.99 gives index 1980 and p = 0.5 gives index 1000.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  Handlers handlers;
  const auto& pki = TestPki::Get();

  // Tunnel path.
  TunnelPeer peer;
  PeerServer tunnel_server(TunnelPeer::ServerArgs(PeerServerOptions()).Serve(&peer));
  auto creds = configure::TlsCredentials(pki.ca_pem);
  auto tunnel_channel = configure::NewChannel(tunnel_server.target(), creds.value()).value();
  auto server = std::make_shared<robot::grpctunnel::ReverseTunnelServer>();
  for (const auto& d : handlers.descs) server->RegisterService(d);
  // The robot-side server dials the peer's TLS server and serves over that channel. Serve blocks
  // on this thread, and WaitTunnels(1) holds the timing back until the tunnel is open.
  std::thread serving([&] { (void)server->Serve(tunnel_channel, {{"hostname", "bench"}}); });
  if (!peer.WaitTunnels(1)) {
    std::fprintf(stderr, "tunnel did not open\n");
    return 1;
  }

  // Direct path.
  DirectService direct(handlers);
  PeerServer direct_server(PeerServerOptions().Serve(&direct));
  auto direct_channel = configure::NewChannel(direct_server.target(), creds.value()).value();

  auto tunnel_call = [&](const char* path, const std::string& request) {
    auto r = peer.Call(path, request, {}, 16384);
    // A tunnel call counts as successful only when its stream closed and no status was set.
    return r.closed && !r.status.has_value();
  };
  auto direct_call = [&](const char* path, const std::string& request) {
    grpc::ClientContext ctx;
    BytesValue req, resp;
    req.set_value(request);
    // The direct call wraps the request in a BytesValue, which matches how DirectService unwraps
    // it.
    return grpc::internal::BlockingUnaryCall(direct_channel.get(),
                                             grpc::internal::RpcMethod(path, grpc::internal::RpcMethod::NORMAL_RPC),
                                             &ctx, req, &resp)
        .ok();
  };

  struct Case {
    const char* name;
    const char* path;
    size_t payload;
    int sequential;
  };
  const std::vector<Case> cases = {
      {"GetVersion", kGetVersion, 0, 2000},
      {"echo 1 KiB", kEcho, 1024, 2000},
      {"echo 64 KiB", kEcho, 65536, 500},
      {"echo 1 MiB", kEcho, 1 << 20, 50},
  };
  std::printf("%-12s %10s %10s %6s %10s %10s %6s\n", "call", "tun p50us", "dir p50us", "ratio", "tun p99us",
              "dir p99us", "ratio");
  for (const auto& c : cases) {
    BytesValue body;
    body.set_value(std::string(c.payload, 'e'));
    // GetVersion sends an empty request, which parses as Empty. An echo sends a serialized
    // BytesValue. For 1 KiB that is 1024 bytes plus a 1-byte tag and a 2-byte length, 1027 bytes.
    const std::string request = c.payload == 0 ? "" : body.SerializeAsString();
    std::vector<double> lat[2];
    // The tunnel is timed first, then the direct path. There are fewer sequential calls for the
    // larger payloads.
    for (int path = 0; path < 2; ++path) {
      for (int i = 0; i < c.sequential; ++i) {
        const auto t0 = Clock::now();
        const bool ok = path == 0 ? tunnel_call(c.path, request) : direct_call(c.path, request);
        if (!ok) {
          std::fprintf(stderr, "%s failed\n", c.name);
          return 1;
        }
        lat[path].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    const double t50 = Percentile(lat[0], 0.5), d50 = Percentile(lat[1], 0.5);
    const double t99 = Percentile(lat[0], 0.99), d99 = Percentile(lat[1], 0.99);
    // A ratio above 1 means the tunnel took longer.
    std::printf("%-12s %10.0f %10.0f %6.2f %10.0f %10.0f %6.2f\n", c.name, t50, d50, t50 / d50, t99, d99, t99 / d99);
  }

  std::printf("\n%-12s %8s %10s %10s %6s %10s %10s %6s\n", "call", "inflight", "tun call/s", "dir call/s", "ratio",
              "tun MB/s", "dir MB/s", "ratio");
  for (const auto& c : cases) {
    BytesValue body;
    body.set_value(std::string(c.payload, 'e'));
    const std::string request = c.payload == 0 ? "" : body.SerializeAsString();
    for (int inflight : {1, 8, 64}) {
      double rate[2];
      for (int path = 0; path < 2; ++path) {
        std::atomic<long> done{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        const auto t0 = Clock::now();
        for (int t = 0; t < inflight; ++t) {
          threads.emplace_back([&, path] {
            while (!stop.load()) {
              // Only successful calls are counted. A failed call is retried, with no message.
              if (path == 0 ? tunnel_call(c.path, request) : direct_call(c.path, request)) ++done;
            }
          });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        stop = true;
        for (auto& t : threads) t.join();
        // The elapsed time also covers the join, so calls still in flight when stop is set count
        // toward the rate.
        rate[path] = static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - t0).count();
      }
      // MB/s counts only request bytes, in decimal megabytes. The calls and the request size are
      // the same, so the MB/s ratio equals the calls/s ratio.
      const double mb = static_cast<double>(request.size()) / 1e6;
      std::printf("%-12s %8d %10.0f %10.0f %6.2f %10.1f %10.1f %6.2f\n", c.name, inflight, rate[0], rate[1],
                  rate[0] / rate[1], rate[0] * mb, rate[1] * mb, rate[0] / rate[1]);
    }
  }
  // Ending the tunnel with OK lets Serve return, so the serving thread can be joined.
  peer.End(grpc::Status::OK);
  serving.join();
  std::fflush(stdout);
  std::_Exit(0);  // call tasks may still hold the tunnel's last references
}
