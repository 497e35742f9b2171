// gRPC server reflection, version 1 ("grpc.reflection.v1.ServerReflection",
// one bidirectional method ServerReflectionInfo), over a registry instead of a
// grpc::Server.
//
// Each request gets a fresh response carrying valid_host and original_request.
// list_services names every service of the registry, sorted. The file, symbol,
// extension and extension-number lookups read the process's generated
// descriptor pool; a file comes with its transitive imports, each file once
// per response. A lookup that finds nothing is answered with an error_response
// (5: "File not found.", "Symbol not found.", "Type not found.", "Extension
// not found."); a request with no member set with 12.
//
// The service holds the registry weakly: a call that outlives the registry
// answers list_services with 14. Calls may run on any number of threads.
#pragma once

#include <memory>

#include "robotlib/rpc/service.h"

namespace robot::grpctunnel {

inline constexpr const char* kReflectionServiceName = "grpc.reflection.v1.ServerReflection";

// Registers the reflection service on `registrar`, listing the services of `registry`.
void RegisterServerReflection(rpc::ServiceRegistrar& registrar, std::weak_ptr<const rpc::ServiceInfoProvider> registry);

}  // namespace robot::grpctunnel
