// What a served gRPC service looks like to whoever serves it without a gRPC
// server (the reverse tunnel): a description of its methods with their
// handlers, the registrar that takes it, and the call context handed to the
// implementation.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <typeinfo>
#include <vector>

#include "robotlib/base/error.h"

namespace robot::rpc {

// One served call as the implementation sees it.
struct CallContext {
  // Requested to stop when the transport that carries the call ends.
  std::stop_token stop;
  // The request headers (metadata) of the call.
  std::multimap<std::string, std::string> metadata;
};

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// Fills a request message with the call's request; returns the decode error.
using DecodeFunc = std::function<Error(google::protobuf::Message& request)>;

// What an interceptor learns of the call, and how it continues it.
struct UnaryServerInfo {
  const void* server;
  std::string full_method;
};
using UnaryHandler = std::function<Result<MessagePtr>(CallContext& ctx, const google::protobuf::Message& request)>;
using UnaryInterceptor = std::function<Result<MessagePtr>(CallContext& ctx, const google::protobuf::Message& request,
                                                          const UnaryServerInfo& info, const UnaryHandler& handler)>;

// A unary method's handler: decodes the request, calls the implementation
// (directly, or through the interceptor when one is given) and returns its
// response, or its error unchanged (a gRPC status error keeps its code).
using MethodHandler = Result<MessagePtr> (*)(void* server, CallContext& ctx, const DecodeFunc& decode,
                                             const UnaryInterceptor* interceptor);

struct MethodDesc {
  std::string MethodName;
  MethodHandler Handler;
};

class ServerStream;  // the serving side's stream of a streaming call
using StreamHandler = Error (*)(void* server, ServerStream& stream);

struct StreamDesc {
  std::string StreamName;
  StreamHandler Handler;
  bool ServerStreams = false;
  bool ClientStreams = false;
};

struct ServiceDesc {
  std::string ServiceName;            // full name, "pkg.Service"
  const std::type_info* HandlerType;  // the server interface the implementation provides
  std::vector<MethodDesc> Methods;    // unary methods, in order
  std::vector<StreamDesc> Streams;
  std::string Metadata;  // the schema file's name
};

// Anything services can be registered on. The implementation must outlive
// the registrar's use of it.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  virtual void RegisterService(const ServiceDesc& desc, void* implementation) = 0;
};

// An Error carrying a gRPC status, with the text gRPC-Go gives such an error:
// "rpc error: code = <Name> desc = <message>".
Error StatusErrorf(int code, const std::string& message);

// Runs a unary handler body with or without an interceptor, so every
// generated-style handler is three lines.
template <typename Request>
Result<MessagePtr> HandleUnary(void* server, CallContext& ctx, const DecodeFunc& decode,
                               const UnaryInterceptor* interceptor, const std::string& full_method,
                               const std::function<Result<MessagePtr>(CallContext&, const Request&)>& call) {
  Request request;
  if (Error err = decode(request)) return err;
  if (interceptor == nullptr || !*interceptor) return call(ctx, request);
  return (*interceptor)(ctx, request, UnaryServerInfo{server, full_method},
                        [&call](CallContext& c, const google::protobuf::Message& r) {
                          return call(c, static_cast<const Request&>(r));
                        });
}

}  // namespace robot::rpc
