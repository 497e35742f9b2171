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
  Uuid meta_id;
};

Result<std::unique_ptr<Registration>> Connect(utils::MetaFilePtr info, const MetaOps& ops) {
  auto r = std::make_unique<Registration>();
  r->info = std::move(info);
  if (Error err = r->mc.GetMetaClient(ops.MetaUrl(), ops.env())) return err;
  auto meta_id = utils::NewRandomUuid();
  if (!meta_id.ok()) return meta_id.error();
  r->meta_id = meta_id.value();
  return r;
}

}  // namespace

Error PreUploadRosbagFile(const std::string& meta_path, const AutoUploadOptions& options) {
  const MetaOps& ops = Ops(options);
  auto info = utils::ReadMetaFile(meta_path);
  if (!info.ok()) return info.error();
  auto reg = Connect(info.value(), ops);
  if (!reg.ok()) return reg.error();
  const Registration& r = *reg.value();
  return ops.PrepareUpload(r.mc.ServiceClient(), r.meta_id, *r.info, meta_path, r.info->Path).error();
}

Result<UploadedItem> UploadPictureFile(const std::string& meta_path, const AutoUploadOptions& options) {
  auto info = utils::ReadMetaFile(meta_path);
  if (!info.ok()) return info.error();
  return UploadPictureRecord(meta_path, info.value(), options);
}

Result<UploadedItem> UploadPictureRecord(const std::string& meta_path, utils::MetaFilePtr info,
                                         const AutoUploadOptions& options) {
  const MetaOps& ops = Ops(options);
  auto reg = Connect(std::move(info), ops);
  if (!reg.ok()) return reg.error();
  const Registration& r = *reg.value();
  const utils::MetaFileInfo& record = *r.info;
  auto token = ops.PrepareUpload(r.mc.ServiceClient(), r.meta_id, record, meta_path, record.Path);
  if (!token.ok()) return token.error();
  UploadedItem uploaded{r.info, {}};
  if (Error err = UploadToS3(record, token.value(), options.s3, &uploaded.data)) return err;
  auto head = s3::HeadMeta(token.value(), options.s3);
  if (!head.ok()) return head.error();
  if (Error err = ops.FinishUpload(r.mc.ServiceClient(), utils::ToUtilsUuid(r.meta_id), head.value())) return err;
  log::Println(record.Path, "Upload success");
  return uploaded;
}

namespace {

// Removes the uploaded data path while it is still the file that was read.
// With `spare_named_data`, a data path that the meta file now at `meta_path`
// names is kept too: that meta file is a newer item's, which still needs it.
void RemoveUploadedData(const std::string& meta_path, const UploadedItem& uploaded, bool spare_named_data) {
  const std::string& path = uploaded.record->Path;
  const std::string cleaned = utils::CleanPath(path);
  // One bad meta file must not wipe the robot.
  if (path.empty() || cleaned == "/" || cleaned == ".") {
    log::Errorln(Sprintf("refusing to remove data path %q of %s", path, meta_path));
    return;
  }
  switch (MatchFile(path, uploaded.data)) {
    case FileMatch::kMissing: return;  // counts as removed
    case FileMatch::kOther:
      log::Warnf("keeping %s: it is no longer the file that was uploaded from %s", path, meta_path);
      return;
    case FileMatch::kSame: break;
  }
  if (spare_named_data) {
    auto newer = utils::ReadMetaFile(meta_path);
    if (newer.ok() && MatchFile(newer.value()->Path, uploaded.data) == FileMatch::kSame) {
      log::Warnf("keeping %s: the meta file now at %s names it", path, meta_path);
      return;
    }
  }
  if (Error err = utils::RemoveAll(path)) log::Errorln(err);
}

}  // namespace

Error DeleteFile(const std::string& meta_path, const UploadedItem& uploaded) {
  const FileMatch meta_now = MatchFile(meta_path, uploaded.record->MetaIdentity);
  RemoveUploadedData(meta_path, uploaded, /*spare_named_data=*/meta_now == FileMatch::kOther);
  if (meta_now == FileMatch::kMissing) return Error();
  if (meta_now == FileMatch::kOther) {
    log::Warnf("keeping %s: it was replaced after it was read", meta_path);
    return Error();
  }
  if (Error err = utils::RemoveAll(meta_path)) {
    log::Errorln(err);
    return err;
  }
  return Error();
}

void RemoveAfterUpload(utils::MetaRegistry& registry, const std::string& meta_path, const utils::MetaFilePtr& expected,
                       const UploadedItem& uploaded) {
  if (registry.CompareAndDelete(meta_path, expected)) {
    (void)DeleteFile(meta_path, uploaded);
    return;
  }
  // A newer item holds the name: its meta file stays, but the data this task
  // uploaded has no other owner, unless the newer item names it as well.
  RemoveUploadedData(meta_path, uploaded, /*spare_named_data=*/true);
}

void AutoUploadTask(const std::string& meta_path, const AutoUploadOptions& options) {
  log::Println(meta_path, "start upload");
  utils::MetaRegistry& registry = Registry(options);
  const utils::MetaFilePtr expected = registry.Load(meta_path);
  auto uploaded = UploadPictureFile(meta_path, options);
  if (!uploaded.ok()) {
    log::Errorln(uploaded.error());
    return;
  }
  RemoveAfterUpload(registry, meta_path, expected, uploaded.value());
}

}  // namespace robot::watch
