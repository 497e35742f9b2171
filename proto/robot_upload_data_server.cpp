#include "proto/robot_upload_data_server.h"

namespace robot_upload_data {

using robot::Result;
using robot::rpc::CallContext;
using robot::rpc::MessagePtr;

Result<utils::ServiceVersion> UnimplementedRobotUploadDataServiceServer::GetVersion(CallContext&,
                                                                                    const google::protobuf::Empty&) {
  return robot::rpc::StatusErrorf(12, "method GetVersion not implemented");
}

Result<UploadFileResponse> UnimplementedRobotUploadDataServiceServer::UploadFile(CallContext&,
                                                                                 const UploadFileRequest&) {
  return robot::rpc::StatusErrorf(12, "method UploadFile not implemented");
}

namespace {

// The implementation's answer as the handler's: the response moved into a
// message pointer, or the error unchanged.
template <typename T>
Result<MessagePtr> Boxed(Result<T> r) {
  if (!r.ok()) return r.error();
  return MessagePtr(std::make_unique<T>(std::move(r.value())));
}

}  // namespace

Result<MessagePtr> RobotUploadDataService_GetVersion_Handler(void* server, CallContext& ctx,
                                                             const robot::rpc::DecodeFunc& decode,
                                                             const robot::rpc::UnaryInterceptor* interceptor) {
  auto* impl = static_cast<RobotUploadDataServiceServer*>(server);
  return robot::rpc::HandleUnary<google::protobuf::Empty>(
      server, ctx, decode, interceptor, kGetVersionFullMethod,
      [impl](CallContext& c, const google::protobuf::Empty& req) { return Boxed(impl->GetVersion(c, req)); });
}

Result<MessagePtr> RobotUploadDataService_UploadFile_Handler(void* server, CallContext& ctx,
                                                             const robot::rpc::DecodeFunc& decode,
                                                             const robot::rpc::UnaryInterceptor* interceptor) {
  auto* impl = static_cast<RobotUploadDataServiceServer*>(server);
  return robot::rpc::HandleUnary<UploadFileRequest>(
      server, ctx, decode, interceptor, kUploadFileFullMethod,
      [impl](CallContext& c, const UploadFileRequest& req) { return Boxed(impl->UploadFile(c, req)); });
}

const robot::rpc::ServiceDesc& RobotUploadDataService_ServiceDesc() {
  static const auto* desc = new robot::rpc::ServiceDesc{
      kRobotUploadDataServiceName,
      &typeid(RobotUploadDataServiceServer),
      {{"GetVersion", RobotUploadDataService_GetVersion_Handler},
       {"UploadFile", RobotUploadDataService_UploadFile_Handler}},
      {},
      "cloud/robot_upload_data.proto",
  };
  return *desc;
}

void RegisterRobotUploadDataServiceServer(robot::rpc::ServiceRegistrar& registrar,
                                          RobotUploadDataServiceServer* implementation) {
  registrar.RegisterService(RobotUploadDataService_ServiceDesc(), implementation);
}

}  // namespace robot_upload_data
