#include "utils/meta_file.h"

#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "robotlib/base/file.h"
#include "robotlib/base/gofmt.h"
#include "robotlib/log/log.h"
#include "utils/paths.h"

namespace robot::utils {

namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A SAX handler that keeps document order, which decides between "type" and
// "TYPE" (a DOM object would sort its keys).
class MetaSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit MetaSax(MetaFileInfo* out) : out_(out) {}

  std::string error;

  bool null() override { return Scalar(nullptr, "null"); }
  bool boolean(bool) override { return Scalar(nullptr, "bool"); }
  bool number_integer(number_integer_t) override { return Scalar(nullptr, "number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(nullptr, "number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(nullptr, "number"); }
  bool string(string_t& val) override { return Scalar(&val, "string"); }
  bool binary(binary_t&) override { return Scalar(nullptr, "binary"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0 && seen_root_) return Fail("more than one value");
    if (depth_ == 1 && !Compound("object")) return false;
    seen_root_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return Fail("cannot unmarshal array into a meta file object");
    if (depth_ == 1 && !Compound("array")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& val) override {
    if (depth_ == 1) field_ = Field(val);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  std::string* Field(const std::string& name) {
    std::pair<const char*, std::string*> fields[] = {
        {"type", &out_->FileType}, {"description", &out_->Description}, {"collect_time", &out_->CollectTime},
        {"path", &out_->Path},     {"map_id", &out_->MapId},
    };
    for (auto& [json_name, field] : fields) {
      if (name == json_name) return field;
    }
    for (auto& [json_name, field] : fields) {
      if (EqualFoldAscii(name, json_name)) return field;
    }
    return nullptr;
  }

  bool Scalar(std::string* value, const char* kind) {
    if (depth_ == 0) return Fail(std::string("cannot unmarshal ") + kind + " into a meta file object");
    if (depth_ != 1 || field_ == nullptr) return true;
    if (value != nullptr) {
      *field_ = *value;
    } else if (std::string_view(kind) != "null") {
      return Fail(std::string("cannot unmarshal ") + kind + " into a text member");
    }
    return true;
  }

  bool Compound(const char* kind) {
    if (field_ == nullptr) return true;  // an unknown member may hold anything
    return Fail(std::string("cannot unmarshal ") + kind + " into a text member");
  }

  bool Fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  MetaFileInfo* out_;
  int depth_ = 0;
  bool seen_root_ = false;
  std::string* field_ = nullptr;
};

}  // namespace

Error DecodeMetaFile(const std::string& path, std::string_view text, MetaFileInfo& out) {
  MetaSax sax(&out);
  const bool ok =
      nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!ok) return Error(Sprintf("decode %s: %s", path, sax.error.empty() ? "invalid JSON" : sax.error));
  return {};
}

Result<MetaFilePtr> ReadMetaFile(const std::string& path) {
  auto info = std::make_shared<MetaFileInfo>();
  auto text = ReadRegularFile(path, kMaxMetaFileSize, &info->MetaIdentity);
  if (!text.ok()) return text.error();
  if (Error e = DecodeMetaFile(path, text.value(), *info)) return e;
  return MetaFilePtr(std::move(info));
}

void MetaRegistry::Store(const std::string& key, MetaFilePtr value) {
  std::lock_guard lock(mu_);
  entries_[key] = std::move(value);
}

MetaFilePtr MetaRegistry::Load(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

void MetaRegistry::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

bool MetaRegistry::CompareAndDelete(const std::string& key, const MetaFilePtr& expected) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second != expected) return false;
  entries_.erase(it);
  return true;
}

void MetaRegistry::Range(const std::function<bool(const std::string&, const MetaFilePtr&)>& visit) const {
  std::vector<std::pair<std::string, MetaFilePtr>> copy;
  {
    std::lock_guard lock(mu_);
    copy.assign(entries_.begin(), entries_.end());
  }
  for (const auto& [key, value] : copy) {
    if (!visit(key, value)) return;
  }
}

size_t MetaRegistry::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

MetaRegistry& PictureMetaMap() {
  static auto* registry = new MetaRegistry();  // used by detached workers until _Exit
  return *registry;
}

void checkDirAndCreate() {
  const auto& dp = conf::CurrentConfig.Datapath;
  bool meta_ok = false;
  bool dirty_ok = false;
  // Examined with links followed; only "does not exist" makes a directory.
  auto ensure = [](const std::string& dir, const char* name) {
    if (!NotExist(dir)) {
      log::Infof("%s exist", name);
      return true;
    }
    log::Infof("%s not exist, creating...", name);
    if (Error err = MkdirAll(dir, 0755)) {
      log::Errorln(Sprintf("create %s fail: ", name), err);
      return false;
    }
    log::Infof("%s create success", name);
    return true;
  };
  for (int64_t attempt = 1; attempt <= dp.Retry; ++attempt) {
    if (!meta_ok) meta_ok = ensure(dp.Meta, "metaDir");
    if (!dirty_ok) dirty_ok = ensure(dp.Dirty, "dirtyDir");
    if (meta_ok && dirty_ok) return;
  }
}

void ListMeta(MetaRegistry& registry) {
  checkDirAndCreate();
  const Error err = Walk(
      conf::CurrentConfig.Datapath.Meta,
      [&](const std::string& path, const struct stat* info, const Error& walk_err) -> Error {
        if (walk_err) return walk_err;
        if (S_ISDIR(info->st_mode)) return Error();
        auto meta = ReadMetaFile(path);
        if (!meta.ok()) {
          log::Errorln(meta.error());
          return Error();
        }
        if (meta.value()->FileType == PictureFileType) registry.Store(path, meta.value());
        return Error();
      },
      /*follow_root_link=*/true);
  if (err) log::Errorln(err);
}

}  // namespace robot::utils
