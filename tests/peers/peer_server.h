// An in-process gRPC server for tests: grpc++'s synchronous server on
// 127.0.0.1, with TLS from the test PKI (pki.h) or plaintext.
//
//   FakeMetaService meta;
//   PeerServer server(PeerServerOptions().Serve(&meta));   // TLS, test server cert
//   PeerServer plain(PeerServerOptions().Plaintext().Serve(&meta));
//   FakeEnv ca_env(TestPki::Get().ca_pem);
//   client.GetMetaClient(server.target(), ca_env);
//
// It serves any grpc::Service objects (owned by the caller, who keeps them
// alive longer than the server), takes extra server arguments (e.g. relaxed
// keepalive ping limits for a streaming peer), and listens on a port of its
// choosing unless `port` names one (FreePort() gives one for a server that is
// to start after its client). The destructor shuts the server down, cancelling
// calls still running after a short grace period.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace robot::testing {

struct PeerServerOptions {
  bool tls = true;
  // Server certificate and key (PEM text); empty: TestPki's localhost server.
  std::string cert_text;
  std::string key_text;
  std::vector<grpc::Service*> services;
  // Extra channel arguments of the server.
  std::vector<std::pair<std::string, int>> int_args;
  std::vector<std::pair<std::string, std::string>> string_args;
  // Anything else to set on the builder before it starts.
  std::function<void(grpc::ServerBuilder&)> configure;
  // 0: any free port.
  int port = 0;

  PeerServerOptions& Plaintext() {
    tls = false;
    return *this;
  }
  PeerServerOptions& Certificate(std::string cert, std::string key) {
    cert_text = std::move(cert);
    key_text = std::move(key);
    return *this;
  }
  PeerServerOptions& Serve(grpc::Service* service) {
    services.push_back(service);
    return *this;
  }
  PeerServerOptions& Arg(std::string name, int value) {
    int_args.emplace_back(std::move(name), value);
    return *this;
  }
  PeerServerOptions& Port(int p) {
    port = p;
    return *this;
  }
};

class PeerServer {
 public:
  explicit PeerServer(PeerServerOptions options = {});
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  int port() const { return port_; }
  // "localhost:<port>", the name the test certificate carries.
  std::string target() const;
  grpc::Server* server() const { return server_.get(); }

  // Stops accepting calls and cancels running calls after `grace`. Idempotent.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool stopped_ = false;
};

// A loopback TCP port that was free a moment ago.
int FreePort();

}  // namespace robot::testing
