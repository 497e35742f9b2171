#include "robotlib/log/library_log.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <string>
#include <string_view>

#include "robotlib/log/log.h"

namespace robot::log {

namespace {

void LogLibraryLine(Level level, std::string_view message, const char* file, int line) {
  std::string text(message);
  // The location follows after one blank, as on our own lines; libprotobuf
  // ends some texts with a blank or a newline.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  text.push_back(' ');
  text += file != nullptr ? file : "?";
  text.push_back(':');
  text += std::to_string(line);
  GetLogger().Log(level, text, nullptr);
}

void FromGrpc(gpr_log_func_args* args) {
  const Level level = args->severity == GPR_LOG_SEVERITY_ERROR ? Level::kError : Level::kInfo;
  LogLibraryLine(level, args->message != nullptr ? args->message : "", args->file, args->line);
}

void FromProtobuf(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  Level ours = Level::kInfo;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: ours = Level::kInfo; break;
    case google::protobuf::LOGLEVEL_WARNING: ours = Level::kWarning; break;
    case google::protobuf::LOGLEVEL_ERROR: ours = Level::kError; break;
    case google::protobuf::LOGLEVEL_FATAL:
      // Only written: libprotobuf itself ends the process afterwards.
      ours = Level::kFatal;
      break;
  }
  LogLibraryLine(ours, message, file, line);
}

}  // namespace

void RouteLibraryLogs() {
  gpr_set_log_function(FromGrpc);
  google::protobuf::SetLogHandler(FromProtobuf);
}

}  // namespace robot::log
