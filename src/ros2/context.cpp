// Contexts: the options and the participant their nodes share.
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "ros2/dds_internal.h"

namespace robot::ros2 {

Context::Context(ContextOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }
Context::~Context() = default;

// Uses new because the constructor is private, which std::make_shared cannot reach; the result
// never holds an error.
Result<std::shared_ptr<Context>> Context::New(ContextOptions options) {
  return std::shared_ptr<Context>(new Context(std::move(options)));
}

const ContextOptions& Context::options() const { return impl_->options; }

// Asks the process-wide participant factory, so all participants this process has on the domain
// are counted, whatever context made them.
size_t LiveParticipants(uint32_t domain_id) {
  return detail::dds::DomainParticipantFactory::get_instance()->lookup_participants(domain_id).size();
}

}  // namespace robot::ros2
