// S3 peers for tests: a real moto server that checks every signature, and a
// scripted fake for faults. Both run as child processes on 127.0.0.1 (port 0,
// their own temporary directory) and are killed, by pid, when the object goes.
// Set no_proxy=127.0.0.1 in the test's environment (robot_add_test does) or a
// proxy variable will take the uploads elsewhere.
//
// Linking this library also runs libcurl's global set-up before main, as the
// service does first thing in main.
//
// Not thread-safe: make and inspect a peer on the test's main thread; the
// clients under test may use it from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "s3/s3.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace robot::testing {

// What boto3 reads back for one key.
struct StoredObject {
  std::string key;
  std::string error;  // the S3 error code ("404") when the object cannot be read; then nothing else is set
  int64_t length = -1;
  std::string etag;  // quotes kept
  std::string content_type;
  std::map<std::string, std::string> metadata;  // user metadata, names without x-amz-meta-
  std::string sha256;                           // of the bytes get_object returned
};

// moto 5 through tests/peers/moto_s3.py (which keeps header names with "_").
// The constructor starts it, creates an IAM user allowed everything, its access
// key and the bucket "robot-bucket"; from then on every request must be signed
// with that key (a wrong secret gets SignatureDoesNotMatch). Throws
// std::runtime_error when moto does not come up. Takes about 2 s.
class MotoS3 {
 public:
  struct Options {
    std::string cert_file = {};  // with key_file: serve https
    std::string key_file = {};
  };
  MotoS3() : MotoS3(Options{}) {}
  explicit MotoS3(Options options);
  ~MotoS3();
  MotoS3(const MotoS3&) = delete;
  MotoS3& operator=(const MotoS3&) = delete;

  const std::string& endpoint() const { return endpoint_; }  // "http://127.0.0.1:PORT"
  const std::string& bucket() const { return bucket_; }
  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }
  // A token for `key` in the bucket with the user's keys.
  s3::S3Token Token(const std::string& key) const;

  // boto3's head_object + get_object of each key (one Python process for all).
  std::vector<StoredObject> Inspect(const std::vector<std::string>& keys) const;
  StoredObject Inspect(const std::string& key) const { return Inspect(std::vector<std::string>{key}).at(0); }
  // The keys under `prefix`, in key order.
  std::vector<std::string> List(const std::string& prefix) const;
  // The object's bytes written to `file`.
  void Download(const std::string& key, const std::string& file) const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> server_;
  std::string endpoint_;
  std::string bucket_ = "robot-bucket";
  std::string access_key_;
  std::string secret_key_;
};

// tests/peers/s3_fake.py: verifies every signature and payload hash, keeps
// objects in memory, plays a fault script and logs every request (see the
// script's doc string for the rules and the log fields).
class FakeS3 {
 public:
  struct Options {
    std::string script = "[]";   // JSON list of fault rules
    std::string cert_file = {};  // with key_file: serve https
    std::string key_file = {};
  };
  FakeS3() : FakeS3(Options{}) {}
  explicit FakeS3(Options options);
  ~FakeS3();
  FakeS3(const FakeS3&) = delete;
  FakeS3& operator=(const FakeS3&) = delete;

  // "127.0.0.1:PORT" (no scheme: plain HTTP), or "https://127.0.0.1:PORT".
  const std::string& endpoint() const { return endpoint_; }
  static constexpr const char* kAccessKey = "AKIAFAKE";
  static constexpr const char* kSecretKey = "fake/Secret+Key=";
  s3::S3Token Token(const std::string& key, const std::string& bucket = "fake-bucket") const;

  // Every request so far, in arrival order.
  std::vector<nlohmann::json> Requests() const;
  // Waits until at least `n` requests are logged (a client that gave up may
  // return before the server has written its line).
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> server_;
  std::string endpoint_;
};

// The machine's python3 (absolute path, from PATH).
std::string Python3();
// tests/peers/<name> in the source tree.
std::string PeerScript(const std::string& name);

}  // namespace robot::testing
