#include "robotlib/rpc/service.h"

#include "robotlib/configure/grpc_status.h"

namespace robot::rpc {

Error StatusErrorf(int code, const std::string& message) {
  return Error::WithCode(code, "rpc error: code = " + configure::StatusCodeName(code) + " desc = " + message);
}

}  // namespace robot::rpc
