/*
 * Implements the metadata-service operations. PrepareUpload gathers the robot identity, the expand
 * fields, the parsed collect time and the data file's size, fills a PrepareUploadRequest and turns
 * the reply into an S3Token. FinishUpload sends the stored object's ETag and length, and
 * UpdateState sends a new state. The first two use the caller's stub, while UpdateState opens and
 * closes a connection of its own. The process-wide operations sit in an atomic pointer:
 * InstallDefaultMetaOps replaces it with a release store and DefaultMetaOps reads it with an
 * acquire load, so a reader sees a fully built object.
 */
#include "watch/meta_ops.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "client/meta_client.h"
#include "hardware_info/hardware_info.h"
#include "proto/schemas.h"
#include "robotlib/base/text.h"
#include "robotlib/configure/grpc_connection.h"
#include "robotlib/configure/grpc_status.h"
#include "robotlib/configure/utf8_fields.h"
#include "robotlib/log/log.h"
#include "utils/fields_info.h"
#include "utils/text_parse.h"
#include "utils/uuid_message.h"

namespace robot::watch {

Result<Uuid> GetUuid(const hardware_info::HardwareLibrary& library) {
  auto info = hardware_info::NewHardwareInfo(library);
  return info.GetUuid();
}

// The default source calls GetUuid with the default hardware library.
IdentitySource::IdentitySource() : read_([] { return GetUuid(); }) {}

namespace {

// Installed operations are never freed: detached workers may hold them until _Exit.
std::atomic<const MetaOps*>& InstalledMetaOps() {
  // A function-local static, built on first use with default options, so DefaultMetaOps works
  // before any install.
  static std::atomic<const MetaOps*> ops{new MetaOps()};
  return ops;
}

}  // namespace

const MetaOps& DefaultMetaOps() { return *InstalledMetaOps().load(std::memory_order_acquire); }

void InstallDefaultMetaOps(MetaOpsOptions options) {
  // The old object is not deleted, so a reference that DefaultMetaOps handed out earlier stays
  // valid.
  InstalledMetaOps().store(new MetaOps(std::move(options)), std::memory_order_release);
}

meta_backend::Metadata::ObjType GetObjType(const std::string& type) {
  if (type == "ROSBAG") return meta_backend::Metadata::ROSBAG;
  if (type == "PICTURE") return meta_backend::Metadata::PICTURE;
  if (type == "MODEL") return meta_backend::Metadata::MODEL;
  // The match is case-sensitive: "picture" or " PICTURE" map to OTHER.
  return meta_backend::Metadata::OTHER;
}

std::string GetMetaFile(const std::string& path) { return std::string(AfterLastSlash(path)); }

MetaOps::MetaOps(MetaOpsOptions options) : options_(std::move(options)) {
  // A null env is replaced here, so env() and ExpandFields can dereference it without a check.
  if (options_.env == nullptr) options_.env = &Env::Default();
}

std::string MetaOps::MetaUrl() const { return options_.meta_url; }

Result<std::string> MetaOps::ExpandFields(const utils::MetaFileInfo& info) const {
  auto host = options_.env->Hostname();
  if (!host.ok()) return host.error();
  return utils::EncodeFieldsInfo({host.value(), options_.s3_server_key, info.MapId});
}

Result<s3::S3Token> MetaOps::PrepareUpload(MetaStub* client, const Uuid& meta_id, const utils::MetaFileInfo& info,
                                           const std::string& meta_file, const std::string& data_path) const {
  // Local inputs are checked in this order: identity, host name, collect time, then stat of the
  // data path. The first failure is returned before any RPC.
  auto robot_id = options_.identity();
  if (!robot_id.ok()) return robot_id.error();
  auto fields = ExpandFields(info);
  if (!fields.ok()) return fields.error();
  auto collected = utils::ParseCollectTime(info.CollectTime);
  if (!collected.ok()) return collected.error();
  auto sys_data_path = SysPath("stat", data_path);
  if (!sys_data_path.ok()) return sys_data_path.error();
  struct stat st {};
  // contentlength below is the st_size from this stat, taken before the call.
  if (::stat(*sys_data_path, &st) != 0) return OsError("stat", data_path, errno);

  meta_backend::PrepareUploadRequest req;
  meta_backend::Metadata* meta = req.mutable_meta();
  meta->set_description(info.Description);
  *meta->mutable_robotid() = utils::ToUtilsUuid(robot_id.value());
  *meta->mutable_metaid() = utils::ToUtilsUuid(meta_id);
  meta->mutable_collecttime()->set_seconds(collected.value().seconds);
  meta->mutable_collecttime()->set_nanos(collected.value().nanos);
  meta->set_contentlength(static_cast<int64_t>(st.st_size));
  meta->set_type(GetObjType(info.FileType));
  // The key sent is the meta id's text plus ".tar.gz". The returned token carries the reply's
  // objkey instead.
  meta->set_s3objkey(hardware_info::UuidString(meta_id) + ".tar.gz");
  meta->set_expandfields(fields.value());
  // Only the base name goes to the cloud: "/data/meta/a.json" sends "a.json".
  meta->set_metapath(GetMetaFile(meta_file));
  req.set_s3serverkey(options_.s3_server_key);

  // A text that is not UTF-8 fails here, and nothing is sent.
  if (Error err = configure::CheckUtf8Fields(req, "PrepareUpload")) return err;
  grpc::ClientContext ctx;
  configure::SetCallDeadline(ctx, options_.call_deadline);
  meta_backend::PrepareUploadResponse resp;
  if (Error err = configure::StatusError(client->PrepareUpload(&ctx, req, &resp))) return err;
  const auto& token = resp.s3token();
  return s3::S3Token{token.ak(), token.sk(), token.endpoint(), token.bucket(), resp.objkey()};
}

Error MetaOps::FinishUpload(MetaStub* client, const MetaId& meta_id, const s3::S3Meta& meta) const {
  meta_backend::FinishUplodRequest req;
  // An absent meta id leaves the field unset rather than sending an empty UUID.
  if (meta_id) *req.mutable_meta()->mutable_metaid() = *meta_id;
  req.mutable_meta()->set_etag(meta.Etag);
  req.mutable_meta()->set_contentlength(meta.ContentLength);
  if (Error err = configure::CheckUtf8Fields(req, "FinishUplod")) return err;
  grpc::ClientContext ctx;
  configure::SetCallDeadline(ctx, options_.call_deadline);
  meta_backend::FinishUplodResponse resp;
  return configure::StatusError(client->FinishUplod(&ctx, req, &resp));
}

Error MetaOps::UpdateState(const MetaId& meta_id, meta_backend::ObjState state) const {
  client::MetaClient mc;
  // Each call dials a new connection with env() as its trust store and closes it on both the
  // failure and the success path.
  if (Error err = mc.GetMetaClient(MetaUrl(), env())) return err;
  meta_backend::UpdateStateRequest req;
  if (meta_id) *req.mutable_metaid() = *meta_id;
  req.set_state(state);
  grpc::ClientContext ctx;
  configure::SetCallDeadline(ctx, options_.call_deadline);
  meta_backend::UpdateStateResponse resp;
  if (Error err = configure::StatusError(mc.ServiceClient()->UpdateState(&ctx, req, &resp))) {
    mc.Close();
    return err;
  }
  // With no meta id an empty message is rendered, so the log shows "" in place of the uuid text.
  log::Println("update ", utils::UuidMessageText(meta_id.value_or(::utils::UUID())), schemas::ObjStateText(state));
  mc.Close();
  return Error();
}

}  // namespace robot::watch
