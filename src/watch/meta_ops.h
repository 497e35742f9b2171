// The robot's side of the cloud metadata service: register an item
// (PrepareUpload), report it stored (FinishUpload; the RPC is FinishUplod), set its state (UpdateState),
// and the robot's identity (GetUuid, IdentitySource).
//
// The operations keep no state between calls and run on the watcher thread,
// pool workers and tunnel call threads at once. Each returns the first error
// it meets and logs nothing (but UpdateState's success line); no retry. Every
// call carries MetaOpsOptions::call_deadline: one the cloud never answers fails
// with DEADLINE_EXCEEDED ("rpc error: code = DeadlineExceeded desc = ...") like
// any other refused call, instead of holding its thread for good.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "cloud/meta_backend.grpc.pb.h"
#include "hardware_info/hardware_info.h"
#include "hardware_info/uuid.h"
#include "robotlib/base/env.h"
#include "robotlib/base/error.h"
#include "robotlib/configure/grpc_connection.h"
#include "s3/s3.h"
#include "utils/meta_file.h"
#include "utils/uuid.pb.h"

namespace robot::watch {

using hardware_info::Uuid;
using MetaStub = meta_backend::MetaService::StubInterface;
// A meta id as the cloud hands it over: it may be absent, and then it is
// absent on the wire too.
using MetaId = std::optional<::utils::UUID>;

// The robot's identity, read anew from the hardware library on every call
// (one handle made and released per call).
Result<Uuid> GetUuid(const hardware_info::HardwareLibrary& library = hardware_info::DefaultHardwareLibrary());

class IdentitySource;
// A function a component may read the identity from instead.
template <typename F>
concept IdentityFunction =
    !std::is_same_v<std::remove_cvref_t<F>, IdentitySource> && std::is_invocable_r_v<Result<Uuid>, const F&>;

// Where a component reads the robot's identity: GetUuid() unless it is built
// from another function (tests). Never empty: the production source is filled
// in when it is made, also from an empty function. Called from any thread; a
// given function must allow that too.
class IdentitySource {
 public:
  IdentitySource();
  template <IdentityFunction F>
  IdentitySource(F read) : read_(std::move(read)) {  // NOLINT: implicit, so a test can assign a lambda
    if (!read_) *this = IdentitySource();
  }

  Result<Uuid> operator()() const { return read_(); }

 private:
  std::function<Result<Uuid>()> read_;
};

// Settings (plain values, built by main) and seams, which start as the
// production values.
struct MetaOpsOptions {
  std::string meta_url;       // MetaServer.Addr.Url
  std::string s3_server_key;  // Server.S3ServerKey
  IdentitySource identity;
  // The host name of the expand fields and the trust store of UpdateState's
  // connection; null means Env::Default().
  Env* env = &Env::Default();
  // How long each call to the metadata service may wait for its answer.
  std::chrono::nanoseconds call_deadline = configure::kCloudCallDeadline;
};

class MetaOps {
 public:
  explicit MetaOps(MetaOpsOptions options = {});

  // Registers one item under `meta_id` and returns where to store it. Nothing
  // is sent when the identity, the host name, the collect time or the data
  // file (stat, links followed) fails, nor when a text of the request (the
  // meta file's name, say) is not UTF-8. An answer without a token gives
  // empty texts.
  Result<s3::S3Token> PrepareUpload(MetaStub* client, const Uuid& meta_id, const utils::MetaFileInfo& info,
                                    const std::string& meta_file, const std::string& data_path) const;

  // Reports the stored object: meta_id, the ETag (quotes kept) and the length.
  // Sent as the FinishUplod RPC.
  Error FinishUpload(MetaStub* client, const MetaId& meta_id, const s3::S3Meta& meta) const;

  // Sets an item's state over a connection of its own; logs
  // `update  uuid:"…" <STATE>` on success. A refused call keeps its gRPC code.
  Error UpdateState(const MetaId& meta_id, meta_backend::ObjState state) const;

  // The JSON expand fields of a registration.
  Result<std::string> ExpandFields(const utils::MetaFileInfo& info) const;

  std::string MetaUrl() const;
  // The machine of these operations: the trust store of every metadata-service
  // connection made for them.
  Env& env() const { return *options_.env; }

 private:
  MetaOpsOptions options_;
};

// The production operations: those installed last, or operations with empty
// settings before any was installed. Never destroyed.
const MetaOps& DefaultMetaOps();

// Makes `options` the production operations. main calls it once with the
// configuration's values, before any thread uses DefaultMetaOps().
void InstallDefaultMetaOps(MetaOpsOptions options);

// ObjType of a meta file's type text (exact match; anything else is OTHER).
meta_backend::Metadata::ObjType GetObjType(const std::string& type);

// The text after the last "/" (the whole text without one).
std::string GetMetaFile(const std::string& path);

}  // namespace robot::watch
