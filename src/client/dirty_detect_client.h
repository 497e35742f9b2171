// The long-lived client of the cloud dirty-detection data service.
//
// Start-up makes it once (InitializeBoardInfoServerClient); the collector's
// workers use it from several threads for the rest of the process. If
// start-up could not make it, the record step makes it when it is needed
// (GetOrMake), so one failure at start-up does not leave a whole run of
// detection archives unrecorded.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cloud/operate_water_data.grpc.pb.h"
#include "robotlib/base/env.h"
#include "robotlib/base/error.h"
#include "robotlib/configure/endpoint.h"
#include "robotlib/configure/trust_store.h"

namespace robot::client {

using DirtyDetectDataServerClient = manage_task_map::DirtyDetectDataServer::StubInterface;

// Holds the client: absent until made, then kept (with its connection) for
// the life of the holder and never replaced. gRPC reconnects the channel by
// itself after a lost connection. Thread-safe.
class DirtyDetectDataClientHolder {
 public:
  // The client, or null while absent.
  std::shared_ptr<DirtyDetectDataServerClient> Get() const;

  // Makes the client over GetGrpcConnection(endpoint, env) if it is absent
  // and returns it; returns GetGrpcConnection's error unlogged. Made at most
  // once however many threads ask at the same time; a client already made is
  // returned without reading `env`.
  Result<std::shared_ptr<DirtyDetectDataServerClient>> GetOrMake(const configure::GrpcEndpoint& endpoint, Env& env);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<DirtyDetectDataServerClient> client_;
};

// The process's client holder (DirtyDetectDataClient). Never destroyed.
DirtyDetectDataClientHolder& DirtyDetectDataClient();

// Start-up's step: makes the process's client for `endpoint` (GormServer.Addr;
// TLS only when its IsSecure is set, trusting env's store). Returns at once;
// the connection is set up in the background. A failure is logged as
// "net.Connect err: %v" and returned; start-up goes on without the client.
Error InitializeBoardInfoServerClient(const configure::GrpcEndpoint& endpoint, Env& env);

// The process's client, made for `endpoint` (trusting env's store) when it is
// absent. The error is returned unlogged: the caller logs its own line.
Result<std::shared_ptr<DirtyDetectDataServerClient>> GetOrMakeDirtyDetectDataClient(
    const configure::GrpcEndpoint& endpoint, Env& env);

}  // namespace robot::client
