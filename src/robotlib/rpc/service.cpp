/*
 * Defines the one shared "context canceled" error and builds errors that carry a gRPC status. The
 * static_asserts check at compile time that each Code value equals the gRPC status code of the
 * same name, because a code is stored and sent only as its number.
 */
#include "robotlib/rpc/service.h"

#include <grpcpp/support/status.h>

#include "robotlib/configure/grpc_status.h"

namespace robot::rpc {

const Error& ContextCanceled() {
  // Allocated once and never deleted, so the reference stays valid even during static destruction.
  // Every caller gets the same object, which is what lets Error::Is match it.
  static const auto* err = new Error("context canceled");
  return *err;
}

namespace {

// Our names must carry gRPC's numbers: a code travels as its number.
constexpr bool SameAs(Code ours, grpc::StatusCode theirs) { return static_cast<int>(ours) == static_cast<int>(theirs); }
// There is one check per Code enumerator; a Code added later needs its own line here, or its
// number goes unchecked.
static_assert(SameAs(Code::kOk, grpc::StatusCode::OK));
static_assert(SameAs(Code::kCancelled, grpc::StatusCode::CANCELLED));
static_assert(SameAs(Code::kUnknown, grpc::StatusCode::UNKNOWN));
static_assert(SameAs(Code::kInvalidArgument, grpc::StatusCode::INVALID_ARGUMENT));
static_assert(SameAs(Code::kDeadlineExceeded, grpc::StatusCode::DEADLINE_EXCEEDED));
static_assert(SameAs(Code::kNotFound, grpc::StatusCode::NOT_FOUND));
static_assert(SameAs(Code::kAlreadyExists, grpc::StatusCode::ALREADY_EXISTS));
static_assert(SameAs(Code::kPermissionDenied, grpc::StatusCode::PERMISSION_DENIED));
static_assert(SameAs(Code::kResourceExhausted, grpc::StatusCode::RESOURCE_EXHAUSTED));
static_assert(SameAs(Code::kFailedPrecondition, grpc::StatusCode::FAILED_PRECONDITION));
static_assert(SameAs(Code::kAborted, grpc::StatusCode::ABORTED));
static_assert(SameAs(Code::kOutOfRange, grpc::StatusCode::OUT_OF_RANGE));
static_assert(SameAs(Code::kUnimplemented, grpc::StatusCode::UNIMPLEMENTED));
static_assert(SameAs(Code::kInternal, grpc::StatusCode::INTERNAL));
static_assert(SameAs(Code::kUnavailable, grpc::StatusCode::UNAVAILABLE));
static_assert(SameAs(Code::kDataLoss, grpc::StatusCode::DATA_LOSS));
static_assert(SameAs(Code::kUnauthenticated, grpc::StatusCode::UNAUTHENTICATED));

}  // namespace

Error StatusErrorf(Code code, const std::string& message) {
  const int number = static_cast<int>(code);
  // Code::kNotFound, for example, becomes number 5. Error::WithCode keeps the 5, so the code can
  // be read back without parsing the text; only the text uses StatusCodeName.
  return Error::WithCode(number, "rpc error: code = " + configure::StatusCodeName(number) + " desc = " + message);
}

}  // namespace robot::rpc
