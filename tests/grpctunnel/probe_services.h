// Test-only services served through a fake tunnel: "test.Probe" with one
// method of each kind over google.protobuf.BytesValue, each handler
// replaceable per test, and a stand-in of the robot upload service.
#pragma once

#include <google/protobuf/wrappers.pb.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "proto/robot_upload_data_server.h"
#include "robotlib/rpc/service.h"

namespace robot::grpctunnel::testing {

using google::protobuf::BytesValue;

// A door handlers wait at until the test opens it.
class Gate {
 public:
  // Counts the waiter before blocking so WaitWaiting sees it arrive. Once opened, the gate stays
  // open and every later Wait returns at once.
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False if fewer than n waiters arrived before the timeout.
  bool WaitWaiting(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// The serialized BytesValue, the wire form of a Probe request or reply: "abc" becomes 5 bytes.
inline std::string Bytes(const std::string& value) {
  BytesValue v;
  v.set_value(value);
  return v.SerializeAsString();
}

struct Probe {
  using Unary = std::function<Result<rpc::MessagePtr>(rpc::CallContext&, const BytesValue&)>;
  using Streaming = std::function<Error(rpc::ServerStream&)>;

  // Default unary: echoes its request.
  Unary unary = [](rpc::CallContext&, const BytesValue& r) -> Result<rpc::MessagePtr> {
    return rpc::MessagePtr(std::make_unique<BytesValue>(r));
  };
  // Default streaming: echoes every request until EOF.
  Streaming streaming = [](rpc::ServerStream& s) -> Error {
    for (;;) {
      BytesValue r;
      // An "EOF" from RecvMsg ends the call with OK. Any other receive or send error is returned
      // as it is.
      if (Error err = s.RecvMsg(r)) return err.message() == "EOF" ? Error() : err;
      if (Error err = s.SendMsg(r)) return err;
    }
  };
  // Counted by the registered wrapper before the replaceable handler runs, so a test that swaps
  // unary still sees the count.
  std::atomic<int> unary_calls{0};

  rpc::ServiceDesc Desc() {
    rpc::ServiceDesc d;
    d.ServiceName = "test.Probe";
    d.Metadata = "test/probe.proto";
    // Unary calls go through HandleUnary with the full method name. The three stream methods share
    // one lambda that forwards to streaming at call time, so a handler set after Desc is still
    // used.
    d.Methods.push_back({"Unary", [this](rpc::CallContext& ctx, const rpc::DecodeFunc& decode,
                                         const rpc::UnaryInterceptor* interceptor) {
                           return rpc::HandleUnary<BytesValue>(this, ctx, decode, interceptor, "/test.Probe/Unary",
                                                               [this](rpc::CallContext& c, const BytesValue& r) {
                                                                 ++unary_calls;
                                                                 return unary(c, r);
                                                               });
                         }});
    auto stream = [this](rpc::ServerStream& s) { return streaming(s); };
    // The three stream entries differ only in their two flags, with Bidi setting both.
    d.Streams.push_back({"ClientStream", stream, false, true});
    d.Streams.push_back({"ServerStream", stream, true, false});
    d.Streams.push_back({"Bidi", stream, true, true});
    return d;
  }
};

// The upload service's shape with canned answers.
struct FakeUpload final : robot_upload_data::UnimplementedRobotUploadDataServiceServer {
  Result<::utils::ServiceVersion> GetVersion(rpc::CallContext&, const google::protobuf::Empty&) override {
    ::utils::ServiceVersion v;
    // 14 characters, so the serialized reply is 16 bytes, as the dispatcher tests expect.
    v.set_version("20240228142000");
    return v;
  }
  Result<robot_upload_data::UploadFileResponse> UploadFile(rpc::CallContext&,
                                                           const robot_upload_data::UploadFileRequest&) override {
    // An empty response, whatever the request.
    return robot_upload_data::UploadFileResponse();
  }
};

}  // namespace robot::grpctunnel::testing
