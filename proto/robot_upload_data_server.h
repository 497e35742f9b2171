// The server side of cloud/robot_upload_data.proto, written by hand: grpc++'s
// generated service needs a grpc::Server, and the robot serves this service
// through its reverse tunnel instead.
#pragma once

#include <google/protobuf/empty.pb.h>

#include "cloud/robot_upload_data.pb.h"
#include "robotlib/rpc/service.h"
#include "utils/service_version.pb.h"

namespace robot_upload_data {

inline constexpr const char* kRobotUploadDataServiceName = "robot_upload_data.RobotUploadDataService";
inline constexpr const char* kGetVersionFullMethod = "/robot_upload_data.RobotUploadDataService/GetVersion";
inline constexpr const char* kUploadFileFullMethod = "/robot_upload_data.RobotUploadDataService/UploadFile";

// The service's operations. Calls may run on any number of threads at once.
class RobotUploadDataServiceServer {
 public:
  virtual ~RobotUploadDataServiceServer() = default;
  virtual robot::Result<utils::ServiceVersion> GetVersion(robot::rpc::CallContext& ctx,
                                                          const google::protobuf::Empty& request) = 0;
  virtual robot::Result<UploadFileResponse> UploadFile(robot::rpc::CallContext& ctx,
                                                       const UploadFileRequest& request) = 0;
};

// The default base: both operations answer UNIMPLEMENTED (12).
class UnimplementedRobotUploadDataServiceServer : public RobotUploadDataServiceServer {
 public:
  robot::Result<utils::ServiceVersion> GetVersion(robot::rpc::CallContext& ctx,
                                                  const google::protobuf::Empty& request) override;
  robot::Result<UploadFileResponse> UploadFile(robot::rpc::CallContext& ctx, const UploadFileRequest& request) override;
};

// The handlers the serving side finds by method name.
robot::Result<robot::rpc::MessagePtr> RobotUploadDataService_GetVersion_Handler(
    RobotUploadDataServiceServer* server, robot::rpc::CallContext& ctx, const robot::rpc::DecodeFunc& decode,
    const robot::rpc::UnaryInterceptor* interceptor);
robot::Result<robot::rpc::MessagePtr> RobotUploadDataService_UploadFile_Handler(
    RobotUploadDataServiceServer* server, robot::rpc::CallContext& ctx, const robot::rpc::DecodeFunc& decode,
    const robot::rpc::UnaryInterceptor* interceptor);

// The service description; RegisterRobotUploadDataServiceServer binds it to an implementation.
const robot::rpc::TypedServiceDesc<RobotUploadDataServiceServer>& RobotUploadDataService_ServiceDesc();

void RegisterRobotUploadDataServiceServer(robot::rpc::ServiceRegistrar& registrar,
                                          RobotUploadDataServiceServer* implementation);

}  // namespace robot_upload_data
