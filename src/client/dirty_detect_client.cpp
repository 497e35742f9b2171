/*
 * Keeps one process-wide dirty-detection stub, which is made lazily under a mutex and then handed
 * out as a shared pointer. Start-up and the record step both go through GetOrMake, so whichever
 * runs first makes the stub and the other reuses it.
 */
#include "client/dirty_detect_client.h"

#include "robotlib/configure/grpc_connection.h"
#include "robotlib/log/log.h"

namespace robot::client {

std::shared_ptr<DirtyDetectDataServerClient> DirtyDetectDataClientHolder::Get() const {
  std::lock_guard lock(mu_);
  return client_;
}

Result<std::shared_ptr<DirtyDetectDataServerClient>> DirtyDetectDataClientHolder::GetOrMake(
    const configure::GrpcEndpoint& endpoint, Env& env) {
  std::lock_guard lock(mu_);
  // Once the client is made, the endpoint is ignored. A later call that names another endpoint
  // still gets the first client.
  if (client_ != nullptr) return client_;
  // Under the lock: making a channel never waits for the network.
  auto conn = configure::GetGrpcConnection(endpoint, env);
  if (!conn.ok()) return conn.error();
  client_ = manage_task_map::DirtyDetectDataServer::NewStub(conn.value());
  return client_;
}

DirtyDetectDataClientHolder& DirtyDetectDataClient() {
  static auto* holder = new DirtyDetectDataClientHolder();  // used by detached threads until _Exit
  return *holder;
}

Error InitializeBoardInfoServerClient(const configure::GrpcEndpoint& endpoint, Env& env) {
  auto client = DirtyDetectDataClient().GetOrMake(endpoint, env);
  if (!client.ok()) {
    log::Errorf("net.Connect err: %v", client.error());
    return client.error();
  }
  return Error();
}

Result<std::shared_ptr<DirtyDetectDataServerClient>> GetOrMakeDirtyDetectDataClient(
    const configure::GrpcEndpoint& endpoint, Env& env) {
  return DirtyDetectDataClient().GetOrMake(endpoint, env);
}

}  // namespace robot::client
