// The command line: NUL bytes split the input into arguments (argv cannot
// hold a NUL either), and the parser answers with what it would run, print
// or refuse.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "main/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(current);
  const auto line = robot::app::ParseCommandLine("robot-upload-client", args);
  using Outcome = robot::app::CommandLine::Outcome;
  FUZZ_CHECK(line.outcome == Outcome::kRun || !line.stderr_text.empty());
  return 0;
}
