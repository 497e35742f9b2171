// Conversions between the tunnel's frames and the service's own types:
// metadata both ways, and a call's closing error as the status a
// close_stream frame carries.
//
// Nothing here fails; all functions are thread-safe.
#pragma once

#include <optional>
#include <string>

#include "google/rpc/status.pb.h"
#include "grpctunnel/v1/tunnel.pb.h"
#include "robotlib/base/error.h"
#include "robotlib/rpc/service.h"

namespace robot::grpctunnel {

namespace tunnelpb = ::grpctunnel::v1;

// The request or response size limit of the tunnel: gRPC's default receive limit.
inline constexpr int kMaxRequestSize = 4 * 1024 * 1024;
// Response messages go out in pieces of this many bytes.
inline constexpr size_t kChunkSize = 16384;
// Live call tasks one tunnel may run at once.
inline constexpr size_t kMaxLiveCalls = 100;

// Keys and values unchanged, values of one key in order.
rpc::Metadata FromProto(const tunnelpb::Metadata& md);
void ToProto(const rpc::Metadata& md, tunnelpb::Metadata* out);

// Appends `add` to `md`: values of a key already present follow its own.
void MergeMetadata(rpc::Metadata& md, const rpc::Metadata& add);

// The closing status of a call that ended with `err`: none for no error; a
// status error's code, message and details; for an error that wraps one, that
// code and details with the whole text as message; else code 2 (UNKNOWN) and
// the text.
std::optional<google::rpc::Status> ClosingStatus(const Error& err);

// The errors every call of a tunnel shares.
const Error& ContextCanceled();  // rpc::ContextCanceled(): the tunnel ended, or the peer cancelled
const Error& EndOfStream();      // "EOF": the request side ended cleanly

}  // namespace robot::grpctunnel
