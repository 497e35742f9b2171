// A request's text fields checked before it is sent: proto3 strings must be
// UTF-8, and a request that breaks the rule is refused by libprotobuf's
// serializer or by a strict peer (INTERNAL) after the call has been made.
// Stateless; thread-safe.
#pragma once

#include <google/protobuf/message.h>

#include <string_view>

#include "robotlib/base/error.h"

namespace robot::configure {

// Checks every string field (nested and repeated ones included; bytes fields
// are not text). The first one that is not valid UTF-8 gives the error
// "<what>: <field path> is not valid UTF-8: <value as %q>", for example
// `PrepareUpload: meta.metaPath is not valid UTF-8: "caf\xe9.meta"`.
Error CheckUtf8Fields(const google::protobuf::Message& request, std::string_view what);

}  // namespace robot::configure
