/*
 * Opens and closes the TLS channel and the metadata stub that one MetaClient owns.
 */
#include "client/meta_client.h"

#include "robotlib/configure/credentials_cache.h"
#include "robotlib/configure/grpc_connection.h"
#include "robotlib/log/log.h"

namespace robot::client {

MetaClient& MetaClient::operator=(MetaClient&& other) noexcept {
  if (this != &other) {
    // Releases this object's own connection before it takes over the other's.
    Close();
    conn_ = std::move(other.conn_);
    service_client_ = std::move(other.service_client_);
  }
  return *this;
}

Error MetaClient::GetMetaClient(const std::string& url, Env& env) {
  auto creds = configure::SharedTlsCredentials().Get(env.TrustStorePath());
  if (!creds.ok()) {
    log::Errorf("net.crt err: %v", creds.error());
    return creds.error();
  }
  auto channel = configure::NewChannel(url, creds.value());
  if (!channel.ok()) return channel.error();
  // Replacing an open connection closes it, as Close would.
  Close();
  conn_ = std::move(channel).value();
  service_client_ = meta_backend::MetaService::NewStub(conn_);
  return Error();
}

void MetaClient::Close() {
  // The stub is dropped before the channel it was made over.
  service_client_.reset();
  conn_.reset();
}

}  // namespace robot::client
