// The receive loop of one tunnel and its table of live calls.
//
// Serve reads the cloud's frames one at a time: a new_stream opens a call
// (its handler runs on a task of its own), every other frame goes to the call
// its id names, or is dropped when the id is not live. A refused new_stream
// (server closing, bad or unknown method, 100 call tasks already running, a
// task that cannot start) is answered by a status-only close_stream and the
// tunnel goes on; a new_stream for a live id ends the tunnel with "cannot
// create stream ID %d: already exists", and a frame that does not decode ends
// it with the decode error. When the loop ends, every call's stop token is
// requested to stop (their reads and sends give up with "context canceled"),
// the tunnel call is finished (cancelled first when the loop itself ended it,
// so the finish does not wait for the cloud), and Serve returns without
// waiting for the call tasks, which hold the dispatcher until they end.
//
// Serve runs on the caller's thread; the other members may be called by the
// call tasks at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "grpctunnel/tunnel_call.h"
#include "grpctunnel/tunnel_stream.h"
#include "robotlib/rpc/service.h"

namespace robot::grpctunnel {

// Starts a task; throws (like std::thread) when it cannot.
using ThreadStarter = std::function<void(std::function<void()>)>;

// The default: a detached std::thread.
void StartDetachedThread(std::function<void()> task);

// The services of a registry by full name.
using ServiceMap = std::map<std::string, rpc::ServiceDesc>;

struct DispatcherOptions {
  std::function<bool()> is_closing;  // refuse new calls while it holds; default: never
  ThreadStarter start_thread;        // default: StartDetachedThread
  std::function<void()> on_frame;    // called for every frame received (supervision)
};

class TunnelDispatcher : public std::enable_shared_from_this<TunnelDispatcher> {
 public:
  // `services` must stay unchanged until Serve returns; calls keep copies of their handlers.
  TunnelDispatcher(std::shared_ptr<TunnelStream> stream, const ServiceMap& services, rpc::Metadata tunnel_metadata,
                   DispatcherOptions options = {});

  // The receive loop; returns when the tunnel ends: nil when the cloud ended
  // it with OK, else the error that ended it (the call's status, or the
  // loop's own reason when it ended the call itself).
  Error Serve();

  // For calls: takes `call` out of the table unless its id now names another call.
  void RemoveCall(int64_t stream_id, const TunnelCall* call);
  // For calls: one frame out.
  Error Send(const tunnelpb::ServerToClient& frame) { return stream_->Send(frame); }

  // Call tasks started and not yet ended.
  size_t LiveTasks() const { return live_tasks_.load(); }

 private:
  struct Opened {
    bool keep_going = true;
    Error err;  // nil: the call runs
  };
  Opened CreateCall(int64_t stream_id, tunnelpb::NewStream& ns);
  std::shared_ptr<TunnelCall> FindCall(int64_t stream_id);

  const std::shared_ptr<TunnelStream> stream_;
  const ServiceMap& services_;
  const rpc::Metadata tunnel_metadata_;
  DispatcherOptions options_;
  std::stop_source stop_;  // requested when the loop ends: every call's context ends

  std::shared_mutex table_mu_;  // guards table_
  std::map<int64_t, std::shared_ptr<TunnelCall>> table_;
  std::atomic<size_t> live_tasks_{0};
};

}  // namespace robot::grpctunnel
