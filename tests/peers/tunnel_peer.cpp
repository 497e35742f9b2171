/*
 * Serves the cloud end of the reverse tunnel: each OpenReverseTunnel call is recorded and gets a
 * Reactor that deletes itself in OnDone, and the latest call that was not refused becomes
 * current_. The reactor decodes incoming frames and hands them to Received, which files them in
 * inbox_ by stream id, while Send and SendBytes queue outgoing bytes on the current reactor. The
 * peer's mu_ and cv_ guard all of this shared state, and every wait wakes on cv_. Peer methods
 * take mu_ and then call into a reactor, which takes its own mu_; reactors call back into the peer
 * only without holding their own lock, so the two locks are always taken in that order.
 */
#include "peers/tunnel_peer.h"

#include <grpcpp/impl/codegen/proto_utils.h>

#include <algorithm>

namespace robot::testing {

namespace {

// Copies the bytes into a single-slice buffer.
grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

// One tunnel call: reads the robot's frames, writes ours one at a time, and
// finishes once (after the writes in flight).
class TunnelPeer::Reactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  // A refused call is ended at once and never reads; any other call starts its first read here.
  Reactor(TunnelPeer* peer, std::optional<grpc::Status> refusal) : peer_(peer) {
    if (refusal) {
      End(*refusal);
      return;
    }
    StartRead(&in_);
  }

  // gRPC allows only one outstanding write, so later messages wait in out_ until OnWriteDone. The
  // front element stays in the deque until that write completes, and push_back on a deque keeps
  // existing references valid, so the pointer stays good. Messages that arrive after End are
  // dropped.
  void Write(grpc::ByteBuffer message) {
    const grpc::ByteBuffer* next = nullptr;
    {
      std::lock_guard lock(mu_);
      if (finishing_) return;
      out_.push_back(std::move(message));
      if (writing_) return;
      writing_ = true;
      next = &out_.front();
    }
    StartWrite(next);
  }

  // Runs only once. If a write is in flight, Finish waits for OnWriteDone, so it is never called
  // while a write is outstanding.
  void End(const grpc::Status& status) {
    {
      std::lock_guard lock(mu_);
      if (finishing_) return;
      finishing_ = true;
      if (writing_) {
        pending_finish_ = status;
        return;
      }
    }
    Finish(status);
  }

  // A read that fails means the robot half-closed or the call broke. The call then ends with OK.
  void OnReadDone(bool ok) override {
    if (!ok) {
      peer_->ReadEnded(this);
      End(grpc::Status::OK);
      return;
    }
    // The robot's frames always decode; anything else is not recorded.
    Reply reply;
    if (grpc::SerializationTraits<Reply>::Deserialize(&in_, &reply).ok()) peer_->Received(std::move(reply));
    // in_ is reused for every read, so it is cleared before the next one.
    in_.Clear();
    StartRead(&in_);
  }

  // A failed write drops everything still queued. Example: End arrives while A is being written
  // and B is queued; this pops A, starts B, and after B completes runs the deferred Finish.
  void OnWriteDone(bool ok) override {
    const grpc::ByteBuffer* next = nullptr;
    std::optional<grpc::Status> finish;
    {
      std::lock_guard lock(mu_);
      out_.pop_front();
      if (!ok) out_.clear();
      if (out_.empty()) {
        writing_ = false;
        finish = std::move(pending_finish_);
        pending_finish_.reset();
      } else {
        next = &out_.front();
      }
    }
    if (next != nullptr) StartWrite(next);
    if (finish) Finish(*finish);
  }

  // Gone must run before delete so the peer no longer points at a freed reactor.
  void OnDone() override {
    peer_->Gone(this);
    delete this;
  }

 private:
  TunnelPeer* peer_;
  grpc::ByteBuffer in_;
  std::mutex mu_;                     // guards the members below
  std::deque<grpc::ByteBuffer> out_;  // front: being written
  bool writing_ = false;
  bool finishing_ = false;
  std::optional<grpc::Status> pending_finish_;
};

TunnelPeer::TunnelPeer() = default;
TunnelPeer::~TunnelPeer() = default;

PeerServerOptions TunnelPeer::ServerArgs(PeerServerOptions options) {
  // The defaults (5 min, 2 strikes) answer 10 s pings on an idle tunnel with
  // GOAWAY "too_many_pings" after about 30 s.
  options.Arg(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  // Zero strikes means bad pings never lead to GOAWAY.
  options.Arg(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  return options;
}

// Every call is recorded, refused ones included, so WaitTunnels counts those too.
grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* TunnelPeer::OpenReverseTunnel(
    grpc::CallbackServerContext* context) {
  std::lock_guard lock(mu_);
  TunnelRecord record;
  for (const auto& [k, v] : context->client_metadata())
    record.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  record.peer = context->peer();
  tunnels_.push_back(std::move(record));
  std::optional<grpc::Status> refusal;
  // refusals_left_ of -1 is never decremented, so every later call is refused. A count of 2
  // refuses two calls and then stops.
  if (refusal_ && refusals_left_ != 0) {
    refusal = refusal_;
    if (refusals_left_ > 0) --refusals_left_;
  }
  auto* reactor = new Reactor(this, refusal);
  // Only an accepted call replaces current_. Clearing inbox_ keeps replies from an older tunnel
  // out of this one's streams.
  if (!refusal) {
    current_ = reactor;
    current_open_ = true;
    inbox_.clear();
  }
  cv_.notify_all();
  return reactor;
}

void TunnelPeer::Received(Reply reply) {
  std::lock_guard lock(mu_);
  inbox_[reply.stream_id()].push_back(std::move(reply));
  cv_.notify_all();
}

void TunnelPeer::ReadEnded(Reactor* reactor) {
  std::lock_guard lock(mu_);
  // When an older reactor ends, the newer tunnel is not marked closed.
  if (current_ == reactor) current_open_ = false;
  cv_.notify_all();
}

void TunnelPeer::Gone(Reactor* reactor) {
  std::lock_guard lock(mu_);
  if (current_ == reactor) {
    current_ = nullptr;
    current_open_ = false;
  }
  cv_.notify_all();
}

bool TunnelPeer::WaitTunnels(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return tunnels_.size() >= n; });
}

std::vector<TunnelPeer::TunnelRecord> TunnelPeer::Tunnels() const {
  std::lock_guard lock(mu_);
  return tunnels_;
}

bool TunnelPeer::Live() const {
  std::lock_guard lock(mu_);
  return current_ != nullptr && current_open_;
}

bool TunnelPeer::WaitEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return current_ == nullptr || !current_open_; });
}

void TunnelPeer::End(const grpc::Status& status) {
  std::lock_guard lock(mu_);
  if (current_ != nullptr) current_->End(status);
  // Marks the tunnel closed even when there is no current reactor. The reactor's own End ignores a
  // second call.
  current_open_ = false;
}

// Applies only to tunnel calls that arrive later.
void TunnelPeer::Refuse(const grpc::Status& status, int count) {
  std::lock_guard lock(mu_);
  refusal_ = status;
  refusals_left_ = count;
}

bool TunnelPeer::Send(const Frame& frame) { return SendBytes(frame.SerializeAsString()); }

// Returning true means the bytes were queued, not that they were delivered.
bool TunnelPeer::SendBytes(const std::string& bytes) {
  std::lock_guard lock(mu_);
  if (current_ == nullptr || !current_open_) return false;
  current_->Write(ToBuffer(bytes));
  return true;
}

// operator[] creates an empty queue for a stream id not seen yet. Replies come out in arrival
// order within each stream, and a timeout returns nullopt.
std::optional<TunnelPeer::Reply> TunnelPeer::Pop(int64_t stream_id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !inbox_[stream_id].empty(); })) return std::nullopt;
  Reply r = std::move(inbox_[stream_id].front());
  inbox_[stream_id].pop_front();
  return r;
}

int64_t TunnelPeer::NextStreamId() {
  std::lock_guard lock(mu_);
  // Ids start at 1 and keep increasing across tunnels.
  return next_id_++;
}

namespace {

// Each value of a repeated key becomes its own multimap entry.
TunnelPeer::Metadata FromProto(const ::grpctunnel::v1::Metadata& md) {
  TunnelPeer::Metadata out;
  for (const auto& [k, values] : md.md()) {
    for (const auto& v : values.val()) out.emplace(k, v);
  }
  return out;
}

}  // namespace

TunnelPeer::CallResult TunnelPeer::Call(const std::string& method, const std::string& request, const Metadata& headers,
                                        size_t split, std::chrono::milliseconds timeout) {
  const int64_t id = NextStreamId();
  Frame open;
  open.set_stream_id(id);
  open.mutable_new_stream()->set_method_name(method);
  for (const auto& [k, v] : headers)
    (*open.mutable_new_stream()->mutable_request_headers()->mutable_md())[k].add_val(v);
  // Send results are ignored. With no open tunnel, the Pop loop below times out and returns a
  // result with closed left false.
  Send(open);
  // Example: a 10-byte request with split 4 goes out at offsets 0, 4 and 8: request_message
  // declares size 10 and carries 4 bytes, then more_request_data carries 4 and then 2. Split 0
  // sends everything in one piece; the minimum of 1 keeps off advancing.
  const size_t piece = split == 0 ? std::max<size_t>(request.size(), 1) : split;
  for (size_t off = 0; off == 0 || off < request.size(); off += piece) {
    Frame f;
    f.set_stream_id(id);
    const std::string data = request.substr(off, piece);
    if (off == 0) {
      f.mutable_request_message()->set_size(static_cast<int32_t>(request.size()));
      f.mutable_request_message()->set_data(data);
    } else {
      f.set_more_request_data(data);
    }
    Send(f);
    // An empty request still sends a single request_message with size 0.
    if (request.empty()) break;
  }
  Frame half_close;
  half_close.set_stream_id(id);
  half_close.mutable_half_close();
  Send(half_close);

  CallResult result;
  // Collects frames until close_stream arrives or a Pop times out. Later response headers
  // overwrite earlier ones.
  while (auto reply = Pop(id, timeout)) {
    if (reply->has_response_headers()) {
      result.got_headers = true;
      result.headers = FromProto(reply->response_headers());
    } else if (reply->has_response_message()) {
      result.messages.push_back(reply->response_message().data());
      result.chunks.push_back({reply->response_message().data().size()});
    } else if (reply->frame_case() == Reply::kMoreResponseData && !result.messages.empty()) {
      result.messages.back() += reply->more_response_data();
      result.chunks.back().push_back(reply->more_response_data().size());
    } else if (reply->has_close_stream()) {
      result.closed = true;
      result.has_trailers = reply->close_stream().has_response_trailers();
      result.trailers = FromProto(reply->close_stream().response_trailers());
      if (reply->close_stream().has_status()) result.status = reply->close_stream().status();
      break;
    }
  }
  return result;
}

}  // namespace robot::testing
