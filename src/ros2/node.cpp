// Nodes: their endpoints, the graph entry and the spin.
#include <algorithm>

#include "robotlib/base/gofmt.h"
#include "ros2/dds_internal.h"
#include "ros2/names.h"

namespace robot::ros2 {

// Attaches the endpoint's condition, if it has one, so that Spin's wait wakes for it, then
// republishes the graph entry with the new ids. Holding mu keeps this from interleaving with
// Spin's scan of the endpoints.
void Node::Impl::Add(std::unique_ptr<detail::Endpoint> endpoint) {
  std::lock_guard lock(mu);
  if (detail::dds::Condition* c = endpoint->condition()) waitset.attach_condition(*c);
  endpoints.push_back(std::move(endpoint));
  AnnounceLocked();
}

// The caller must hold mu. The entry is rebuilt from every endpoint, and SetNode replaces the
// earlier entry keyed by this Impl, so calling this again after each change is harmless.
void Node::Impl::AnnounceLocked() {
  detail::Participant::NodeEntry entry{ns, name, {}, {}};
  for (const auto& e : endpoints) e->Gids(entry.readers, entry.writers);
  participant->SetNode(this, std::move(entry));
}

Node::Node(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop_guard is detached here rather than in Close because Close leaves it attached to the
// waitset.
Node::~Node() {
  (void)Close();
  impl_->waitset.detach_condition(impl_->stop_guard);
}

Result<std::unique_ptr<Node>> Node::New(const std::shared_ptr<Context>& context, std::string_view name,
                                        std::string_view ns) {
  if (!context) return Error("node needs a context");
  if (Error e = ValidateNodeName(name)) return e;
  if (Error e = ValidateNamespace(ns)) return e;
  // Names are checked before the context is touched, so a bad name leaves its participant and node
  // count unchanged.
  auto impl = std::make_unique<Impl>();
  impl->context = context;
  impl->name = name;
  impl->ns = ns.empty() ? "/" : std::string(ns);
  Context::Impl& ci = context->impl();
  {
    std::lock_guard lock(ci.mu);
    // Only the first node creates the participant. The count incremented below is what Close
    // decrements to decide when to destroy it.
    if (!ci.participant) {
      auto p = detail::Participant::Create(ci.options);
      if (!p.ok()) return p.error();
      ci.participant = std::move(*p);
    }
    ++ci.nodes;
    impl->participant = ci.participant.get();
  }
  // Attaching stop_guard lets Stop wake a wait that has no ready reader.
  impl->waitset.attach_condition(impl->stop_guard);
  {
    std::lock_guard lock(impl->mu);
    impl->AnnounceLocked();
  }
  return std::unique_ptr<Node>(new Node(std::move(impl)));
}

Error Node::Close() {
  Impl& im = *impl_;
  // The flag makes a second Close, including the destructor's call, return nil at once.
  if (im.closed) return {};
  im.closed = true;
  detail::FirstError first;
  // Leave the graph first, so no observer sees endpoints that are going.
  im.participant->RemoveNode(&im);
  {
    std::lock_guard lock(im.mu);
    for (auto& e : im.endpoints) {
      if (detail::dds::Condition* c = e->condition()) im.waitset.detach_condition(*c);
      Error err = e->Destroy();
      // DDS may still call into an entity it did not delete: keep it alive.
      if (err) (void)e.release();
      first.Note(std::move(err));
    }
    im.endpoints.clear();
  }
  Context::Impl& ci = im.context->impl();
  std::lock_guard lock(ci.mu);
  if (--ci.nodes == 0) {
    Error err = ci.participant->Destroy();
    if (err) {
      (void)ci.participant.release();  // its listener may still be called
    } else {
      ci.participant.reset();
    }
    first.Note(std::move(err));
  }
  im.participant = nullptr;
  return first.Take();
}

const std::string& Node::name() const { return impl_->name; }
const std::string& Node::ns() const { return impl_->ns; }
const std::shared_ptr<Context>& Node::context() const { return impl_->context; }

void Node::Stop(Error reason) {
  std::lock_guard lock(impl_->mu);
  impl_->stop_reason = std::move(reason);
  impl_->stop_guard.set_trigger_value(true);
}

Error Node::Spin() {
  Impl& im = *impl_;
  if (im.closed) return Error("spin on a closed node");
  std::vector<detail::Endpoint*> ready;
  while (true) {
    detail::dds::ConditionSeq active;
    auto rc = im.waitset.wait(active, eprosima::fastrtps::c_TimeInfinite);
    if (rc != detail::ReturnCode_t::RETCODE_OK) return Errorf("waiting for samples failed: %s", detail::RcText(rc));
    ready.clear();
    {
      std::lock_guard lock(im.mu);
      // Stop is checked before the ready endpoints, so samples that arrived with it are left for a
      // later Spin. The trigger and reason are reset so that a later Spin waits again.
      if (im.stop_guard.get_trigger_value()) {
        im.stop_guard.set_trigger_value(false);
        Error reason = std::move(im.stop_reason);
        im.stop_reason = Error();
        return reason;
      }
      for (const auto& e : im.endpoints) {
        detail::dds::Condition* c = e->condition();
        if (c != nullptr && std::find(active.begin(), active.end(), c) != active.end()) ready.push_back(e.get());
      }
    }
    // Callbacks run after mu is released, so one may call Add or Stop on this node without
    // blocking on mu.
    for (detail::Endpoint* e : ready) e->OnReady();
  }
}

}  // namespace robot::ros2
