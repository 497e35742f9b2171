// Fakes of the two cloud services the robot calls: the metadata service
// (all 8 methods) and the dirty-detection data service (all 5 methods). Serve
// them with PeerServer (peer_server.h).
//
// Each fake
//   - records every call (CallRecorder): the full method path, a copy of the
//     request, the client's metadata and ServerContext::peer() ("ipv4:
//     127.0.0.1:<client port>"; distinct client ports mean distinct
//     connections). Several fakes may share one recorder, so a test sees the
//     order of calls across services;
//   - answers from a per-method script: queued (status, response) answers are
//     used first, one per call, then the method's default answer (OK with an
//     empty response unless set);
//   - can hold calls at a gate until the test opens it (a held call ends when
//     the client cancels it or the server shuts down).
//
//   CallRecorder calls;
//   FakeMetaService meta(&calls);
//   meta.Push(kUpdateState, {grpc::Status(grpc::StatusCode::INTERNAL, "boom")});
//   meta.SetDefault(kPrepareUpload, {grpc::Status::OK, response});
//   meta.SetResponder(kPrepareUpload, [](const google::protobuf::Message& req) { ... return Answer{...}; });
//   meta.Hold(kUpdateState);            ... meta.WaitHeld(2); meta.Release(kUpdateState);
//   ASSERT_TRUE(calls.WaitFor(1));      auto c = calls.Calls(kUpdateState);
//   auto req = c[0].Request<meta_backend::UpdateStateRequest>();
//
// All members are thread-safe.
#pragma once

#include <grpcpp/server_context.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cloud/meta_backend.grpc.pb.h"
#include "cloud/operate_water_data.grpc.pb.h"

namespace robot::testing {

// Full method paths.
inline constexpr const char* kFinishUplod = "/meta_backend.MetaService/FinishUplod";
inline constexpr const char* kPrepareUpload = "/meta_backend.MetaService/PrepareUpload";
inline constexpr const char* kListObj = "/meta_backend.MetaService/ListObj";
inline constexpr const char* kHeadMeta = "/meta_backend.MetaService/HeadMeta";
inline constexpr const char* kGetObj = "/meta_backend.MetaService/GetObj";
inline constexpr const char* kListS3Servers = "/meta_backend.MetaService/ListS3Servers";
inline constexpr const char* kUpdateState = "/meta_backend.MetaService/UpdateState";
inline constexpr const char* kListObjWithRangeTime = "/meta_backend.MetaService/ListObjWithRangeTime";
inline constexpr const char* kCreateDirtyDetectData = "/manage_task_map.DirtyDetectDataServer/CreateDirtyDetectData";
inline constexpr const char* kReadDirtyDetectDataById =
    "/manage_task_map.DirtyDetectDataServer/ReadDirtyDetectDataById";
inline constexpr const char* kUpdateDirtyDetectData = "/manage_task_map.DirtyDetectDataServer/UpdateDirtyDetectData";
inline constexpr const char* kDeleteDirtyDetectData = "/manage_task_map.DirtyDetectDataServer/DeleteDirtyDetectData";
inline constexpr const char* kListDirtyDetectData = "/manage_task_map.DirtyDetectDataServer/ListDirtyDetectData";

struct RecordedCall {
  std::string method;
  std::shared_ptr<const google::protobuf::Message> request;
  std::multimap<std::string, std::string> metadata;
  std::string peer;

  // The request as its type (a copy); an empty message for another type.
  template <typename T>
  T Request() const {
    T out;
    if (request != nullptr && request->GetDescriptor() == T::descriptor()) out.CopyFrom(*request);
    return out;
  }
};

class CallRecorder {
 public:
  void Record(RecordedCall call);
  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> Calls(const std::string& method) const;
  size_t Count() const;
  size_t Count(const std::string& method) const;
  // Waits until at least `n` calls (of `method`, when given) were recorded.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool WaitFor(const std::string& method, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Distinct peers (client connections) among the recorded calls.
  std::set<std::string> Peers() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedCall> calls_;
};

struct Answer {
  grpc::Status status = grpc::Status::OK;
  // Copied into the call's response when its type matches; null: empty response.
  std::shared_ptr<const google::protobuf::Message> response;
};

// Recorder, script and gate shared by the fakes.
class FakeServiceCore {
 public:
  // Records into `recorder` when given, else into a recorder of its own.
  explicit FakeServiceCore(CallRecorder* recorder);
  ~FakeServiceCore();
  FakeServiceCore(const FakeServiceCore&) = delete;
  FakeServiceCore& operator=(const FakeServiceCore&) = delete;

  CallRecorder& recorder() const { return *recorder_; }

  // Queues one answer for the next call of `method`.
  void Push(const std::string& method, Answer answer);
  // The answer once the queue of `method` is empty.
  void SetDefault(const std::string& method, Answer answer);
  // Once the queue of `method` is empty, the answer is made from each request
  // (called on the server's threads, any number at once); takes the place of
  // the default.
  using Responder = std::function<Answer(const google::protobuf::Message& request)>;
  void SetResponder(const std::string& method, Responder responder);

  // Holds calls of `method` ("" = every method) once recorded, until released.
  void Hold(const std::string& method = "");
  void Release(const std::string& method = "");
  // Waits until `n` calls are being held.
  bool WaitHeld(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Records the call, waits at the gate, then answers it from the script.
  grpc::Status Handle(grpc::ServerContext* ctx, const char* method, const google::protobuf::Message& request,
                      google::protobuf::Message* response);

 private:
  bool HeldLocked(const std::string& method) const;

  std::unique_ptr<CallRecorder> own_recorder_;
  CallRecorder* recorder_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, Answer> defaults_;
  std::map<std::string, Responder> responders_;
  std::set<std::string> held_methods_;
  size_t held_calls_ = 0;
  bool closing_ = false;
};

class FakeMetaService final : public meta_backend::MetaService::Service, public FakeServiceCore {
 public:
  explicit FakeMetaService(CallRecorder* recorder = nullptr) : FakeServiceCore(recorder) {}

#define ROBOT_FAKE_METHOD(Name, Path)                                                 \
  grpc::Status Name(grpc::ServerContext* ctx, const meta_backend::Name##Request* req, \
                    meta_backend::Name##Response* resp) override {                    \
    return Handle(ctx, Path, *req, resp);                                             \
  }
  ROBOT_FAKE_METHOD(FinishUplod, kFinishUplod)
  ROBOT_FAKE_METHOD(PrepareUpload, kPrepareUpload)
  ROBOT_FAKE_METHOD(ListObj, kListObj)
  ROBOT_FAKE_METHOD(HeadMeta, kHeadMeta)
  ROBOT_FAKE_METHOD(GetObj, kGetObj)
  ROBOT_FAKE_METHOD(ListS3Servers, kListS3Servers)
  ROBOT_FAKE_METHOD(UpdateState, kUpdateState)
  ROBOT_FAKE_METHOD(ListObjWithRangeTime, kListObjWithRangeTime)
#undef ROBOT_FAKE_METHOD
};

class FakeDirtyDetectDataService final : public manage_task_map::DirtyDetectDataServer::Service,
                                         public FakeServiceCore {
 public:
  explicit FakeDirtyDetectDataService(CallRecorder* recorder = nullptr) : FakeServiceCore(recorder) {}

#define ROBOT_FAKE_METHOD(Name, Req, Resp, Path)                                     \
  grpc::Status Name(grpc::ServerContext* ctx, const Req* req, Resp* resp) override { \
    return Handle(ctx, Path, *req, resp);                                            \
  }
  ROBOT_FAKE_METHOD(CreateDirtyDetectData, manage_task_map::CreateDirtyDetectDataReq,
                    manage_task_map::CreateDirtyDetectDataResp, kCreateDirtyDetectData)
  ROBOT_FAKE_METHOD(ReadDirtyDetectDataById, manage_task_map::ReadDirtyDetectDataByIdReq,
                    manage_task_map::ReadDirtyDetectDataByIdResp, kReadDirtyDetectDataById)
  ROBOT_FAKE_METHOD(UpdateDirtyDetectData, manage_task_map::UpdateDirtyDetectDataReq,
                    manage_task_map::UpdateDirtyDetectDataResp, kUpdateDirtyDetectData)
  ROBOT_FAKE_METHOD(DeleteDirtyDetectData, manage_task_map::DeleteDirtyDetectDataReq, google::protobuf::Empty,
                    kDeleteDirtyDetectData)
  ROBOT_FAKE_METHOD(ListDirtyDetectData, manage_task_map::ListDirtyDetectDataReq,
                    manage_task_map::ListDirtyDetectDataResp, kListDirtyDetectData)
#undef ROBOT_FAKE_METHOD
};

}  // namespace robot::testing
