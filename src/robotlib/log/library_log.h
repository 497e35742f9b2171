// Sends gRPC's and libprotobuf's own log lines through the process's logger,
// so that they get the console format, the sequence number and the journal.
//
// A library line keeps the library's source file and line at the end of its
// text ("MESSAGE FILE:LINE"); it carries no call site of ours. Levels: gRPC's
// ERROR is error, its INFO and DEBUG are info; libprotobuf's levels map to
// ours by name. Which gRPC lines reach the handler is still decided by gRPC
// (GRPC_VERBOSITY); nothing here changes it.
//
// Threads: install once, at start-up, before other threads use either
// library (libprotobuf's handler setter is not thread-safe). The handlers
// themselves may run on any thread.
#pragma once

namespace robot::log {

void RouteLibraryLogs();

}  // namespace robot::log
