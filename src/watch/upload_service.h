// The robot's own upload service (RobotUploadDataService), served to the
// cloud through the reverse tunnel: the cloud asks for a registered item and
// the robot uploads it in the background.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "proto/robot_upload_data_server.h"
#include "robotlib/rpc/service.h"
#include "s3/s3.h"
#include "utils/meta_file.h"
#include "watch/meta_ops.h"
#include "watch/workpool.h"

namespace robot::watch {

// The fixed meta directory of cloud-requested items.
inline constexpr const char* kRosbagMetaDir = "/opt/kestrune/rosbag-donot-touch-me-v2/rosbag_backup/meta/";

// False only when the path does not exist (stat, links followed, ENOENT):
// any other failure counts as existing.
bool CheckFile(const std::string& path);

// Uploads the data file the record names by multipart upload. A missing file
// fails with "stat <path>: no such file or directory" before anything is sent,
// a path holding a NUL byte with "stat <%q path>: invalid argument";
// so do a directory ("read <path>: is a directory") and anything else but a
// regular file ("read <path>: not a regular file"), which never hold the
// worker. Exactly the size the file had when opened is sent: a file that grows
// meanwhile is cut there, one that shrinks fails ("unexpected EOF"), never a
// short object. `uploaded`, when given, receives the identity of the file read.
Error UploadToS3(const utils::MetaFileInfo& info, const s3::S3Token& token, const s3::ClientOptions& s3 = {},
                 FileIdentity* uploaded = nullptr);

// The version of RobotUploadDataService from its compiled schema.
std::string GetUploadDataServiceVersion();

// Seams; the defaults are the production values.
struct UploadOptions {
  std::string meta_dir = kRosbagMetaDir;
  const MetaOps* ops = nullptr;    // DefaultMetaOps()
  std::shared_ptr<WorkPool> pool;  // UploadFilePool()
  s3::ClientOptions s3;
};

// The service implementation. One instance serves every call, on any number
// of threads at once; it keeps no state of its own.
class Upload final : public robot_upload_data::UnimplementedRobotUploadDataServiceServer {
 public:
  explicit Upload(UploadOptions options = {});

  Result<::utils::ServiceVersion> GetVersion(rpc::CallContext& ctx, const google::protobuf::Empty& request) override;

  // Checks the meta file and the data file it names, reports DELETED for a
  // vanished item, queues the upload and answers at once. A meta_path that
  // leaves the meta directory (a NUL byte, a ".." element) is refused with
  // INVALID_ARGUMENT. A data path holding a NUL byte names no file: the call
  // fails with "stat <%q path>: invalid argument", and nothing is reported or
  // queued. While the pool is full the call waits for room, until ctx.stop is
  // requested (its tunnel ended): it then fails with "context canceled" and
  // nothing is queued or reported. Nothing of the request is logged.
  Result<robot_upload_data::UploadFileResponse> UploadFile(
      rpc::CallContext& ctx, const robot_upload_data::UploadFileRequest& request) override;

 private:
  UploadOptions options_;
};

// One requested upload, run on the upload-service pool: upload, HEAD, report
// completion over a connection of its own. A failed read or upload sets the
// item back to INIT; a failed HEAD or report is only logged.
void RequestedUploadTask(const std::string& meta_path, const s3::S3Token& token, const MetaId& meta_id,
                         const UploadOptions& options);

// Registers the service on `registrar` and sets its version in `versions`
// (full service name -> version), replacing any earlier entry.
void RegisterRobotUploadDataService(rpc::ServiceRegistrar& registrar, std::map<std::string, std::string>& versions);

}  // namespace robot::watch
