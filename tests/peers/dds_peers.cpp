/*
 * Helpers for the DDS tests: they pick the test domain from the environment, build the argument
 * lists for the two peer executables, check that the process runs isolated from the host network
 * and /dev/shm, run shell snippets, and hex-encode bytes the way the peers print them.
 */
#include "peers/dds_peers.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace robot::testing {

uint32_t TestDomain() {
  const char* v = std::getenv("ROS_DOMAIN_ID");
  // An unset or empty variable gives 91; text that atoi cannot parse gives 0.
  return v != nullptr && *v != '\0' ? static_cast<uint32_t>(std::atoi(v)) : 91;
}

namespace {

ProcessOptions PeerOptions(const std::string& path, const std::vector<std::string>& args, uint32_t domain) {
  ProcessOptions o;
  o.path = path;
  // The argument list starts with the path, then "--domain N", then the caller's args, e.g. domain
  // 7 with args {"pub"} gives {path, "--domain", "7", "pub"}.
  o.argv = {path, "--domain", std::to_string(domain)};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(90);
  return o;
}

}  // namespace

ProcessOptions CyclonePeer(const std::vector<std::string>& args, uint32_t domain) {
  return PeerOptions(ROBOT_CYCLONE_PEER, args, domain);
}

ProcessOptions FastDdsPeer(const std::vector<std::string>& args, uint32_t domain) {
  return PeerOptions(ROBOT_FASTDDS_PEER, args, domain);
}

std::string PrivateNetworkProblem() {
  std::ifstream dev("/proc/net/dev");
  std::string line;
  std::string others;
  for (int n = 0; std::getline(dev, line); ++n) {
    if (n < 2) continue;  // headers
    // The interface name is the text before ':' with its leading spaces removed; rfind with
    // position 0 tests for the "rbt" prefix.
    std::string name = line.substr(0, line.find(':'));
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo" && name.rfind("rbt", 0) != 0) others += " " + name;
  }
  if (!others.empty()) {
    return "not in a private network namespace (interfaces:" + others +
           "); run DDS tests through tests/peers/netns-run (ctest does)";
  }
  // Fast DDS's shared-memory transport meets every process that shares
  // /dev/shm: the one this run sees must be netns-run's own tmpfs.
  std::ifstream mounts("/proc/self/mountinfo");
  std::string shm_source;
  while (std::getline(mounts, line)) {
    // "id parent major:minor root mount-point options ... - fstype source ..."
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount_point, field;
    fields >> id >> parent >> dev >> root >> mount_point;
    if (mount_point != "/dev/shm") continue;
    // Skips the optional fields up to the "-" separator, so the next two words are the fstype and
    // the source.
    while (fields >> field && field != "-") {
    }
    std::string fstype;
    fields >> fstype >> shm_source;  // the last mount on /dev/shm is the one seen
  }
  // If nothing is mounted on /dev/shm, shm_source stays empty and the check fails.
  if (shm_source != "robot-shm") {
    return "/dev/shm is not private to this run; run DDS tests through tests/peers/netns-run (ctest does)";
  }
  return "";
}

std::string Shell(const std::string& script) {
  ProcessOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", script};
  ProcessResult r = RunProcess(o);
  if (r.exit_code == 0) return "";
  return "sh -c '" + script + "' failed: " + r.err;
}

std::string PeerHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "hex:";
  for (unsigned char c : bytes) {
    // The high nibble comes first, so byte 0x3a becomes "3a".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace robot::testing
