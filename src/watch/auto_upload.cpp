#include "watch/auto_upload.h"

#include "client/meta_client.h"
#include "robotlib/log/log.h"
#include "utils/paths.h"
#include "utils/uuid_message.h"
#include "watch/upload_service.h"

namespace robot::watch {

namespace {

const MetaOps& Ops(const AutoUploadOptions& o) { return o.ops != nullptr ? *o.ops : DefaultMetaOps(); }
utils::MetaRegistry& Registry(const AutoUploadOptions& o) {
  return o.registry != nullptr ? *o.registry : utils::PictureMetaMap();
}

}  // namespace

namespace {

// What a registration needs: the record, a connection of its own, a new meta id.
struct Registration {
  utils::MetaFilePtr info;
  client::MetaClient mc;
  Uuid metaId;
};

Result<std::unique_ptr<Registration>> Open(const std::string& metaPath, const MetaOps& ops) {
  auto info = utils::ReadMetaFile(metaPath);
  if (!info.ok()) return info.error();
  auto r = std::make_unique<Registration>();
  r->info = info.value();
  if (Error err = r->mc.GetMetaClient(ops.MetaUrl(), ops.TrustStore())) return err;
  auto metaId = utils::NewRandomUuid();
  if (!metaId.ok()) return metaId.error();
  r->metaId = metaId.value();
  return r;
}

}  // namespace

Error PreUploadRosbagFile(const std::string& metaPath, const AutoUploadOptions& options) {
  const MetaOps& ops = Ops(options);
  auto reg = Open(metaPath, ops);
  if (!reg.ok()) return reg.error();
  const Registration& r = *reg.value();
  return ops.PrepareUpload(r.mc.serviceClient(), r.metaId, *r.info, metaPath, r.info->Path).error();
}

Result<utils::MetaFilePtr> UploadPictureFile(const std::string& metaPath, const AutoUploadOptions& options) {
  const MetaOps& ops = Ops(options);
  auto reg = Open(metaPath, ops);
  if (!reg.ok()) return reg.error();
  const Registration& r = *reg.value();
  const utils::MetaFileInfo& record = *r.info;
  auto token = ops.PrepareUpload(r.mc.serviceClient(), r.metaId, record, metaPath, record.Path);
  if (!token.ok()) return token.error();
  if (Error err = UploadToS3(record, token.value(), options.s3)) return err;
  auto head = s3::HeadMeta(token.value(), options.s3);
  if (!head.ok()) return head.error();
  if (Error err = ops.FinishUplod(r.mc.serviceClient(), utils::ToUtilsUuid(r.metaId), head.value())) return err;
  log::Println(record.Path, "Upload success");
  return r.info;
}

Error deleteFile(const std::string& metaPath, const utils::MetaFileInfo& uploaded) {
  const std::string cleaned = utils::CleanPath(uploaded.Path);
  // One bad meta file must not wipe the robot.
  if (uploaded.Path.empty() || cleaned == "/" || cleaned == ".") {
    log::Errorln(Sprintf("refusing to remove data path %q of %s", uploaded.Path, metaPath));
  } else if (Error err = utils::RemoveAll(uploaded.Path)) {
    log::Errorln(err);
  }
  if (Error err = utils::RemoveAll(metaPath)) {
    log::Errorln(err);
    return err;
  }
  return Error();
}

void autoUploadTask(const std::string& metaPath, const AutoUploadOptions& options) {
  log::Println(metaPath, "start upload");
  utils::MetaRegistry& registry = Registry(options);
  const utils::MetaFilePtr expected = registry.Load(metaPath);
  auto uploaded = UploadPictureFile(metaPath, options);
  if (!uploaded.ok()) {
    log::Errorln(uploaded.error());
    return;
  }
  if (registry.CompareAndDelete(metaPath, expected)) (void)deleteFile(metaPath, *uploaded.value());
}

}  // namespace robot::watch
