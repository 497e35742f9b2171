// The upload task of one result directory (UploadFileToS3): archive it into
// the tmp directory, upload the archive by multipart upload, record it with
// the dirty-detection data service, and only then delete the archived
// pictures and the directory.
//
// A result directory is <Datapath.Dirty>/<tree uuid>/<task element>/<camera>/
// <kind>; the object key is "dirtyData/<kind>/<local date>/<task id>/
// <camera>_<archive uuid>", where the task id is the task element decoded
// (every %XX back to its byte, then the text after the last "/").
//
// Every failure logs one line that ends in "\n" ("get deviceInfo error: %v\n",
// "createTarFile error: %v\n", "open tarFile error: %v\n", "upload tarFile
// error: %v\n", "create DirtyDetectMetaInfo error: %v\n"; a directory without
// files: warning "no file found in %s\n") and leaves the directory and its
// pictures as they were. The archive never outlives the task, not even a
// killed process: it has no name once created, and is uploaded from its
// descriptor. The storage keys are never logged.
//
// The steps that wait on the platform or the cloud (the robot's identity, the
// data-service client, the record) are tried again after each of
// `retry_delays`, each failure logged. The record is sent again alone (no
// second object is uploaded), and only after UNAVAILABLE or DEADLINE_EXCEEDED:
// other codes cannot pass within seconds. Those two may come after the cloud
// stored the record, so on a re-send ALREADY_EXISTS counts as recorded (one
// info line). Each send waits at most `call_deadline` for its answer. The
// upload itself retries inside the S3 client. An empty directory does not wait
// for the identity.
//
// After the record only the pictures that are still the very files archived
// are deleted (RemoveArchivedPictures), then the directory.
//
// Threads: runs on the collector's pool workers, any number at once; the
// options are copied into each task and only read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/dirty_detect_client.h"
#include "cloud/operate_water_data.pb.h"
#include "conf/config.h"
#include "hardware_info/uuid.h"
#include "robotlib/base/env.h"
#include "robotlib/base/error.h"
#include "robotlib/configure/endpoint.h"
#include "robotlib/configure/grpc_connection.h"
#include "s3/s3.h"
#include "utils/uuid_message.h"
#include "watch/meta_ops.h"

namespace robot::water_detect {

// Makes or returns the data-service client for an endpoint, trusting the
// Env's store when it makes one.
using DataClientSource = std::function<Result<std::shared_ptr<client::DirtyDetectDataServerClient>>(
    const configure::GrpcEndpoint& endpoint, Env& env)>;

// Settings and seams; each seam starts as the production value.
struct UploadOptions {
  conf::S3Server s3_server;  // endpoint, keys and bucket of the uploads
  std::string tmp_dir = "/tmp";
  std::function<Result<hardware_info::Uuid>()> new_uuid = utils::NewRandomUuid;
  watch::IdentitySource identity;
  // Host name, clock, sleeps, and the trust store of both the S3 and the
  // data-service connection.
  Env* env = &Env::Default();
  configure::GrpcEndpoint gorm_endpoint;  // the data service, when the client must be made
  s3::ClientOptions s3;                   // its env is replaced by `env` with the record's host name
  // The data-service client, made again when absent, over `env`.
  DataClientSource data_client = client::GetOrMakeDirtyDetectDataClient;
  // The back-off between tries of the identity, client and record steps (slept through `env`).
  std::vector<std::chrono::nanoseconds> retry_delays = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                        std::chrono::seconds(4)};
  // How long each CreateDirtyDetectData waits for its answer.
  std::chrono::nanoseconds call_deadline = configure::kCloudCallDeadline;
  // Runs after the record, before the pictures are removed (tests).
  std::function<void()> before_removal;
};

// UploadFileToS3: one result directory, all steps; failures are logged.
void UploadFileToS3(std::string dir, const UploadOptions& options);

// The task body StartUpload pushes: UploadFileToS3 with a copy of `options`.
std::function<void(std::string)> MakeUploadTask(UploadOptions options);

// Object key and record of one archive.
struct ArchiveRecord {
  std::string key;
  manage_task_map::DirtyDetectData record;  // without ContentLength
};
// `dir`'s last three "/"-separated elements are task element, camera and
// kind (missing ones are empty); the date is `now` in local time.
ArchiveRecord MakeArchiveRecord(const std::string& dir, const hardware_info::Uuid& archive_id,
                                std::chrono::system_clock::time_point now, const hardware_info::Uuid& robot_id,
                                const std::string& robot_name, const std::string& bucket);

}  // namespace robot::water_detect
