/*
 * Parses the command line by Go flag-package rules and builds the usage text. The only option is
 * -c, whose value comes after '=' or as the next argument. ParseCommandLine only returns an
 * outcome and the text for standard error. ParseCommandLineOrExit writes that text to descriptor 2
 * and exits with 0 for help or 2 for an error.
 */
#include "main/flags.h"

#include <unistd.h>

#include "conf/config.h"
#include "robotlib/base/gofmt.h"
#include "robotlib/log/log.h"

namespace robot::app {

std::string Usage(const std::string& program) {
  return Sprintf("Usage of %s:\n", program) + "  -c file\n" +
         Sprintf("    \tset configuration file (default %q)\n", std::string(conf::kDefaultConfigFile));
}

CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  CommandLine result;
  result.config_file = conf::kDefaultConfigFile;
  // Each error sets kError and the message line followed by the usage, and returns at once;
  // config_file keeps whatever was set before.
  auto fail = [&](std::string line) {
    result.outcome = CommandLine::Outcome::kError;
    result.stderr_text = line + "\n" + Usage(program);
    return result;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    // A non-option (no leading dash, a lone "-", an empty argument) ends parsing.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" is consumed and ends parsing
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // The name ends at the first "=" after its first character.
    const size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name != "c") {
      if (name == "h" || name == "help") {
        result.outcome = CommandLine::Outcome::kHelp;
        result.stderr_text = Usage(program);
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // Without '=', the next argument becomes the value even if it starts with a dash, e.g. "-c -h"
    // sets the path to "-h".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    result.config_file = value;
  }
  return result;
}

std::string ParseCommandLineOrExit(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  CommandLine cl = ParseCommandLine(program, args);
  if (cl.outcome == CommandLine::Outcome::kRun) return cl.config_file;
  std::string_view text = cl.stderr_text;
  // write may take only part of the text, so the loop retries with the rest; an error or a
  // zero-byte write stops it.
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
  log::Logger::Exit(cl.outcome == CommandLine::Outcome::kHelp ? 0 : 2);
}

}  // namespace robot::app
