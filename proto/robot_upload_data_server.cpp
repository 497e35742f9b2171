/*
 * Connects the two operations of the hand-written upload-data service to the serving side. Each
 * handler gives HandleUnary the decoder, the interceptor, the full method name and a lambda that
 * calls the implementation and boxes its typed response as a MessagePtr. The service description
 * maps the short method names to those handlers, and registration binds the description to one
 * implementation. The Unimplemented base answers both operations with kUnimplemented, so a
 * subclass overrides only the operations it serves.
 */
#include "proto/robot_upload_data_server.h"

namespace robot_upload_data {

using robot::Result;
using robot::rpc::CallContext;
using robot::rpc::MessagePtr;

Result<utils::ServiceVersion> UnimplementedRobotUploadDataServiceServer::GetVersion(CallContext&,
                                                                                    const google::protobuf::Empty&) {
  return robot::rpc::StatusErrorf(robot::rpc::Code::kUnimplemented, "method GetVersion not implemented");
}

Result<UploadFileResponse> UnimplementedRobotUploadDataServiceServer::UploadFile(CallContext&,
                                                                                 const UploadFileRequest&) {
  return robot::rpc::StatusErrorf(robot::rpc::Code::kUnimplemented, "method UploadFile not implemented");
}

namespace {

// The implementation's answer as the handler's: the response moved into a
// message pointer, or the error unchanged.
template <typename T>
Result<MessagePtr> Boxed(Result<T> r) {
  // An error is passed on as it is, and no response message is allocated for it.
  if (!r.ok()) return r.error();
  // The value is moved out of r, so the response is not copied into the heap message.
  return MessagePtr(std::make_unique<T>(std::move(r.value())));
}

}  // namespace

Result<MessagePtr> RobotUploadDataService_GetVersion_Handler(RobotUploadDataServiceServer* impl, CallContext& ctx,
                                                             const robot::rpc::DecodeFunc& decode,
                                                             const robot::rpc::UnaryInterceptor* interceptor) {
  // The request type named here decides what the decoder fills; GetVersion takes an empty message.
  return robot::rpc::HandleUnary<google::protobuf::Empty>(
      impl, ctx, decode, interceptor, kGetVersionFullMethod,
      [impl](CallContext& c, const google::protobuf::Empty& req) { return Boxed(impl->GetVersion(c, req)); });
}

Result<MessagePtr> RobotUploadDataService_UploadFile_Handler(RobotUploadDataServiceServer* impl, CallContext& ctx,
                                                             const robot::rpc::DecodeFunc& decode,
                                                             const robot::rpc::UnaryInterceptor* interceptor) {
  return robot::rpc::HandleUnary<UploadFileRequest>(
      impl, ctx, decode, interceptor, kUploadFileFullMethod,
      [impl](CallContext& c, const UploadFileRequest& req) { return Boxed(impl->UploadFile(c, req)); });
}

const robot::rpc::TypedServiceDesc<RobotUploadDataServiceServer>& RobotUploadDataService_ServiceDesc() {
  // Built on the first call and never freed, so the returned reference stays valid for the rest of
  // the process. Initialisation of a function-local static runs only once, even when threads call
  // this at the same time.
  static const auto* desc = new robot::rpc::TypedServiceDesc<RobotUploadDataServiceServer>{
      kRobotUploadDataServiceName,
      {{"GetVersion", RobotUploadDataService_GetVersion_Handler},
       {"UploadFile", RobotUploadDataService_UploadFile_Handler}},
      {},
      "cloud/robot_upload_data.proto",
  };
  return *desc;
}

void RegisterRobotUploadDataServiceServer(robot::rpc::ServiceRegistrar& registrar,
                                          RobotUploadDataServiceServer* implementation) {
  // The registrar receives the shared description bound to this implementation. The implementation
  // is passed as a raw pointer, so this function does not take ownership of it.
  registrar.RegisterService(RobotUploadDataService_ServiceDesc().Bind(implementation));
}

}  // namespace robot_upload_data
