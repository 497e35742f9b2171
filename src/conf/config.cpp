/*
 * Holds the process configuration and converts it between YAML and log text. SetConfig reads the
 * run file and then the envs file, or the default envs file when the envs file does not exist. It
 * decodes them into the RunConfig and EnvsConfig parts of the one CurrentConfig, and any read or
 * decode failure goes to log::Fatalf. Each record type decodes and prints through its VisitFields
 * field list. ConfigLogText masks the S3 secret key before the configuration is logged.
 */
#include "conf/config.h"

#include <sys/stat.h>

#include <cerrno>

#include "conf/yaml.h"
#include "robotlib/base/file.h"
#include "robotlib/log/log.h"

namespace robot::conf {

Config CurrentConfig;
std::unordered_set<std::string> AutoUploadSet;

namespace {

template <typename T>
void AppendRecord(std::string& out, const T& record) {
  // For example, a record whose fields are 1 and "a" prints as {1 a}: a space between fields, as
  // Go's %v prints a struct.
  out.push_back('{');
  bool first = true;
  VisitFields(
      [&](const char*, const auto& field) {
        if (!first) out.push_back(' ');
        first = false;
        gofmt_detail::Append(out, 'v', field);
      },
      const_cast<T&>(record));
  out.push_back('}');
}

}  // namespace

void GoFormat(std::string& out, const ServerConfig& c) { AppendRecord(out, c); }
void GoFormat(std::string& out, const DatapathConfig& c) { AppendRecord(out, c); }
void GoFormat(std::string& out, const WorkerpoolConfig& c) { AppendRecord(out, c); }
void GoFormat(std::string& out, const AutoUploadConfig& c) { AppendRecord(out, c); }
void GoFormat(std::string& out, const S3Server& c) { AppendRecord(out, c); }
void GoFormat(std::string& out, const RunConfig& c) { AppendRecord(out, c); }
void GoFormat(std::string& out, const TunnelConfig& c) { AppendRecord(out, c); }
void GoFormat(std::string& out, const MetaServerConfig& c) { AppendRecord(out, c); }
void GoFormat(std::string& out, const GormServerConfig& c) { AppendRecord(out, c); }
void GoFormat(std::string& out, const EnvsConfig& c) { AppendRecord(out, c); }
void GoFormat(std::string& out, const Config& c) {
  // A Config prints as its two parts in order, each a braced record inside one outer pair of
  // braces, as in {{...} {...}}.
  out += Sprintf("{%v %v}", static_cast<const RunConfig&>(c), static_cast<const EnvsConfig&>(c));
}

// Records decode through their field lists.
#define ROBOT_DECODE_RECORD(Type)                                                        \
  void DecodeInto(yaml::Decoder& d, const yaml::Node& n, Type& out) {                    \
    d.DecodeRecord(n, out, "conf." #Type, [](auto&& v, Type& r) { VisitFields(v, r); }); \
  }
// Each expansion defines DecodeInto for one record type and passes DecodeRecord the name "conf."
// followed by that type.
ROBOT_DECODE_RECORD(ServerConfig)
ROBOT_DECODE_RECORD(DatapathConfig)
ROBOT_DECODE_RECORD(WorkerpoolConfig)
ROBOT_DECODE_RECORD(AutoUploadConfig)
ROBOT_DECODE_RECORD(S3Server)
ROBOT_DECODE_RECORD(TunnelConfig)
ROBOT_DECODE_RECORD(MetaServerConfig)
ROBOT_DECODE_RECORD(GormServerConfig)
#undef ROBOT_DECODE_RECORD

}  // namespace robot::conf

namespace robot::configure {
void DecodeInto(conf::yaml::Decoder& d, const conf::yaml::Node& n, GrpcEndpoint& out) {
  // GrpcEndpoint belongs to configure, so its DecodeInto is defined in that namespace, where
  // argument-dependent lookup finds it.
  d.DecodeRecord(n, out, "configure.GrpcEndpoint", [](auto&& v, GrpcEndpoint& r) { conf::VisitFields(v, r); });
}
}  // namespace robot::configure

namespace robot::conf {

namespace {

template <typename T>
Error Unmarshal(std::string_view text, T& out, const char* type_name) {
  auto doc = yaml::Parse(text);
  if (!doc.ok()) return doc.error();
  // An empty or null document leaves everything as it was.
  if (!doc.value() || doc.value()->root.IsNull()) return Error();
  const yaml::Node& root = doc.value()->root.Resolved();
  yaml::Decoder decoder(doc.value()->node_count);
  if (root.kind != yaml::Node::Kind::kMapping) {
    // Reported like any type error, and nothing is changed.
    T scratch;
    decoder.DecodeRecord(root, scratch, type_name, [](auto&& v, T& r) { VisitFields(v, r); });
    return decoder.Result();
  }
  decoder.DecodeRecord(root, out, type_name, [](auto&& v, T& r) { VisitFields(v, r); });
  return decoder.Result();
}

}  // namespace

Error UnmarshalRunConfig(std::string_view text, RunConfig& out) { return Unmarshal(text, out, "conf.RunConfig"); }
Error UnmarshalEnvsConfig(std::string_view text, EnvsConfig& out) { return Unmarshal(text, out, "conf.EnvsConfig"); }

std::string ConfigLogText(const Config& c) {
  Config shown = c;
  // An empty key stays empty, so the log still shows whether a key was set. Any non-empty key
  // prints as six stars, whatever its length.
  if (!shown.S3Server.SK.empty()) shown.S3Server.SK = "******";
  return Sprintf("%v", shown);
}

void SetConfig(const std::string& path, const std::string& envs_path, const std::string& default_envs_path) {
  log::Infof("Use config file %s", path);
  auto run = ReadFile(path);
  if (!run.ok()) log::Fatalf("read config file fail :%v", run.error());
  if (Error err = UnmarshalRunConfig(run.value(), CurrentConfig)) log::Fatalf("unmarshal config file fail :%v", err);

  std::string chosen = envs_path;
  // Only a missing file (ENOENT) switches to the default. After any other stat failure envs_path
  // is kept, and ReadFile below reports the problem.
  struct stat st {};
  if (::stat(envs_path.c_str(), &st) != 0 && errno == ENOENT) {
    log::Errorf("envs config file is not exist, use default envs config TEST :%v", OsError("stat", envs_path, ENOENT));
    chosen = default_envs_path;
  }
  auto envs = ReadFile(chosen);
  if (!envs.ok()) log::Fatalf("read envs config file fail :%v", envs.error());
  if (Error err = UnmarshalEnvsConfig(envs.value(), CurrentConfig)) {
    log::Fatalf("unmarshal envs config file fail :%v", err);
  }
  // Logged through ConfigLogText, so a non-empty secret key is masked in this line.
  log::Infof("%v", ConfigLogText(CurrentConfig));
}

}  // namespace robot::conf
