#include "watch/upload_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "client/meta_client.h"
#include "proto/schemas.h"
#include "robotlib/log/log.h"
#include "utils/paths.h"
#include "watch/upload_pool.h"

namespace robot::watch {

bool CheckFile(const std::string& path) { return !utils::NotExist(path); }

namespace {

// Yields exactly `size` bytes of a descriptor, filling each read as far as it
// can: bytes appended after the open are not part of the object, and an end
// before `size` is an error rather than a short object.
class SizedSource final : public s3::Source {
 public:
  SizedSource(int fd, std::string name, uint64_t size) : file_(fd, name), name_(std::move(name)), left_(size) {}

  s3::ReadOutcome Read(char* buf, size_t len) override {
    size_t got = 0;
    while (got < len && left_ > 0) {
      const s3::ReadOutcome out = file_.Read(buf + got, static_cast<size_t>(std::min<uint64_t>(len - got, left_)));
      if (out.err) return {got, out.err};
      if (out.n == 0) return {got, Error("read " + name_ + ": unexpected EOF")};
      got += out.n;
      left_ -= out.n;
    }
    return {got, Error()};
  }

 private:
  s3::FdSource file_;
  std::string name_;
  uint64_t left_;
};

}  // namespace

Error UploadToS3(const utils::MetaFileInfo& info, const s3::S3Token& token, const s3::ClientOptions& s3,
                 FileIdentity* uploaded) {
  auto sys_path = SysPath("stat", info.Path);
  if (!sys_path.ok()) return sys_path.error();
  struct stat st {};
  if (::stat(*sys_path, &st) != 0 && errno == ENOENT) return OsError("stat", info.Path, ENOENT);
  auto opened = OpenForeignFile(info.Path);
  if (!opened.ok()) return opened.error();
  const ForeignFile& file = opened.value();
  if (S_ISDIR(file.st.st_mode)) return OsError("read", info.Path, EISDIR);
  if (!S_ISREG(file.st.st_mode)) return NotRegularFileError(info.Path);
  SizedSource source(file.fd.Get(), info.Path, static_cast<uint64_t>(file.st.st_size));
  auto version = s3::MultipartUploadObject(token, source, info.Path, s3);
  if (!version.ok()) return version.error();
  if (uploaded != nullptr) *uploaded = IdentityOf(file.st);
  return Error();
}

std::string GetUploadDataServiceVersion() {
  return schemas::LookupServiceVersion("cloud/robot_upload_data.proto", "RobotUploadDataService");
}

namespace {

const MetaOps& Ops(const UploadOptions& o) { return o.ops != nullptr ? *o.ops : DefaultMetaOps(); }

// Whether the cloud's meta_path names something inside the meta directory.
// Only containment is decided here; the path used stays the plain join.
bool InsideMetaDir(const std::string& dir, const std::string& meta_path) {
  if (meta_path.find('\0') != std::string::npos) return false;
  for (size_t start = 0; start <= meta_path.size();) {
    const size_t slash = std::min(meta_path.find('/', start), meta_path.size());
    if (meta_path.compare(start, slash - start, "..") == 0) return false;
    start = slash + 1;
  }
  const std::string root = utils::CleanPath(dir);
  const std::string joined = utils::CleanPath(dir + meta_path);
  return joined == root || joined.rfind(root == "/" ? root : root + "/", 0) == 0;
}

}  // namespace

Upload::Upload(UploadOptions options) : options_(std::move(options)) {}

Result<::utils::ServiceVersion> Upload::GetVersion(rpc::CallContext&, const google::protobuf::Empty&) {
  ::utils::ServiceVersion v;
  v.set_version(GetUploadDataServiceVersion());
  return v;
}

Result<robot_upload_data::UploadFileResponse> Upload::UploadFile(rpc::CallContext& ctx,
                                                                 const robot_upload_data::UploadFileRequest& request) {
  const MetaOps& ops = Ops(options_);
  robot_upload_data::UploadFileResponse gone;  // exist: false
  if (!InsideMetaDir(options_.meta_dir, request.metapath())) {
    log::Warnf("UploadFile: refused a metaPath outside %s", options_.meta_dir);
    return rpc::StatusErrorf(rpc::Code::kInvalidArgument, "invalid metaPath");
  }
  const std::string meta_path = options_.meta_dir + request.metapath();
  const MetaId meta_id = request.has_metaid() ? MetaId(request.metaid()) : std::nullopt;
  if (!CheckFile(meta_path)) {
    if (Error err = ops.UpdateState(meta_id, meta_backend::DELETED)) return err;
    return gone;
  }
  auto info = utils::ReadMetaFile(meta_path);
  if (!info.ok()) return info.error();
  // A data path holding a NUL names no file: neither missing nor there.
  if (auto data = SysPath("stat", info.value()->Path); !data.ok()) return data.error();
  if (!CheckFile(info.value()->Path)) {
    if (Error err = ops.UpdateState(meta_id, meta_backend::DELETED)) return err;
    return gone;
  }
  const auto& t = request.s3token();
  const s3::S3Token token{t.ak(), t.sk(), t.endpoint(), t.bucket(), request.objkey()};
  const auto& pool = options_.pool ? options_.pool : UploadFilePool();
  // Waits while 30 tasks are queued, but not past the end of the call's
  // tunnel: the answer could no longer be delivered, and a waiting call is a
  // thread. The item stays as it was, for the cloud's next request.
  if (!pool->PushTaskFuncUntil(ctx.stop, RequestedUploadTask, meta_path, token, meta_id, options_)) {
    return rpc::ContextCanceled();
  }
  robot_upload_data::UploadFileResponse queued;
  queued.set_exist(true);
  return queued;
}

void RequestedUploadTask(const std::string& meta_path, const s3::S3Token& token, const MetaId& meta_id,
                         const UploadOptions& options) {
  const MetaOps& ops = Ops(options);
  bool good = true;
  // A failed read or upload hands the item back to the cloud (state INIT);
  // that report's own result is dropped.
  struct Reset {
    const bool& good;
    const MetaOps& ops;
    const MetaId& meta_id;
    ~Reset() {
      if (!good) (void)ops.UpdateState(meta_id, meta_backend::INIT);
    }
  } reset{good, ops, meta_id};

  auto info = utils::ReadMetaFile(meta_path);
  if (!info.ok()) {
    log::Errorln(info.error());
    good = false;
    return;
  }
  const std::string& data = info.value()->Path;
  log::Println(data, "start upload");
  if (Error err = UploadToS3(*info.value(), token, options.s3)) {
    log::Errorln(err);
    good = false;
    return;
  }
  auto head = s3::HeadMeta(token, options.s3);
  if (!head.ok()) {
    log::Errorln(head.error());
    return;
  }
  client::MetaClient mc;
  if (Error err = mc.GetMetaClient(ops.MetaUrl(), ops.env())) {
    log::Errorln(err);
    return;
  }
  if (Error err = ops.FinishUpload(mc.ServiceClient(), meta_id, head.value())) {
    log::Errorln(err);
    return;
  }
  log::Println(data, "Upload success");
}

void RegisterRobotUploadDataService(rpc::ServiceRegistrar& registrar, std::map<std::string, std::string>& versions) {
  static auto* upload = new Upload();  // serves for the life of the process
  robot_upload_data::RegisterRobotUploadDataServiceServer(registrar, upload);
  versions[robot_upload_data::kRobotUploadDataServiceName] = GetUploadDataServiceVersion();
}

}  // namespace robot::watch
