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

Result<UploadedItem> UploadPictureFile(const std::string& metaPath, const AutoUploadOptions& options) {
  const MetaOps& ops = Ops(options);
  auto reg = Open(metaPath, ops);
  if (!reg.ok()) return reg.error();
  const Registration& r = *reg.value();
  const utils::MetaFileInfo& record = *r.info;
  auto token = ops.PrepareUpload(r.mc.serviceClient(), r.metaId, record, metaPath, record.Path);
  if (!token.ok()) return token.error();
  UploadedItem uploaded{r.info, {}};
  if (Error err = UploadToS3(record, token.value(), options.s3, &uploaded.data)) return err;
  auto head = s3::HeadMeta(token.value(), options.s3);
  if (!head.ok()) return head.error();
  if (Error err = ops.FinishUplod(r.mc.serviceClient(), utils::ToUtilsUuid(r.metaId), head.value())) return err;
  log::Println(record.Path, "Upload success");
  return uploaded;
}

namespace {

// Removes the uploaded data path while it is still the file that was read.
// With `spare_named_data`, a data path that the meta file now at `metaPath`
// names is kept too: that meta file is a newer item's, which still needs it.
void RemoveUploadedData(const std::string& metaPath, const UploadedItem& uploaded, bool spare_named_data) {
  const std::string& path = uploaded.record->Path;
  const std::string cleaned = utils::CleanPath(path);
  // One bad meta file must not wipe the robot.
  if (path.empty() || cleaned == "/" || cleaned == ".") {
    log::Errorln(Sprintf("refusing to remove data path %q of %s", path, metaPath));
    return;
  }
  switch (MatchFile(path, uploaded.data)) {
    case FileMatch::kMissing:
      return;  // counts as removed
    case FileMatch::kOther:
      log::Warnf("keeping %s: it is no longer the file that was uploaded from %s", path, metaPath);
      return;
    case FileMatch::kSame:
      break;
  }
  if (spare_named_data) {
    auto newer = utils::ReadMetaFile(metaPath);
    if (newer.ok() && MatchFile(newer.value()->Path, uploaded.data) == FileMatch::kSame) {
      log::Warnf("keeping %s: the meta file now at %s names it", path, metaPath);
      return;
    }
  }
  if (Error err = utils::RemoveAll(path)) log::Errorln(err);
}

}  // namespace

Error deleteFile(const std::string& metaPath, const UploadedItem& uploaded) {
  const FileMatch meta_now = MatchFile(metaPath, uploaded.record->MetaIdentity);
  RemoveUploadedData(metaPath, uploaded, /*spare_named_data=*/meta_now == FileMatch::kOther);
  if (meta_now == FileMatch::kMissing) return Error();
  if (meta_now == FileMatch::kOther) {
    log::Warnf("keeping %s: it was replaced after it was read", metaPath);
    return Error();
  }
  if (Error err = utils::RemoveAll(metaPath)) {
    log::Errorln(err);
    return err;
  }
  return Error();
}

void RemoveAfterUpload(utils::MetaRegistry& registry, const std::string& metaPath, const utils::MetaFilePtr& expected,
                       const UploadedItem& uploaded) {
  if (registry.CompareAndDelete(metaPath, expected)) {
    (void)deleteFile(metaPath, uploaded);
    return;
  }
  // A newer item holds the name: its meta file stays, but the data this task
  // uploaded has no other owner, unless the newer item names it as well.
  RemoveUploadedData(metaPath, uploaded, /*spare_named_data=*/true);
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
  RemoveAfterUpload(registry, metaPath, expected, uploaded.value());
}

}  // namespace robot::watch
