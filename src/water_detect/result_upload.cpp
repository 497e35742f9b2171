#include "water_detect/result_upload.h"

#include "water_detect/task_path.h"

#include <grpcpp/client_context.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "proto/schemas.h"
#include "robotlib/base/gofmt.h"
#include "robotlib/configure/grpc_status.h"
#include "robotlib/log/log.h"
#include "utils/paths.h"
#include "utils/uuid_message.h"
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

// The object's robothostname is the name the record carries.
class HostNamedEnv final : public EnvWrapper {
 public:
  HostNamedEnv(Env& target, std::string name) : EnvWrapper(target), name_(std::move(name)) {}
  Result<std::string> Hostname() override { return name_; }

 private:
  std::string name_;
};

// An archive and the object key and record it goes up under.
struct Archived {
  TarArchive archive;
  ArchiveRecord object;  // with ContentLength
};

// The robot's identity, each failure logged; tried again only while `dir`
// holds something, since most result directories of a task are empty.
std::optional<hardware_info::Uuid> ReadIdentity(const std::string& dir, const UploadOptions& options) {
  std::optional<hardware_info::Uuid> robot_id;
  (void)Retrying(
      options,
      [&] {
        auto read = options.identity();
        if (!read.ok()) {
          log::Errorf("get deviceInfo error: %v\n", read.error());
          return false;
        }
        robot_id = read.value();
        return true;
      },
      [&] {
        auto empty = utils::IsEmptyDir(dir);
        return empty.ok() && !empty.value();
      });
  return robot_id;
}

// Archives `dir` and names its object (logged with its key); an empty
// directory is a warning, any other failure an error line.
std::optional<Archived> ArchiveDirectory(const std::string& dir, const hardware_info::Uuid& robot_id,
                                         const UploadOptions& options) {
  auto host = options.env->Hostname();
  const std::string robot_name = host.ok() ? host.value() : std::string();
  auto archive_id = options.new_uuid();
  if (!archive_id.ok()) {
    log::Errorf("createTarFile error: %v\n", archive_id.error());
    return std::nullopt;
  }
  auto tar = CreateTarFile(dir, hardware_info::UuidString(archive_id.value()), options.tmp_dir);
  if (!tar.ok()) {
    if (tar.error().Is(NoFileFound())) {
      log::Warnf("no file found in %s\n", dir);
    } else {
      log::Errorf("createTarFile error: %v\n", tar.error());
    }
    return std::nullopt;
  }
  Archived out{std::move(tar).value(), MakeArchiveRecord(dir, archive_id.value(), options.env->Now(), robot_id,
                                                         robot_name, options.s3_server.Bucket)};
  log::Infof("UploadFileToS3 %s, s3Key is %s\n", dir, out.object.key);
  struct stat st {};
  if (::fstat(out.archive.file->fd(), &st) != 0) {
    log::Errorf("open tarFile error: %v\n", OsError("stat", out.archive.file->path(), errno));
    return std::nullopt;
  }
  out.object.record.set_contentlength(st.st_size);
  return out;
}

// The data-service client, each failure logged. Made before the upload: an
// object without a record is worse than no upload.
std::optional<std::shared_ptr<client::DirtyDetectDataServerClient>> GetDataClient(const UploadOptions& options) {
  std::optional<std::shared_ptr<client::DirtyDetectDataServerClient>> data_client;
  (void)Retrying(options, [&] {
    auto made = options.data_client(options.gorm_endpoint, *options.env);
    if (!made.ok()) {
      log::Errorf("create DirtyDetectMetaInfo error: %v\n", made.error());
      return false;
    }
    data_client = made.value();
    return true;
  });
  return data_client;
}

// The multipart upload of the archive, from its descriptor; the S3 client
// retries inside.
bool UploadArchive(const Archived& archived, const UploadOptions& options) {
  const conf::S3Server& server = options.s3_server;
  const s3::S3Token token{server.AK, server.SK, server.Endpoint, server.Bucket, archived.object.key};
  HostNamedEnv named_env(*options.env, archived.object.record.robotname());
  s3::ClientOptions s3_options = options.s3;
  s3_options.env = &named_env;
  const ArchiveFile& file = *archived.archive.file;
  if (auto uploaded = s3::MultipartUploadObject(token, file.fd(), file.path(), s3_options); !uploaded.ok()) {
    log::Errorf("upload tarFile error: %v\n", uploaded.error());
    return false;
  }
  return true;
}

// Records the uploaded object, each failure logged. Sent again only after
// UNAVAILABLE or DEADLINE_EXCEEDED; since those may come after the cloud
// stored it, a re-send's ALREADY_EXISTS counts as recorded.
bool RecordArchive(const std::string& dir, const ArchiveRecord& object,
                   client::DirtyDetectDataServerClient& data_client, const UploadOptions& options) {
  manage_task_map::CreateDirtyDetectDataReq req;
  *req.mutable_payload() = object.record;
  grpc::StatusCode last = grpc::StatusCode::OK;
  bool resent = false;
  return Retrying(
      options,
      [&] {
        grpc::ClientContext ctx;
        configure::SetCallDeadline(ctx, options.call_deadline);
        manage_task_map::CreateDirtyDetectDataResp resp;
        const grpc::Status status = data_client.CreateDirtyDetectData(&ctx, req, &resp);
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
      [&] { return last == grpc::StatusCode::UNAVAILABLE || last == grpc::StatusCode::DEADLINE_EXCEEDED; });
}

// What was recorded is in the cloud now; failures here change nothing there.
void RemoveArchived(const std::string& dir, const TarArchive& archive) {
  RemoveArchivedPictures(archive);
  (void)utils::RemoveAll(dir);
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
  if (auto task = utils::StrToUuid(task_id); task.ok()) *r.mutable_taskid() = task.value();
  *r.mutable_robotid() = utils::ToUtilsUuid(robot_id);
  r.set_robotname(robot_name);
  return out;
}

void UploadFileToS3(std::string dir, const UploadOptions& options) {
  const auto robot_id = ReadIdentity(dir, options);
  if (!robot_id) return;
  const auto archived = ArchiveDirectory(dir, *robot_id, options);
  if (!archived) return;
  const auto data_client = GetDataClient(options);
  if (!data_client) return;
  if (!UploadArchive(*archived, options)) return;
  if (!RecordArchive(dir, archived->object, **data_client, options)) return;
  if (options.before_removal) options.before_removal();
  RemoveArchived(dir, archived->archive);
}

std::function<void(std::string)> MakeUploadTask(UploadOptions options) {
  return [options = std::move(options)](std::string dir) { UploadFileToS3(std::move(dir), options); };
}

}  // namespace robot::water_detect
