// A gRPC target as the environment configuration names it.
#pragma once

#include <string>

#include "robotlib/base/gofmt.h"

namespace robot::configure {

struct GrpcEndpoint {
  std::string Url;        // handed to gRPC unchanged, normally host:port
  bool IsSecure = false;  // TLS when true
};

inline void GoFormat(std::string& out, const GrpcEndpoint& e) { out += Sprintf("{%v %v}", e.Url, e.IsSecure); }

}  // namespace robot::configure
