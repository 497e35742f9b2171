// gRPC statuses as the service's errors.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "robotlib/base/error.h"

namespace robot::configure {

// The status code's name as gRPC-Go prints it ("Unavailable",
// "InvalidArgument", ...; "Code(17)" for a number without a name).
std::string StatusCodeName(int code);

// A failed call's status as an Error: text "rpc error: code = <name> desc =
// <message>", code() the status code, details() its details bytes. An OK
// status gives the nil Error.
Error StatusError(const grpc::Status& status);

// The status message of an error made by StatusError (the text after
// " desc = "); the whole text of any other error.
std::string StatusMessage(const Error& err);

}  // namespace robot::configure
