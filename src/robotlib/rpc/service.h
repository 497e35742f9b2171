// What a served gRPC service looks like to whoever serves it without a gRPC
// server (the reverse tunnel): a description of its methods with their
// handlers, the registrar that takes it, the call context handed to the
// implementation, the stream faces of a call (ServerStream for streaming
// handlers, ServerTransportStream through the context), and the status codes
// its errors carry (Code, StatusErrorf).
//
// Registration is typed: a TypedServiceDesc<Service> binds its handlers to an
// implementation of `Service`, so a registrar only ever sees handlers that
// already hold the right object. Nothing here is thread-bound; a registrar
// says when it may be called.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "robotlib/base/error.h"

namespace robot::rpc {

// Request or response metadata: keys with their values, in order per key.
using Metadata = std::multimap<std::string, std::string>;

class ServerTransportStream;

// One served call as the implementation sees it.
struct CallContext {
  // Requested to stop when the transport that carries the call ends.
  std::stop_token stop;
  // The request headers (metadata) of the call.
  Metadata metadata;
  // The request metadata of the tunnel that carries the call (empty outside one).
  Metadata tunnel_metadata;
  // The call's transport (headers, trailers, method name); null outside a tunnel.
  ServerTransportStream* transport = nullptr;
};

// The serving side of one call as its transport offers it to a handler that
// reaches it through the CallContext. Thread-safe.
class ServerTransportStream {
 public:
  virtual ~ServerTransportStream() = default;
  // The full method name without a leading "/" ("pkg.Service/Method").
  virtual std::string Method() const = 0;
  // Merges `md` into the headers still to be sent; "already sent headers" once they went out.
  virtual Error SetHeader(const Metadata& md) = 0;
  // As SetHeader, then sends the headers at once.
  virtual Error SendHeader(const Metadata& md) = 0;
  // Merges `md` into the trailers; "already finished" once the call was closed.
  virtual Error SetTrailer(const Metadata& md) = 0;
};

// The serving side of a streaming call. RecvMsg and SendMsg may run on
// different threads; each is serialised with itself.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual CallContext& Context() = 0;
  // Fills `message` with the next request; "EOF" after the last one.
  virtual Error RecvMsg(google::protobuf::Message& message) = 0;
  virtual Error SendMsg(const google::protobuf::Message& message) = 0;
  virtual Error SetHeader(const Metadata& md) = 0;
  virtual Error SendHeader(const Metadata& md) = 0;
  // As ServerTransportStream::SetTrailer; a call already closed ignores it.
  virtual void SetTrailer(const Metadata& md) = 0;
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

// A registered unary method's handler, bound to its implementation: decodes
// the request, calls the implementation (directly, or through the interceptor
// when one is given) and returns its response, or its error unchanged (a gRPC
// status error keeps its code).
using MethodHandler =
    std::function<Result<MessagePtr>(CallContext& ctx, const DecodeFunc& decode, const UnaryInterceptor* interceptor)>;
// A registered streaming method's handler, bound to its implementation.
using StreamHandler = std::function<Error(ServerStream& stream)>;

struct MethodDesc {
  std::string MethodName;
  MethodHandler Handler;
};

struct StreamDesc {
  std::string StreamName;
  StreamHandler Handler;
  bool ServerStreams = false;
  bool ClientStreams = false;
};

// A service as a registrar keeps it: its methods with handlers bound to one
// implementation, which must outlive the registrar's use of it.
struct ServiceDesc {
  std::string ServiceName;          // full name, "pkg.Service"
  std::vector<MethodDesc> Methods;  // unary methods, in order
  std::vector<StreamDesc> Streams;
  std::string Metadata;  // the schema file's name
};

// A service's description over its interface `Service`. Bind() ties the
// handlers to one implementation; a pointer of another type does not compile.
template <typename Service>
struct TypedServiceDesc {
  struct Method {
    std::string MethodName;
    Result<MessagePtr> (*Handler)(Service* server, CallContext& ctx, const DecodeFunc& decode,
                                  const UnaryInterceptor* interceptor);
  };
  struct Stream {
    std::string StreamName;
    Error (*Handler)(Service* server, ServerStream& stream);
    bool ServerStreams = false;
    bool ClientStreams = false;
  };
  std::string ServiceName;
  std::vector<Method> Methods;
  std::vector<Stream> Streams;
  std::string Metadata;

  ServiceDesc Bind(Service* implementation) const {
    ServiceDesc out{ServiceName, {}, {}, Metadata};
    for (const auto& m : Methods) {
      out.Methods.push_back({m.MethodName, [h = m.Handler, implementation](CallContext& ctx, const DecodeFunc& decode,
                                                                           const UnaryInterceptor* interceptor) {
                               return h(implementation, ctx, decode, interceptor);
                             }});
    }
    for (const auto& st : Streams) {
      out.Streams.push_back(
          {st.StreamName, [h = st.Handler, implementation](ServerStream& stream) { return h(implementation, stream); },
           st.ServerStreams, st.ClientStreams});
    }
    return out;
  }
};

// Anything services can be registered on.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  virtual void RegisterService(const ServiceDesc& desc) = 0;
};

// What a registry tells about one registered service (for reflection).
struct MethodInfo {
  std::string Name;  // the bare method name
  bool IsClientStream = false;
  bool IsServerStream = false;
};
struct ServiceInfo {
  std::vector<MethodInfo> Methods;  // unary methods first, then streaming ones, each in order
  std::string Metadata;             // the schema file's name
};

// A registry that can list its services: full service name -> information.
class ServiceInfoProvider {
 public:
  virtual ~ServiceInfoProvider() = default;
  virtual std::map<std::string, ServiceInfo> GetServiceInfo() const = 0;
};

// "context canceled": the error of a call given up because its stop token was
// requested (its transport ended, or the peer cancelled it). One instance, so
// Error::Is recognises it wherever it came from.
const Error& ContextCanceled();

// The gRPC status codes, named as absl::StatusCode names them, with gRPC's
// numbers (Error keeps the number: robotlib/base knows no gRPC).
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// An Error carrying a gRPC status, with the text gRPC-Go gives such an error:
// "rpc error: code = <Name> desc = <message>".
Error StatusErrorf(Code code, const std::string& message);

// Runs a unary handler body with or without an interceptor, so every
// generated-style handler is three lines.
template <typename Request>
Result<MessagePtr> HandleUnary(const void* server, CallContext& ctx, const DecodeFunc& decode,
                               const UnaryInterceptor* interceptor, const std::string& full_method,
                               const std::function<Result<MessagePtr>(CallContext&, const Request&)>& call) {
  Request request;
  if (Error err = decode(request)) return err;
  if (interceptor == nullptr || !*interceptor) return call(ctx, request);
  return (*interceptor)(
      ctx, request, UnaryServerInfo{server, full_method},
      [&call](CallContext& c, const google::protobuf::Message& r) { return call(c, static_cast<const Request&>(r)); });
}

}  // namespace robot::rpc
