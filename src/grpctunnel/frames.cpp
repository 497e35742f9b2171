/*
 * Copies metadata between the tunnel's proto map and the service's multimap, and turns a call's
 * closing error into the google.rpc.Status that close_stream carries.
 */
#include "grpctunnel/frames.h"

#include "robotlib/configure/grpc_status.h"

namespace robot::grpctunnel {

rpc::Metadata FromProto(const tunnelpb::Metadata& md) {
  rpc::Metadata out;
  for (const auto& [key, values] : md.md()) {
    for (const auto& v : values.val()) out.emplace(key, v);
  }
  return out;
}

void ToProto(const rpc::Metadata& md, tunnelpb::Metadata* out) {
  auto& map = *out->mutable_md();
  // map[key] creates the key on first use and add_val appends, so each key's values keep the
  // multimap's order.
  for (const auto& [key, value] : md) map[key].add_val(value);
}

void MergeMetadata(rpc::Metadata& md, const rpc::Metadata& add) {
  // multimap keeps equal keys in insertion order.
  for (const auto& kv : add) md.insert(kv);
}

namespace {

google::rpc::Status WithDetails(int code, const std::string& message, const std::string& details) {
  google::rpc::Status status;
  status.set_code(code);
  status.set_message(message);
  google::rpc::Status parsed;
  // details holds a serialized google.rpc.Status whose details are copied; empty or unparseable
  // details are left out.
  if (!details.empty() && parsed.ParseFromString(details)) *status.mutable_details() = parsed.details();
  return status;
}

}  // namespace

std::optional<google::rpc::Status> ClosingStatus(const Error& err) {
  if (!err) return std::nullopt;
  if (err.has_code()) return WithDetails(err.code(), configure::StatusMessage(err), err.details());
  // The first cause with a code supplies the code and details, while the message stays the outer
  // error's whole text, wrapper prefix included.
  for (const Error* e = &err.cause(); *e; e = &e->cause()) {
    if (e->has_code()) return WithDetails(e->code(), err.message(), e->details());
  }
  google::rpc::Status status;
  status.set_code(static_cast<int>(rpc::Code::kUnknown));
  status.set_message(err.message());
  return status;
}

const Error& ContextCanceled() { return rpc::ContextCanceled(); }

const Error& EndOfStream() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const auto* err = new Error("EOF");
  return *err;
}

}  // namespace robot::grpctunnel
