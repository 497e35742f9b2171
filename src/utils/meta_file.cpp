/*
 * Decodes meta files with a streaming SAX pass, so members are applied in document order as they
 * arrive. ReadMetaFile reads the file into a fresh record and has DecodeMetaFile run the parser
 * with MetaSax. MetaSax tracks nesting depth: it fills string members of the root object and
 * rejects any other root shape. The first failure reason it records becomes the error message.
 */
#include "utils/meta_file.h"

#include <nlohmann/json.hpp>

#include "robotlib/base/file.h"
#include "robotlib/base/gofmt.h"
#include "robotlib/base/text.h"

namespace robot::utils {

namespace {

// Comparing lengths first avoids lowering both strings when they cannot match.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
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
    // Depth 0 after a root was already seen means a second top-level value.
    if (depth_ == 0 && seen_root_) return Fail("more than one value");
    // At depth 1 an object is a member's value. It is accepted only when that member is unknown.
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
    // Only root-level keys select a field. Keys inside nested values leave field_ untouched, which
    // is harmless because Scalar ignores every depth but 1.
    if (depth_ == 1) field_ = Field(val);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  std::string* Field(const std::string& name) {
    // An exact match is tried first, then a match ignoring ASCII case. No match gives null, which
    // marks the member as unknown.
    std::pair<const char*, std::string*> fields[] = {
        {"type", &out_->FileType},
        {"description", &out_->Description},
        {"collect_time", &out_->CollectTime},
        {"path", &out_->Path},
        {"map_id", &out_->MapId},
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
    // Values nested below the root object, and values of unknown root members, are accepted and
    // dropped.
    if (depth_ != 1 || field_ == nullptr) return true;
    // Only a string assigns. Null assigns nothing, so the field keeps whatever an earlier member
    // put there.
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
    // Only the first reason is kept, so the message names the earliest failure.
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
  // The final true is strict mode: the input must end after the one value. Any handler returning
  // false aborts the parse, and `ok` is then false.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  // An empty error means the parse failed without MetaSax recording a reason.
  if (!ok) return Error(Sprintf("decode %s: %s", path, sax.error.empty() ? "invalid JSON" : sax.error));
  return {};
}

Result<MetaFilePtr> ReadMetaFile(const std::string& path) {
  auto info = std::make_shared<MetaFileInfo>();
  // MetaIdentity is handed to ReadRegularFile to fill along with the text.
  auto text = ReadRegularFile(path, kMaxMetaFileSize, &info->MetaIdentity);
  if (!text.ok()) return text.error();
  if (Error e = DecodeMetaFile(path, text.value(), *info)) return e;
  // Converting to a pointer to const makes the record read-only for every holder once it is
  // returned.
  return MetaFilePtr(std::move(info));
}

}  // namespace robot::utils
