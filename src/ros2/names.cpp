/*
 * Validates ROS 2 node names and namespaces, expands relative and "~" names into absolute ones,
 * and maps expanded names and "pkg/msg/T" type names to their DDS spellings. ValidateTokens holds
 * the per-token rules that ValidateNamespace and ExpandName both end in. Node names are checked
 * directly because they contain no "/".
 */
#include "ros2/names.h"

#include "robotlib/base/gofmt.h"

namespace robot::ros2 {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Checks "/"-separated tokens of an absolute name (leading "/" included).
Error ValidateTokens(std::string_view what, std::string_view name) {
  // A lone "/" is exempt here and is handled as the empty-token case below.
  if (name.size() > 1 && name.back() == '/') return Errorf("%s %q must not end with '/'", what, name);
  // Using <= lets the token after the last "/" be read: "/a/b" yields "a", then "b" with end taken
  // from npos.
  size_t start = 1;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view token = name.substr(start, end - start);
    if (token.empty()) {
      if (name.size() == 1) break;  // "/"
      return Errorf("%s %q must not contain an empty token", what, name);
    }
    if (IsDigit(token[0])) return Errorf("%s %q has a token starting with a digit", what, name);
    for (char c : token) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '_')
        return Errorf("%s %q contains a character other than [A-Za-z0-9_/]", what, name);
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

Error ValidateNodeName(std::string_view name) {
  if (name.empty()) return Error("node name must not be empty");
  if (IsDigit(name[0])) return Errorf("node name %q must not start with a digit", name);
  for (char c : name) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '_')
      return Errorf("node name %q contains a character other than [A-Za-z0-9_]", name);
  }
  return {};
}

Error ValidateNamespace(std::string_view ns) {
  // An empty namespace is accepted and stands for the root.
  if (ns.empty()) return {};
  if (ns[0] != '/') return Errorf("namespace %q must be absolute", ns);
  return ValidateTokens("namespace", ns);
}

Result<std::string> ExpandName(std::string_view name, std::string_view node_name, std::string_view ns) {
  if (name.empty()) return Error("name must not be empty");
  // The root becomes an empty prefix, so "x" under "/" expands to "/x", not "//x".
  std::string base = ns.empty() || ns == "/" ? "" : std::string(ns);
  std::string out;
  if (name[0] == '/') {
    out = name;
  } else if (name[0] == '~') {
    if (name.size() > 1 && name[1] != '/') return Errorf("name %q: '~' must be followed by '/'", name);
    // With ns "/demo" and node "talker", "~/x" gives "/demo/talker/x" and a bare "~" gives
    // "/demo/talker".
    out = base + "/" + std::string(node_name) + std::string(name.substr(1));
  } else {
    out = base + "/" + std::string(name);
  }
  // Catches a result of "/", which ValidateTokens would otherwise accept as the root.
  if (out == "/") return Errorf("name %q must not be the root namespace", name);
  if (Error e = ValidateTokens("name", out)) return e;
  return out;
}

std::string DdsTopicName(std::string_view fq_topic) { return "rt" + std::string(fq_topic); }
std::string DdsRequestTopicName(std::string_view fq_service) { return "rq" + std::string(fq_service) + "Request"; }
std::string DdsReplyTopicName(std::string_view fq_service) { return "rr" + std::string(fq_service) + "Reply"; }

std::string DdsTypeName(std::string_view ros_type) {
  size_t a = ros_type.find('/');
  if (a == std::string_view::npos) return std::string(ros_type);
  size_t b = ros_type.find('/', a + 1);
  // Exactly two "/" are required, so "a/b" and "a/b/c/d" come back unchanged.
  if (b == std::string_view::npos || ros_type.find('/', b + 1) != std::string_view::npos) return std::string(ros_type);
  std::string out(ros_type.substr(0, a));
  out += "::";
  out += ros_type.substr(a + 1, b - a - 1);
  out += "::dds_::";
  out += ros_type.substr(b + 1);
  out += "_";
  return out;
}

}  // namespace robot::ros2
