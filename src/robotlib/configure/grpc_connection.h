// Client connections to the cloud's gRPC services.
//
// Every channel made here has a connection of its own: gRPC's process-wide
// subchannel pool would let two channels whose credentials compare equal (two
// plaintext channels, or one credentials object used twice) share one TCP
// connection. Nothing here waits for a connection: gRPC connects in the
// background, a call made while it connects waits for it, and a call made
// while the peer cannot be reached fails with UNAVAILABLE. Channels get no
// keepalive or retry policy of our own; each unary call carries the deadline
// below (SetCallDeadline). gRPC honours the proxy
// variables of the environment (grpc_proxy, https_proxy, http_proxy,
// no_grpc_proxy, no_proxy).
//
// All functions are thread-safe.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <memory>
#include <string>

#include "robotlib/base/env.h"
#include "robotlib/base/error.h"
#include "robotlib/configure/endpoint.h"
#include "robotlib/configure/trust_store.h"

namespace robot::configure {

// How long a unary cloud call may wait for its answer: without a bound, a link
// that dies under the call (out of Wi-Fi, NAT state dropped) holds its thread for good.
inline constexpr std::chrono::seconds kCloudCallDeadline{120};

// Gives one unary call the deadline `after` from now (production: kCloudCallDeadline).
// On expiry the call fails with DEADLINE_EXCEEDED.
void SetCallDeadline(grpc::ClientContext& ctx, std::chrono::nanoseconds after);

// TLS credentials that trust exactly the certificates of the bundle at `path`
// that parse (LoadTrustStore), check the server's certificate against the
// target's host, and send no client certificate. On failure the bare cause:
// "open <path>: ..." or "credentials: failed to append certificates".
Result<std::shared_ptr<grpc::ChannelCredentials>> TlsCredentials(const std::string& path);

// Channel arguments every channel starts from: the local subchannel pool.
grpc::ChannelArguments ChannelArgs();

// A new channel to `target` that does not wait for its connection. The error
// (gRPC's own, unwrapped) is only for a channel gRPC refuses to make; gRPC
// reports a bad target later, as a failing call.
Result<std::shared_ptr<grpc::Channel>> NewChannel(const std::string& target,
                                                  const std::shared_ptr<grpc::ChannelCredentials>& credentials,
                                                  const grpc::ChannelArguments& args = ChannelArgs());

// Opens a connection to endpoint.Url: TLS with
// TlsCredentials(env.TrustStorePath()) when IsSecure, else plaintext (the
// trust store is then never read).
// Errors: "unable to load ca-certificates: %w" around the trust store's cause,
// "failed to dial gRPC server: %w" around NewChannel's.
Result<std::shared_ptr<grpc::Channel>> GetGrpcConnection(const GrpcEndpoint& endpoint, Env& env);

}  // namespace robot::configure
