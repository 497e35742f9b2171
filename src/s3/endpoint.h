// An S3 endpoint as the client uses it.
#pragma once

#include <string>
#include <string_view>

#include "robotlib/base/error.h"

namespace robot::s3 {

struct Endpoint {
  bool tls = false;
  std::string host;      // the Host header as libcurl would send it: "host:port", the port left
                         // out when it is the scheme's default
  std::string base_url;  // "http://host:port"
  std::string path;      // the endpoint's own path ("" or "/p"), before /<bucket>/<key>
};

// Accepts host[:port][/path], with or without "http://" or "https://" (none
// means http); trailing "/" are dropped. An empty endpoint, another scheme, a
// user, query or fragment are errors.
Result<Endpoint> ParseEndpoint(std::string_view endpoint);

}  // namespace robot::s3
