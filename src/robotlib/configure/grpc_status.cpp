/*
 * Converts gRPC statuses into Error values whose text matches gRPC-Go's "rpc error: code = … desc
 * = …" form, and recovers the bare message from such text.
 */
#include "robotlib/configure/grpc_status.h"

#include "robotlib/base/gofmt.h"

namespace robot::configure {

namespace {

// StatusError and StatusMessage both build the prefix here, so the two always agree.
std::string Prefix(int code) { return "rpc error: code = " + StatusCodeName(code) + " desc = "; }

}  // namespace

std::string StatusCodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  // Codes 0 to 16 index the table; 17 or a negative code gives "Code(17)" or "Code(-1)".
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return Sprintf("Code(%d)", code);
}

Error StatusError(const grpc::Status& status) {
  if (status.ok()) return Error();
  const int code = static_cast<int>(status.error_code());
  // Keeps the numeric code and the details bytes next to the text, so callers need not parse the
  // text.
  return Error::WithCode(code, Prefix(code) + status.error_message(), status.error_details());
}

std::string StatusMessage(const Error& err) {
  const std::string& text = err.message();
  if (!err.has_code()) return text;
  const std::string prefix = Prefix(err.code());
  // Text "rpc error: code = NotFound desc = no meta" gives "no meta". If the text does not start
  // with the prefix for its code, it is returned whole.
  if (text.compare(0, prefix.size(), prefix) == 0) return text.substr(prefix.size());
  return text;
}

}  // namespace robot::configure
