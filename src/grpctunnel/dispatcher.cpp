/*
 * Runs one tunnel on the caller's thread. Serve reads frames and routes each one by stream id
 * through a table of live calls guarded by a shared mutex. CreateCall checks each new_stream and
 * starts its call on a task of its own, and the call tasks use RemoveCall and Send while Serve
 * runs. A shared stop source ends every call's context when the loop ends, and an atomic count of
 * running tasks caps new calls.
 */
#include "grpctunnel/dispatcher.h"

#include <thread>

#include "robotlib/base/gofmt.h"

namespace robot::grpctunnel {

void StartDetachedThread(std::function<void()> task) { std::thread(std::move(task)).detach(); }

TunnelDispatcher::TunnelDispatcher(std::shared_ptr<TunnelStream> stream, const ServiceMap& services,
                                   rpc::Metadata tunnel_metadata, DispatcherOptions options)
    : stream_(std::move(stream)),
      services_(services),
      tunnel_metadata_(std::move(tunnel_metadata)),
      options_(std::move(options)) {
  // An empty starter would throw in CreateCall, so every call would be refused as too many
  // streams.
  if (!options_.start_thread) options_.start_thread = StartDetachedThread;
}

Error TunnelDispatcher::Serve() {
  Error result;
  tunnelpb::ClientToServer frame;
  bool we_ended = false;
  for (;;) {
    Result<bool> got = stream_->Recv(frame);
    if (!got.ok()) {
      result = got.error();
      we_ended = true;
      break;
    }
    if (!got.value()) break;
    if (options_.on_frame) options_.on_frame();
    const int64_t id = frame.stream_id();
    switch (frame.frame_case()) {
      case tunnelpb::ClientToServer::kNewStream: {
        Opened opened = CreateCall(id, *frame.mutable_new_stream());
        if (!opened.err) break;
        // Only the duplicate-id refusal has keep_going false, and it ends the tunnel with that
        // error.
        if (!opened.keep_going) {
          result = opened.err;
          we_ended = true;
          break;
        }
        // Any other refusal answers just this id with a status-only close_stream, e.g. 12 for an
        // unknown method, and the loop reads on even if that send fails.
        tunnelpb::ServerToClient refusal;
        refusal.set_stream_id(id);
        if (auto status = ClosingStatus(opened.err)) *refusal.mutable_close_stream()->mutable_status() = *status;
        (void)stream_->Send(refusal);
        break;
      }
      case tunnelpb::ClientToServer::kHalfClose:
        if (auto call = FindCall(id)) call->HalfClose(Error());
        break;
      case tunnelpb::ClientToServer::kCancel:
        if (auto call = FindCall(id)) call->Finish(ContextCanceled());
        break;
      default:  // request data, or a frame with no member
        if (auto call = FindCall(id)) call->Deliver(std::move(frame));
        break;
    }
    // The breaks inside the switch only leave the switch, so the loop is left here.
    if (we_ended) break;
    frame.Clear();
  }
  // The cloud does not know the loop ended: without the cancel, Finish would
  // wait for a status that never comes.
  if (we_ended) stream_->Cancel();
  // Requested before Finish, so handlers still running see their contexts end rather than wait on
  // a finished tunnel.
  stop_.request_stop();
  const Error end = stream_->Finish();
  {
    // The calls hold this dispatcher; the table no longer holds them.
    std::unique_lock lock(table_mu_);
    table_.clear();
  }
  // For example, an undecodable frame returns the decode error, not the cancellation that Finish
  // then reports; otherwise Serve returns Finish's status, which is nil for OK.
  return we_ended ? result : end;
}

std::shared_ptr<TunnelCall> TunnelDispatcher::FindCall(int64_t stream_id) {
  std::shared_lock lock(table_mu_);
  auto it = table_.find(stream_id);
  return it == table_.end() ? nullptr : it->second;
}

void TunnelDispatcher::RemoveCall(int64_t stream_id, const TunnelCall* call) {
  std::unique_lock lock(table_mu_);
  auto it = table_.find(stream_id);
  // The pointer check keeps a call that finishes late from erasing a newer call opened under the
  // same id.
  if (it != table_.end() && it->second.get() == call) table_.erase(it);
}

TunnelDispatcher::Opened TunnelDispatcher::CreateCall(int64_t stream_id, tunnelpb::NewStream& ns) {
  if (options_.is_closing && options_.is_closing()) {
    return {true, rpc::StatusErrorf(rpc::Code::kUnavailable, "server is shutting down")};
  }
  std::unique_lock lock(table_mu_);
  if (table_.count(stream_id) != 0) {
    return {false, Errorf("cannot create stream ID %d: already exists", stream_id)};
  }
  std::string name = ns.method_name();
  // '/pkg.Svc/Get' becomes 'pkg.Svc/Get', which splits at the first slash into service 'pkg.Svc'
  // and method 'Get'; a name with no slash gets 3.
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  const size_t slash = name.find('/');
  if (slash == std::string::npos) {
    return {true, rpc::StatusErrorf(rpc::Code::kInvalidArgument, name + " is not a well-formed method name")};
  }
  const std::string service_name = name.substr(0, slash);
  const std::string method_name = name.substr(slash + 1);
  const Error unimplemented = rpc::StatusErrorf(rpc::Code::kUnimplemented, name + " not implemented");
  auto service = services_.find(service_name);
  if (service == services_.end()) return {true, unimplemented};

  TunnelCall::Handler handler;
  bool client_stream = false;
  bool server_stream = false;
  // A unary method wins over a stream of the same name, and the streaming flags then stay false.
  for (const auto& m : service->second.Methods) {
    if (m.MethodName == method_name) {
      handler.unary = m.Handler;
      break;
    }
  }
  if (!handler.unary) {
    for (const auto& st : service->second.Streams) {
      if (st.StreamName == method_name) {
        handler.stream = st.Handler;
        client_stream = st.ClientStreams;
        server_stream = st.ServerStreams;
        break;
      }
    }
  }
  if (!handler.unary && !handler.stream) return {true, unimplemented};

  const Error too_many = rpc::StatusErrorf(rpc::Code::kResourceExhausted, "too many concurrent streams");
  // Each call is a thread until its handler returns, cancelled or not.
  if (live_tasks_.load() >= kMaxLiveCalls) return {true, too_many};

  rpc::CallContext context;
  context.stop = stop_.get_token();
  if (ns.has_request_headers()) context.metadata = FromProto(ns.request_headers());
  context.tunnel_metadata = tunnel_metadata_;
  auto call = std::make_shared<TunnelCall>(shared_from_this(), stream_id, name, client_stream, server_stream,
                                           std::move(context), std::move(handler));
  // This still runs under the lock taken for the duplicate check, so the id's next frames find the
  // call; the task is counted before it starts, so its decrement always comes after.
  table_[stream_id] = call;
  ++live_tasks_;
  try {
    options_.start_thread([call, self = shared_from_this()] {
      call->Run();
      --self->live_tasks_;
    });
  } catch (...) {
    table_.erase(stream_id);
    --live_tasks_;
    return {true, too_many};
  }
  return {true, Error()};
}

}  // namespace robot::grpctunnel
