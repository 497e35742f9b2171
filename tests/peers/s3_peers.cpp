/*
 * Runs S3-compatible servers as Python child processes for tests and talks to them through helper
 * scripts. MotoS3 starts a general S3 emulator, reads its port from the startup banner on stderr,
 * then runs a setup script and reads two credential words from its output. Listing, download and
 * inspection each start a new helper process. FakeS3 starts a scripted server that prints its port
 * on stdout and logs each request as one JSON line, which Requests and WaitForRequests read back.
 * Every child gets an environment that bypasses proxies for loopback.
 */
#include "peers/s3_peers.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace robot::testing {

namespace {

// Before main: no test thread exists yet.
const bool kCurlReady = [] {
  // Runs during static initialisation, before main, so s3::GlobalInit completes before any test
  // thread can call into the S3 code.
  s3::GlobalInit();
  return true;
}();

std::map<std::string, std::string> PeerEnv() {
  // Both spellings of the proxy bypass are set because programs differ in which one they read. The
  // last entry keeps Python from writing bytecode files beside the scripts.
  return {{"no_proxy", "127.0.0.1,localhost"}, {"NO_PROXY", "127.0.0.1,localhost"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
}

}  // namespace

// Searches PATH in order and returns the first executable python3. With PATH unset it tries
// /usr/bin and then /bin.
std::string Python3() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/python3";
    // Empty PATH entries are skipped rather than taken as the current directory.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("python3 not found in PATH");
}

std::string PeerScript(const std::string& name) { return std::string(ROBOT_PEERS_DIR) + "/" + name; }

MotoS3::MotoS3(Options options) {
  ProcessOptions o;
  o.path = Python3();
  o.argv = {"python3", PeerScript("moto_s3.py"), "-H", "127.0.0.1", "-p", "0"};
  // The certificate and key are passed only when a certificate file is set, which also switches
  // the expected banner to https.
  if (!options.cert_file.empty()) o.argv.insert(o.argv.end(), {"-c", options.cert_file, "-k", options.key_file});
  o.env = PeerEnv();
  // The set-up below takes four requests; every later one must be signed.
  o.env["INITIAL_NO_AUTH_ACTION_COUNT"] = "4";
  o.cwd = dir_.path();
  server_ = std::make_unique<Process>(o);
  const std::string scheme = options.cert_file.empty() ? "http" : "https";
  const std::string banner = " * Running on " + scheme + "://127.0.0.1:";
  // The emulator is told to use port 0, so the real port is known only from the banner it prints
  // on stderr.
  if (!server_->WaitForErr(banner, std::chrono::seconds(60))) {
    throw std::runtime_error("moto did not start: " + server_->Err());
  }
  const std::string err = server_->Err();
  const size_t at = err.find(banner) + banner.size();
  endpoint_ = scheme + "://127.0.0.1:" + std::to_string(std::atoi(err.c_str() + at));

  ProcessOptions setup;
  setup.path = Python3();
  setup.argv = {"python3", PeerScript("s3_tool.py"), "setup", endpoint_, bucket_};
  setup.env = PeerEnv();
  // Lets the setup script verify the emulator's test certificate when it is served over https.
  if (!options.cert_file.empty()) setup.env["AWS_CA_BUNDLE"] = options.cert_file;
  const ProcessResult r = RunProcess(setup);
  std::istringstream keys(r.out);
  // The output must begin with the access key and the secret key separated by whitespace. If the
  // second word is missing, extraction fails and this throws even on exit code 0.
  if (r.exit_code != 0 || !(keys >> access_key_ >> secret_key_)) {
    throw std::runtime_error("moto set-up failed: " + r.err);
  }
}

MotoS3::~MotoS3() = default;  // the Process kills moto

s3::S3Token MotoS3::Token(const std::string& key) const {
  return s3::S3Token{access_key_, secret_key_, endpoint_, bucket_, key};
}

std::vector<std::string> MotoS3::List(const std::string& prefix) const {
  ProcessOptions o;
  o.path = Python3();
  o.argv = {"python3", PeerScript("s3_tool.py"), "list", endpoint_, access_key_, secret_key_, bucket_, prefix};
  o.env = PeerEnv();
  const ProcessResult r = RunProcess(o);
  if (r.exit_code != 0) throw std::runtime_error("s3_tool.py list failed: " + r.err);
  std::vector<std::string> keys;
  std::istringstream lines(r.out);
  // Each output line is one key, so empty output yields an empty list.
  for (std::string line; std::getline(lines, line);) keys.push_back(line);
  return keys;
}

void MotoS3::Download(const std::string& key, const std::string& file) const {
  ProcessOptions o;
  o.path = Python3();
  o.argv = {"python3", PeerScript("s3_tool.py"), "get", endpoint_, access_key_, secret_key_, bucket_, key, file};
  o.env = PeerEnv();
  const ProcessResult r = RunProcess(o);
  if (r.exit_code != 0) throw std::runtime_error("s3_tool.py get failed: " + r.err);
}

std::vector<StoredObject> MotoS3::Inspect(const std::vector<std::string>& keys) const {
  ProcessOptions o;
  o.path = Python3();
  o.argv = {"python3", PeerScript("s3_tool.py"), "inspect", endpoint_, access_key_, secret_key_, bucket_};
  o.argv.insert(o.argv.end(), keys.begin(), keys.end());
  o.env = PeerEnv();
  const ProcessResult r = RunProcess(o);
  if (r.exit_code != 0) throw std::runtime_error("s3_tool.py inspect failed: " + r.err);
  std::vector<StoredObject> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Each line is one JSON object. An entry with an error field carries only key and error; any
    // other entry must carry length, etag, content_type, metadata and sha256, or at() throws.
    const auto j = nlohmann::json::parse(line);
    StoredObject s;
    s.key = j.at("key");
    if (j.contains("error")) {
      s.error = j.at("error");
    } else {
      s.length = j.at("length");
      s.etag = j.at("etag");
      s.content_type = j.at("content_type");
      s.metadata = j.at("metadata").get<std::map<std::string, std::string>>();
      s.sha256 = j.at("sha256");
    }
    out.push_back(std::move(s));
  }
  // Exactly one answer per requested key is expected.
  if (out.size() != keys.size()) throw std::runtime_error("s3_tool.py inspect: short answer: " + r.out);
  return out;
}

FakeS3::FakeS3(Options options) {
  ProcessOptions o;
  o.path = Python3();
  o.argv = {"python3",  PeerScript("s3_fake.py"), "--keys", std::string(kAccessKey) + ":" + kSecretKey,
            "--script", options.script,           "--log",  dir_ / "requests.jsonl"};
  if (!options.cert_file.empty()) o.argv.insert(o.argv.end(), {"--cert", options.cert_file, "--key", options.key_file});
  o.env = PeerEnv();
  o.cwd = dir_.path();
  server_ = std::make_unique<Process>(o);
  // The script's first stdout line begins with its port, which atoi reads as the leading digits.
  if (!server_->WaitForOut("\n", std::chrono::seconds(30))) {
    throw std::runtime_error("s3_fake.py did not start: " + server_->Err());
  }
  const std::string port = std::to_string(std::atoi(server_->Out().c_str()));
  endpoint_ = (options.cert_file.empty() ? "" : "https://") + std::string("127.0.0.1:") + port;
}

FakeS3::~FakeS3() = default;

s3::S3Token FakeS3::Token(const std::string& key, const std::string& bucket) const {
  return s3::S3Token{kAccessKey, kSecretKey, endpoint_, bucket, key};
}

std::vector<nlohmann::json> FakeS3::Requests() const {
  std::vector<nlohmann::json> out;
  // Re-reads the whole log on each call, so requests show up as soon as the server has written
  // them. Blank lines are skipped.
  std::istringstream lines(ReadAll(dir_ / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace robot::testing

namespace robot::testing {

// Polls every 10 ms. Returns true once at least n requests are logged, and false once the timeout
// has passed without reaching n.
bool FakeS3::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Requests().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace robot::testing
