/*
 * Builds gRPC client channels. TlsCredentials turns a checked trust-store bundle into TLS
 * credentials, ChannelArgs supplies the arguments every channel starts from, and NewChannel
 * creates the channel without waiting. GetGrpcConnection chooses TLS or plaintext from the
 * endpoint and wraps each failure with its own prefix. SetCallDeadline bounds a single call.
 */
#include "robotlib/configure/grpc_connection.h"

#include <grpcpp/create_channel.h>

#include "robotlib/base/gofmt.h"

namespace robot::configure {

void SetCallDeadline(grpc::ClientContext& ctx, std::chrono::nanoseconds after) {
  // The deadline is wall-clock based, so `after` is converted to system_clock's tick before being
  // added to now.
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(after));
}

Result<std::shared_ptr<grpc::ChannelCredentials>> TlsCredentials(const std::string& path) {
  auto roots = LoadTrustStore(path);
  if (!roots.ok()) return roots.error();
  grpc::SslCredentialsOptions options;
  // Never empty here: gRPC would fall back to its own bundled roots.
  options.pem_root_certs = std::move(roots).value();
  auto creds = grpc::SslCredentials(options);
  // A null result from SslCredentials is reported with the same text LoadTrustStore uses when no
  // certificate parses.
  if (creds == nullptr) return Error("credentials: failed to append certificates");
  return creds;
}

grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  // With a local pool, channels never share subchannels, even when their credentials compare
  // equal.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

Result<std::shared_ptr<grpc::Channel>> NewChannel(const std::string& target,
                                                  const std::shared_ptr<grpc::ChannelCredentials>& credentials,
                                                  const grpc::ChannelArguments& args) {
  // CreateCustomChannel returns at once; connecting happens later, in the background.
  auto channel = grpc::CreateCustomChannel(target, credentials, args);
  if (channel == nullptr) return Error("grpc: cannot create a channel to " + target);
  return channel;
}

Result<std::shared_ptr<grpc::Channel>> GetGrpcConnection(const GrpcEndpoint& endpoint, Env& env) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (endpoint.IsSecure) {
    // Every secure dial reads and parses the trust store anew through TlsCredentials.
    auto tls = TlsCredentials(env.TrustStorePath());
    if (!tls.ok()) return Errorf("unable to load ca-certificates: %w", tls.error());
    creds = std::move(tls).value();
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  auto channel = NewChannel(endpoint.Url, creds);
  if (!channel.ok()) return Errorf("failed to dial gRPC server: %w", channel.error());
  return channel;
}

}  // namespace robot::configure
