// The short-lived client of the cloud metadata service.
//
// Every operation that talks to the metadata service opens a MetaClient of its
// own, so each operation has a TLS connection of its own, and closes it when
// it ends. The TLS credentials are made from the trust store once and kept
// while the file stays the same (configure::SharedTlsCredentials); the
// connection is never shared.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>

#include "cloud/meta_backend.grpc.pb.h"
#include "robotlib/base/env.h"
#include "robotlib/base/error.h"
#include "robotlib/configure/trust_store.h"

namespace robot::client {

// Holds one connection and the service stub over it; a default-constructed
// MetaClient holds neither. Move-only; used by one thread at a time.
class MetaClient {
 public:
  MetaClient() = default;
  MetaClient(MetaClient&& other) noexcept = default;
  MetaClient& operator=(MetaClient&& other) noexcept;
  MetaClient(const MetaClient&) = delete;
  MetaClient& operator=(const MetaClient&) = delete;
  ~MetaClient() { Close(); }

  // Opens a TLS connection to `url`, trusting the bundle at
  // env.TrustStorePath(), read now (MetaServer.Addr.IsSecure is not read: the
  // metadata service is always reached over TLS; the credentials of an
  // unchanged bundle are the kept ones), and makes the stub. Does not wait
  // for the connection.
  // A trust store that cannot be used is logged as "net.crt err: %v" and its
  // bare cause returned; a channel gRPC refuses is returned unlogged. On any
  // error the client is left as it was.
  Error GetMetaClient(const std::string& url, Env& env);

  // Drops the stub, then the connection. Calls in flight end with CANCELLED
  // or UNAVAILABLE. Closing an empty or closed client does nothing.
  void Close();

  // The stub; null while nothing is open.
  meta_backend::MetaService::StubInterface* ServiceClient() const { return service_client_.get(); }
  const std::shared_ptr<grpc::Channel>& conn() const { return conn_; }

 private:
  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<meta_backend::MetaService::StubInterface> service_client_;
};

}  // namespace robot::client
