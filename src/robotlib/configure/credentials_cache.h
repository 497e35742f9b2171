// TLS credentials kept per trust-store file, so that an operation that opens a
// connection of its own does not read and check the whole bundle again. With
// the system bundle (about 140 certificates) that check is about 22 ms of a
// 79 ms operation on loopback, and kept credentials bring it to 53 ms
// (bench/meta_client_bench); most of the rest is gRPC 1.51 loading the same
// roots into a new TLS context for each connection (with a one-certificate
// bundle an operation takes about 8 ms).
//
// Credentials made for a path are handed out again while the file at that
// path (stat, links followed) is still the one they were made from: the same
// device, inode, size and modification time. Any change, a replaced or touched
// file, makes them anew; a file that is gone or can no longer be used fails
// as TlsCredentials fails and drops what was kept, so nothing stale is ever
// served. Failures are not kept: the next call reads the file again.
//
// Sharing one credentials object never shares a connection: every channel of
// NewChannel keeps its own subchannel pool (grpc_connection.h).
//
// Thread-safe.
#pragma once

#include <grpcpp/security/credentials.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "robotlib/base/error.h"
#include "robotlib/base/file.h"

namespace robot::configure {

class TlsCredentialsCache {
 public:
  // The credentials of TlsCredentials(path), kept or made anew as above. On
  // failure TlsCredentials's bare cause ("open <path>: ..." or
  // "credentials: failed to append certificates").
  Result<std::shared_ptr<grpc::ChannelCredentials>> Get(const std::string& path);

 private:
  struct Kept {
    FileIdentity identity;
    std::shared_ptr<grpc::ChannelCredentials> credentials;
  };

  std::mutex mu_;  // guards kept_
  std::map<std::string, Kept> kept_;
};

// The process-wide cache. Never destroyed: detached workers may use it until _Exit.
TlsCredentialsCache& SharedTlsCredentials();

}  // namespace robot::configure
