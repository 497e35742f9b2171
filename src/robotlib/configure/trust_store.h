// The one trust-store rule of every TLS connection (gRPC and S3 alike).
#pragma once

#include <string>

#include "robotlib/base/error.h"

namespace robot::configure {

// Which bundle a connection trusts by default is the machine's business:
// Env::TrustStorePath() (robotlib/base/env.h).

// Reads a PEM bundle and returns the certificates that parse, re-encoded as
// PEM, so that a TLS library is handed exactly what was checked (gRPC stops at
// the first block that does not parse). Blocks that are not certificates,
// and malformed blocks, are skipped. Errors are the bare cause: the file's OS error ("open <path>: no such
// file or directory") or "credentials: failed to append certificates" when no
// certificate parses. Thread-safe.
Result<std::string> LoadTrustStore(const std::string& path);

}  // namespace robot::configure
