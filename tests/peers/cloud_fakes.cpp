/*
 * Records every gRPC call into a CallRecorder and answers it from a per-method script held in
 * FakeServiceCore. The recorder keeps calls in a mutex-guarded vector and wakes its waiters on
 * each new call. Handle first records a copy of the request, then may block at the gate, then
 * takes its answer in this order: a queued answer, the method's responder, the default, and
 * otherwise OK with an empty response. The recorder and the core each have their own mutex and
 * condition variable, and the destructor sets closing_ so that held calls leave the gate.
 */
#include "peers/cloud_fakes.h"

namespace robot::testing {

// Notifies after the lock is released so that woken waiters do not immediately block on the mutex.
void CallRecorder::Record(RecordedCall call) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
}

// Returns a copy so the caller can read it without the lock; the copied calls share their request
// messages through shared_ptr.
std::vector<RecordedCall> CallRecorder::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordedCall> CallRecorder::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

size_t CallRecorder::Count() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

size_t CallRecorder::Count(const std::string& method) const { return Calls(method).size(); }

bool CallRecorder::WaitFor(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked again after each wakeup; the result is false when the timeout ends
  // with fewer than n calls recorded.
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

bool CallRecorder::WaitFor(const std::string& method, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t k = 0;
    for (const auto& c : calls_) k += c.method == method ? 1 : 0;
    return k >= n;
  });
}

std::set<std::string> CallRecorder::Peers() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& c : calls_) out.insert(c.peer);
  return out;
}

void CallRecorder::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// own_recorder_ is declared before recorder_, so it already exists when recorder_ takes its
// pointer.
FakeServiceCore::FakeServiceCore(CallRecorder* recorder)
    : own_recorder_(recorder == nullptr ? std::make_unique<CallRecorder>() : nullptr),
      recorder_(recorder == nullptr ? own_recorder_.get() : recorder) {}

FakeServiceCore::~FakeServiceCore() {
  std::lock_guard lock(mu_);
  // Makes HeldLocked false, so held calls leave their wait loop on the next wakeup or poll.
  closing_ = true;
  cv_.notify_all();
}

void FakeServiceCore::Push(const std::string& method, Answer answer) {
  std::lock_guard lock(mu_);
  queued_[method].push_back(std::move(answer));
}

void FakeServiceCore::SetDefault(const std::string& method, Answer answer) {
  std::lock_guard lock(mu_);
  defaults_[method] = std::move(answer);
}

void FakeServiceCore::SetResponder(const std::string& method, Responder responder) {
  std::lock_guard lock(mu_);
  responders_[method] = std::move(responder);
}

void FakeServiceCore::Hold(const std::string& method) {
  std::lock_guard lock(mu_);
  held_methods_.insert(method);
}

void FakeServiceCore::Release(const std::string& method) {
  {
    std::lock_guard lock(mu_);
    // An empty name clears every held method, including the "" entry that holds all of them.
    if (method.empty()) {
      held_methods_.clear();
    } else {
      held_methods_.erase(method);
    }
  }
  cv_.notify_all();
}

bool FakeServiceCore::WaitHeld(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_calls_ >= n; });
}

bool FakeServiceCore::HeldLocked(const std::string& method) const {
  // The caller must hold mu_; an entry "" in held_methods_ holds every method.
  return !closing_ && (held_methods_.count("") > 0 || held_methods_.count(method) > 0);
}

grpc::Status FakeServiceCore::Handle(grpc::ServerContext* ctx, const char* method,
                                     const google::protobuf::Message& request, google::protobuf::Message* response) {
  RecordedCall call;
  call.method = method;
  // New() creates a message of the request's own type, so the copy is kept after the request is
  // gone.
  std::shared_ptr<google::protobuf::Message> copy(request.New());
  copy->CopyFrom(request);
  call.request = std::move(copy);
  for (const auto& [k, v] : ctx->client_metadata())
    call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  call.peer = ctx->peer();
  // Recorded before the gate, so a test can see a held call in the recorder while it waits.
  recorder_->Record(std::move(call));

  Answer answer;
  Responder responder;
  {
    std::unique_lock lock(mu_);
    if (HeldLocked(method)) {
      ++held_calls_;
      cv_.notify_all();
      // Polls for cancellation: a held call must not keep a shut-down server waiting.
      while (HeldLocked(method) && !ctx->IsCancelled()) cv_.wait_for(lock, std::chrono::milliseconds(20));
      --held_calls_;
      // A cancelled call returns here, before it takes a queued answer, so that answer stays for
      // the next call.
      if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "held call cancelled");
    }
    auto q = queued_.find(method);
    if (q != queued_.end() && !q->second.empty()) {
      answer = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto r = responders_.find(method); r != responders_.end()) {
      responder = r->second;
    } else if (auto d = defaults_.find(method); d != defaults_.end()) {
      answer = d->second;
    }
  }
  // Called outside the lock, so responders can run at the same time and a slow one does not block
  // Push or other calls.
  if (responder) answer = responder(request);
  // A response of another message type is ignored, leaving the response empty while the status is
  // still returned.
  if (answer.response != nullptr && answer.response->GetDescriptor() == response->GetDescriptor()) {
    response->CopyFrom(*answer.response);
  }
  return answer.status;
}

}  // namespace robot::testing
