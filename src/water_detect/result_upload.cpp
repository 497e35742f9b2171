#include "water_detect/result_upload.h"

#include "water_detect/task_path.h"

#include <grpcpp/client_context.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <vector>

#include "proto/schemas.h"
#include "robotlib/base/gofmt.h"
#include "robotlib/configure/grpc_status.h"
#include "robotlib/log/log.h"
#include "utils/paths.h"
#include "utils/uuid_message.h"
#include "watch/meta_ops.h"
#include "water_detect/tar_archive.h"

namespace robot::water_detect {

namespace {

std::string LocalDate(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return std::string(text, n);
}

// The last three "/"-separated elements: task element, camera, kind.
std::array<std::string, 3> LastElements(const std::string& dir) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = dir.find('/', start);
    parts.push_back(dir.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::array<std::string, 3> out;
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) out[2 - i] = parts[parts.size() - 1 - i];
  return out;
}

// Runs `step` (true: done) until it succeeds, every delay has been slept, or
// `worth_it` says waiting cannot help.
template <typename Step>
bool Retrying(const UploadOptions& options, Step step, const std::function<bool()>& worth_it = nullptr) {
  for (size_t attempt = 0;; ++attempt) {
    if (step()) return true;
    if (attempt >= options.retry_delays.size() || (worth_it && !worth_it())) return false;
    options.env->SleepFor(options.retry_delays[attempt]);
  }
}

}  // namespace

ArchiveRecord MakeArchiveRecord(const std::string& dir, const hardware_info::Uuid& archive_id,
                                std::chrono::system_clock::time_point now, const hardware_info::Uuid& robot_id,
                                const std::string& robot_name, const std::string& bucket) {
  const auto [task_element, camera, kind] = LastElements(dir);
  const std::string task_id = TaskIdFromPathElement(task_element);
  ArchiveRecord out;
  out.key = Sprintf("%s/%s/%s/%s/%s", "dirtyData", kind, LocalDate(now), task_id,
                    camera + "_" + hardware_info::UuidString(archive_id));
  auto& r = out.record;
  *r.mutable_id() = utils::ToUtilsUuid(archive_id);
  r.set_type(schemas::DataTypeFromName(kind));
  r.set_s3key(out.key);
  r.set_s3bucket(bucket);
  if (auto task = utils::StrToUtilsUuID(task_id); task.ok()) *r.mutable_taskid() = task.value();
  *r.mutable_robotid() = utils::ToUtilsUuid(robot_id);
  r.set_robotname(robot_name);
  return out;
}

void UploadFileToS3(std::string dir, const UploadOptions& options) {
  Result<hardware_info::Uuid> robot_id = Errorf("no identity read");
  if (!Retrying(
          options,
          [&] {
            robot_id = options.identity();
            if (!robot_id.ok()) log::Errorf("get deviceInfo error: %v\n", robot_id.error());
            return robot_id.ok();
          },
          // Most result directories of a task are empty: none waits for the identity.
          [&] {
            auto empty = utils::IsEmptyDir(dir);
            return empty.ok() && !empty.value();
          })) {
    return;
  }
  auto host = options.env->Hostname();
  const std::string robot_name = host.ok() ? host.value() : std::string();

  auto archive_id = options.new_uuid();
  if (!archive_id.ok()) {
    log::Errorf("createTarFile error: %v\n", archive_id.error());
    return;
  }
  const std::string name = hardware_info::UuidString(archive_id.value());
  auto tar = CreateTarFile(dir, name, options.tmp_dir);
  if (!tar.ok()) {
    if (tar.error().message() == "no file found") {
      log::Warnf("no file found in %s\n", dir);
    } else {
      log::Errorf("createTarFile error: %v\n", tar.error());
    }
    return;
  }
  const TarArchive& archive = tar.value();

  const auto now = options.env->Now();
  ArchiveRecord made =
      MakeArchiveRecord(dir, archive_id.value(), now, robot_id.value(), robot_name, options.s3_server.Bucket);
  log::Infof("UploadFileToS3 %s, s3Key is %s\n", dir, made.key);
  const s3::S3Token token{options.s3_server.AK, options.s3_server.SK, options.s3_server.Endpoint,
                          options.s3_server.Bucket, made.key};

  const std::string& path = archive.file->path();
  const int fd = archive.file->fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    log::Errorf("open tarFile error: %v\n", OsError("stat", path, errno));
    return;
  }
  made.record.set_contentlength(st.st_size);

  // Before the upload: an object without a record is worse than no upload.
  Result<std::shared_ptr<client::DirtyDetectDataServerClient>> data_client = Errorf("no client made");
  if (!Retrying(options, [&] {
        data_client = options.data_client(options.gorm_endpoint, *options.env);
        if (!data_client.ok()) log::Errorf("create DirtyDetectMetaInfo error: %v\n", data_client.error());
        return data_client.ok();
      })) {
    return;
  }

  // The object's robothostname is the name the record carries.
  class NamedEnv final : public EnvWrapper {
   public:
    NamedEnv(Env& target, std::string name) : EnvWrapper(target), name_(std::move(name)) {}
    Result<std::string> Hostname() override { return name_; }

   private:
    std::string name_;
  } named_env(*options.env, robot_name);
  s3::ClientOptions s3_options = options.s3;
  s3_options.env = &named_env;
  if (auto uploaded = s3::MultipartUploadObject(token, fd, path, s3_options); !uploaded.ok()) {
    log::Errorf("upload tarFile error: %v\n", uploaded.error());
    return;
  }

  manage_task_map::CreateDirtyDetectDataReq req;
  *req.mutable_payload() = made.record;
  grpc::StatusCode last = grpc::StatusCode::OK;
  bool resent = false;
  if (!Retrying(
          options,
          [&] {
            grpc::ClientContext ctx;
            configure::SetCallDeadline(ctx, options.call_deadline);
            manage_task_map::CreateDirtyDetectDataResp resp;
            const grpc::Status status = data_client.value()->CreateDirtyDetectData(&ctx, req, &resp);
            last = status.error_code();
            // The try before may have been stored with no answer coming back.
            if (resent && last == grpc::StatusCode::ALREADY_EXISTS) {
              log::Infof("DirtyDetectMetaInfo of %s already recorded\n", dir);
              return true;
            }
            resent = true;
            if (!status.ok()) log::Errorf("create DirtyDetectMetaInfo error: %v\n", configure::StatusError(status));
            return status.ok();
          },
          [&] { return last == grpc::StatusCode::UNAVAILABLE || last == grpc::StatusCode::DEADLINE_EXCEEDED; })) {
    return;
  }
  if (options.before_removal) options.before_removal();

  // What was recorded is in the cloud now; failures here change nothing there.
  RemoveArchivedPictures(archive);
  (void)utils::RemoveAll(dir);
}

std::function<void(std::string)> MakeUploadTask(UploadOptions options) {
  return [options = std::move(options)](std::string dir) { UploadFileToS3(std::move(dir), options); };
}

}  // namespace robot::water_detect
