/*
 * Starts a grpc++ synchronous server on the loopback address, with TLS credentials or plaintext,
 * registers the caller's services and channel arguments, and records the port the builder actually
 * bound. Shutdown stops the server once and the destructor calls it. FreePort asks the kernel for
 * an unused loopback port for tests that must know the port before the server starts.
 */
#include "peers/peer_server.h"

#include <arpa/inet.h>
#include <grpcpp/security/server_credentials.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "peers/pki.h"

namespace robot::testing {

PeerServer::PeerServer(PeerServerOptions o) {
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (o.tls) {
    const auto& pki = TestPki::Get();
    grpc::SslServerCredentialsOptions ssl;
    // An empty key or certificate in the options falls back to the test PKI's localhost server
    // pair, each field on its own.
    ssl.pem_key_cert_pairs.push_back({o.key_text.empty() ? pki.server.key_text : o.key_text,
                                      o.cert_text.empty() ? pki.server.cert_text : o.cert_text});
    creds = grpc::SslServerCredentials(ssl);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder builder;
  // With port 0 the builder picks a free port and writes it into port_ when BuildAndStart
  // succeeds. A failed bind leaves port_ at 0, which the check below turns into an exception.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(o.port), creds, &port_);
  for (auto* s : o.services) builder.RegisterService(s);
  for (const auto& [k, v] : o.int_args) builder.AddChannelArgument(k, v);
  for (const auto& [k, v] : o.string_args) builder.AddChannelArgument(k, v);
  // Runs last, so it can override anything set above.
  if (o.configure) o.configure(builder);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) throw std::runtime_error("PeerServer: cannot listen on 127.0.0.1");
}

PeerServer::~PeerServer() { Shutdown(); }

std::string PeerServer::target() const { return "localhost:" + std::to_string(port_); }

void PeerServer::Shutdown(std::chrono::milliseconds grace) {
  // A second call does nothing, so an explicit Shutdown followed by the destructor shuts down
  // once.
  if (stopped_) return;
  stopped_ = true;
  // Calls still running at the deadline are cancelled, and Wait then blocks until the server has
  // finished.
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Binding port 0 makes the kernel choose a port and getsockname reads which one. The socket is
  // then closed, so another process may take the port before the caller binds it.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("FreePort: no loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace robot::testing
