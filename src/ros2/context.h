// A ROS 2 context: the domain, the network restriction, the parsed arguments
// and the clock type that the nodes made on it share.
//
// The DDS participant behind a context is made with its first node and deleted
// with its last one, so a context that outlives its nodes holds no threads or
// sockets. The Context object itself may live for ever.
//
// Thread-safe: nodes of one context may be made and closed on any threads.
#pragma once

#include <cstdint>
#include <memory>

#include "robotlib/base/error.h"
#include "ros2/args.h"

namespace robot::ros2 {

enum class ClockType { kRosTime = 1, kSystemTime = 2, kSteadyTime = 3 };

struct ContextOptions {
  // The DDS domain. Domains above 232 cannot be opened (their RTPS ports pass
  // 65535): making a node on one fails with an error naming the domain.
  uint32_t domain_id = 0;
  // Restrict DDS traffic to 127.0.0.1.
  bool localhost_only = false;
  ClockType clock_type = ClockType::kRosTime;  // kept; nothing reads it
  Arguments arguments;
};

class Context {
 public:
  // Never fails today; the result keeps the client-library shape.
  static Result<std::shared_ptr<Context>> New(ContextOptions options);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  const ContextOptions& options() const;
  uint32_t domain_id() const { return options().domain_id; }
  bool localhost_only() const { return options().localhost_only; }

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit Context(ContextOptions options);
  std::shared_ptr<Impl> impl_;
};

// How many DDS participants of this process are alive on `domain_id`, as the
// DDS library counts them (for leak checks).
size_t LiveParticipants(uint32_t domain_id);

}  // namespace robot::ros2
