// The service's configuration: the run configuration (-c) and the environment
// configuration, both YAML, held in the one global `CurrentConfig`.
//
// `SetConfig` fills `CurrentConfig` once on the main thread before any other
// thread starts; afterwards it is only read, without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "robotlib/base/gofmt.h"
#include "robotlib/configure/endpoint.h"

namespace robot::conf {

inline constexpr const char* kDefaultConfigFile = "./conf/client.yaml";
inline constexpr const char* kEnvsConfigFile = "/opt/kestrune/envs_config/domain-name.yaml";
inline constexpr const char* kDefaultEnvsConfigFile = "/opt/ros/humble/share/velmoran/conf/envs-config.yaml";

using configure::GrpcEndpoint;

struct ServerConfig {
  int64_t RetryTimes = 0;
  int64_t TimeOut = 0;
  std::string S3ServerKey;
};

struct DatapathConfig {
  std::string Meta;
  int64_t Retry = 0;
  std::string Dirty;
};

struct WorkerpoolConfig {
  int64_t WorkerCount = 0;
  int64_t PoolLen = 0;
};

struct AutoUploadConfig {
  bool On = false;
};

struct S3Server {
  std::string Endpoint;
  std::string AK;
  std::string SK;
  std::string Bucket;
};

struct RunConfig {
  ServerConfig Server;
  DatapathConfig Datapath;
  WorkerpoolConfig Workerpool;
  AutoUploadConfig AutoUpload;
  std::vector<std::string> AutoUploadList;
  ::robot::conf::S3Server S3Server;
  std::vector<std::string> CamList;
};

struct TunnelConfig {
  GrpcEndpoint Addr;
};
struct MetaServerConfig {
  GrpcEndpoint Addr;
};
struct GormServerConfig {
  GrpcEndpoint Addr;
};

struct EnvsConfig {
  TunnelConfig Tunnel;
  MetaServerConfig MetaServer;
  GormServerConfig GormServer;
};

// Both parts, so that `CurrentConfig.Datapath.Meta` reads as the system names it.
struct Config : RunConfig, EnvsConfig {};

// The one configuration of the process.
extern Config CurrentConfig;

// The description texts whose items are uploaded at once; built by main from
// AutoUploadList before the long-lived tasks start, only read afterwards.
extern std::unordered_set<std::string> AutoUploadSet;

// Field lists, in field order: one visitor serves decoding and the text form.
template <typename V>
void VisitFields(V&& v, ServerConfig& c) {
  v("RetryTimes", c.RetryTimes), v("TimeOut", c.TimeOut), v("S3ServerKey", c.S3ServerKey);
}
template <typename V>
void VisitFields(V&& v, DatapathConfig& c) {
  v("Meta", c.Meta), v("Retry", c.Retry), v("Dirty", c.Dirty);
}
template <typename V>
void VisitFields(V&& v, WorkerpoolConfig& c) {
  v("WorkerCount", c.WorkerCount), v("PoolLen", c.PoolLen);
}
template <typename V>
void VisitFields(V&& v, AutoUploadConfig& c) {
  v("On", c.On);
}
template <typename V>
void VisitFields(V&& v, S3Server& c) {
  v("Endpoint", c.Endpoint), v("AK", c.AK), v("SK", c.SK), v("Bucket", c.Bucket);
}
template <typename V>
void VisitFields(V&& v, RunConfig& c) {
  v("Server", c.Server), v("Datapath", c.Datapath), v("Workerpool", c.Workerpool), v("AutoUpload", c.AutoUpload),
      v("AutoUploadList", c.AutoUploadList), v("S3Server", c.S3Server), v("CamList", c.CamList);
}
template <typename V>
void VisitFields(V&& v, GrpcEndpoint& c) {
  v("Url", c.Url), v("IsSecure", c.IsSecure);
}
template <typename V>
void VisitFields(V&& v, TunnelConfig& c) {
  v("Addr", c.Addr);
}
template <typename V>
void VisitFields(V&& v, MetaServerConfig& c) {
  v("Addr", c.Addr);
}
template <typename V>
void VisitFields(V&& v, GormServerConfig& c) {
  v("Addr", c.Addr);
}
template <typename V>
void VisitFields(V&& v, EnvsConfig& c) {
  v("Tunnel", c.Tunnel), v("MetaServer", c.MetaServer), v("GormServer", c.GormServer);
}

// Go's %v of a record: "{a b}", members in field order.
void GoFormat(std::string& out, const ServerConfig& c);
void GoFormat(std::string& out, const DatapathConfig& c);
void GoFormat(std::string& out, const WorkerpoolConfig& c);
void GoFormat(std::string& out, const AutoUploadConfig& c);
void GoFormat(std::string& out, const S3Server& c);
void GoFormat(std::string& out, const RunConfig& c);
void GoFormat(std::string& out, const TunnelConfig& c);
void GoFormat(std::string& out, const MetaServerConfig& c);
void GoFormat(std::string& out, const GormServerConfig& c);
void GoFormat(std::string& out, const EnvsConfig& c);
void GoFormat(std::string& out, const Config& c);

// Decodes YAML text into a record as the configuration files are read: unknown
// keys ignored, the later of duplicate keys wins, null resets a field. An empty
// or null document changes nothing. Returns the YAML library's error text.
Error UnmarshalRunConfig(std::string_view text, RunConfig& out);
Error UnmarshalEnvsConfig(std::string_view text, EnvsConfig& out);

// The configuration as logged at start-up: the secret key masked as "******"
// (an empty key stays empty).
std::string ConfigLogText(const Config& c);

// Loads both files into CurrentConfig, logging each step. Every failure is
// fatal (exit status 1). The two environment paths are parameters so tests
// can place them; the defaults are the real ones.
void SetConfig(const std::string& path, const std::string& envs_path = kEnvsConfigFile,
               const std::string& default_envs_path = kDefaultEnvsConfigFile);

}  // namespace robot::conf
