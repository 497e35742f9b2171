#include "robotlib/rpc/service.h"

#include "robotlib/configure/grpc_status.h"

namespace robot::rpc {

const Error& ContextCanceled() {
  static const auto* err = new Error("context canceled");
  return *err;
}

Error StatusErrorf(int code, const std::string& message) {
  return Error::WithCode(code, "rpc error: code = " + configure::StatusCodeName(code) + " desc = " + message);
}

}  // namespace robot::rpc
