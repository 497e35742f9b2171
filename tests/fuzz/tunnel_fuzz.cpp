// The cloud's side of a reverse tunnel: a sequence of ClientToServer frames,
// each parsed from the wire form as gRPC hands it over, served by the
// registry the robot serves (echo methods of each kind and reflection).
//
// Input: frames, each a 2-byte little-endian length and that many bytes of a
// serialized ClientToServer; bytes that do not parse are skipped. After the
// last frame every opened stream is half-closed, the calls are let run to
// their end, and the cloud ends the tunnel with OK.
//
// Checked: nothing goes out for a stream the cloud never opened, nothing after
// a stream's close_stream, no response piece over 16384 bytes, every call task
// ends, and on a tunnel that ended OK each new_stream got exactly one close_stream.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "../grpctunnel/probe_services.h"
#include "fuzz_check.h"
#include "grpctunnel/frames.h"
#include "grpctunnel/reflection.h"
#include "grpctunnel/reverse_tunnel_server.h"
#include "robotlib/base/gofmt.h"

namespace {

using robot::Error;
using Frame = ::grpctunnel::v1::ClientToServer;
using Reply = ::grpctunnel::v1::ServerToClient;

constexpr size_t kMaxFrames = 256;
constexpr auto kTaskBound = std::chrono::seconds(20);

// Call tasks started by the registry and not yet ended.
class Tasks {
 public:
  void Start(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      ++live_;
    }
    std::thread([this, task = std::move(task)] {
      task();
      std::lock_guard lock(mu_);
      --live_;
      cv_.notify_all();
    }).detach();
  }
  // True once every task has ended, false when `stop` came first or the bound passed.
  bool WaitIdle(const std::atomic<bool>& stop) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kTaskBound, [&] { return live_ == 0 || stop.load(); }) && live_ == 0;
  }
  void Poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;
};

class FuzzStream final : public robot::grpctunnel::TunnelStream {
 public:
  FuzzStream(std::vector<Frame> frames, Tasks& tasks) : frames_(std::move(frames)), tasks_(tasks) {}

  robot::Result<bool> Recv(Frame& frame) override {
    if (next_ < frames_.size()) {
      frame = frames_[next_++];
      return true;
    }
    // The cloud waits for the calls' answers before it ends the tunnel.
    FUZZ_CHECK(tasks_.WaitIdle(cancelled_) || cancelled_.load());
    return false;
  }
  Error Send(const Reply& reply) override {
    std::lock_guard lock(mu_);
    if (finished_) return robot::Errorf("EOF");
    sent_.push_back(reply);
    return Error();
  }
  Error CloseSend() override { return Error(); }
  void Cancel() override {
    cancelled_ = true;
    tasks_.Poke();
  }
  Error Finish() override {
    std::lock_guard lock(mu_);
    finished_ = true;
    return Error();
  }
  std::vector<Reply> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  const std::vector<Frame> frames_;
  size_t next_ = 0;  // receive loop only
  Tasks& tasks_;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::vector<Reply> sent_;  // guarded by mu_
  bool finished_ = false;    // guarded by mu_
};

struct Registry {
  Tasks tasks;
  robot::grpctunnel::testing::Probe probe;
  std::shared_ptr<robot::grpctunnel::ReverseTunnelServer> server;

  Registry() {
    robot::grpctunnel::ServerOptions options;
    options.start_thread = [this](std::function<void()> task) { tasks.Start(std::move(task)); };
    server = std::make_shared<robot::grpctunnel::ReverseTunnelServer>(std::move(options));
    server->RegisterService(probe.Desc());
    robot::grpctunnel::RegisterServerReflection(*server, server);
  }
};

Registry& TheRegistry() {
  static auto* registry = new Registry();  // call tasks may outlive any scope
  return *registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Frame> frames;
  std::map<int64_t, int> opened;  // new_stream frames per id
  for (size_t at = 0; at + 2 <= size && frames.size() < kMaxFrames;) {
    const size_t n = data[at] | (size_t{data[at + 1]} << 8);
    at += 2;
    const size_t len = std::min(n, size - at);
    Frame frame;
    if (frame.ParseFromArray(data + at, static_cast<int>(len))) {
      if (frame.has_new_stream()) ++opened[frame.stream_id()];
      frames.push_back(std::move(frame));
    }
    at += len;
  }
  for (const auto& [id, count] : opened) {
    Frame half_close;
    half_close.set_stream_id(id);
    half_close.mutable_half_close();
    frames.push_back(std::move(half_close));
  }

  Registry& registry = TheRegistry();
  auto stream = std::make_shared<FuzzStream>(std::move(frames), registry.tasks);
  auto [served, err] = registry.server->ServeStream(stream, {});
  FUZZ_CHECK(served);
  // A tunnel that ended early cancels its calls; they still end.
  std::atomic<bool> never{false};
  FUZZ_CHECK(registry.tasks.WaitIdle(never));

  std::map<int64_t, int> closes;
  for (const Reply& reply : stream->Sent()) {
    const int64_t id = reply.stream_id();
    FUZZ_CHECK(opened.count(id) == 1);
    FUZZ_CHECK(closes[id] < opened[id]);  // nothing after the last close_stream
    if (reply.has_close_stream()) ++closes[id];
    if (reply.has_response_message()) {
      FUZZ_CHECK(reply.response_message().data().size() <= robot::grpctunnel::kChunkSize);
      FUZZ_CHECK(reply.response_message().size() >= 0);
    }
    if (reply.has_more_response_data()) {
      FUZZ_CHECK(reply.more_response_data().size() <= robot::grpctunnel::kChunkSize);
    }
  }
  if (!err) {
    for (const auto& [id, count] : opened) FUZZ_CHECK(closes[id] == count);
  }
  return 0;
}
