// The command line, parsed on the rules of Go's flag package: one option, -c.
#pragma once

#include <string>
#include <vector>

namespace robot::app {

struct CommandLine {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  std::string config_file;  // kRun: the run configuration path
  std::string stderr_text;  // kHelp, kError: what goes to standard error
};

// The usage text for `program` (argv[0] as invoked).
std::string Usage(const std::string& program);

// Parses args (argv without the program name). Never exits.
CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

// Parses argv; on help writes the usage and exits 0, on an error writes the
// error line and the usage and exits 2 (no destructors run: pool workers live).
std::string ParseCommandLineOrExit(int argc, char** argv);

}  // namespace robot::app
