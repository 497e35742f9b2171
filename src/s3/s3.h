// The object-storage client: multipart upload of a local source to an
// S3-compatible store, and HEAD of the stored object.
//
// Every request is signed with our own SigV4 (region "us-east-1", path-style
// URLs <endpoint>/<bucket>/<key>); libcurl carries the bytes. An endpoint
// without a scheme is plain HTTP; https endpoints are verified (certificate and
// host name) against the trust store (robotlib/configure/trust_store.h). The
// proxy comes from libcurl's environment variables (http_proxy, https_proxy,
// no_proxy and their upper-case forms except HTTP_PROXY).
//
// A failed request is retried at most 3 times (4 attempts), re-signed each
// time: transport errors (a peer that sends or takes less than 1 byte/s for
// 120 s included), HTTP 429/500/502/503/504 and the S3 codes InternalError,
// SlowDown, Throttling and RequestTimeout. TLS verification failures and other
// 4xx answers are not retried. There is no overall deadline.
//
// Error texts name the operation, the S3 code and message, the HTTP status and
// the request id ("CreateMultipartUpload: NoSuchBucket: The specified bucket
// does not exist (status 404, request id X)"); they never hold the secret key,
// a signature or a body.
//
// Threads: every function may be called from any number of threads at once;
// each call makes its own client (one libcurl handle) and shares nothing.
// An `S3Client` and a `Source` are used by one thread at a time. libcurl's
// global set-up must have run before (`GlobalInit`, first thing in main).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "robotlib/base/env.h"
#include "robotlib/base/error.h"

namespace robot::s3 {

// Where and with which keys one object is stored.
struct S3Token {
  std::string AK;
  std::string SK;
  std::string Endpoint;  // host[:port], or the same after "http://" or "https://"
  std::string Bucket;
  std::string ObjKey;
};

// What HEAD reads back: the ETag as the store sends it (quotes kept) and the length.
struct S3Meta {
  std::string Etag;
  int64_t ContentLength = 0;
};

// The read buffer, and so the largest part, of every upload.
inline constexpr size_t kMultipartPartSize = 5242880;

// One entry of the completed-part list.
struct CompletedPart {
  std::string Etag;  // as UploadPart returned it; sent as <ETag>
  int32_t PartNumber = 0;
};

// The outcome of one read: bytes (n > 0), end of file (n == 0, no error), an
// error, or bytes together with an error (the upload fails with the error).
struct ReadOutcome {
  size_t n = 0;
  Error err;
};

// The source of an upload. The upload reads the next part on a helper thread
// while a part is sent, so reads may come from different threads, but never two
// at once, and none after the upload returns.
class Source {
 public:
  virtual ~Source() = default;
  // One read of at most `len` bytes into `buf`.
  virtual ReadOutcome Read(char* buf, size_t len) = 0;
};

// Reads an open file descriptor; never closes it. EINTR is retried; an error
// reads "read <name>: <errno text>".
class FdSource final : public Source {
 public:
  explicit FdSource(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  ReadOutcome Read(char* buf, size_t len) override;

 private:
  int fd_;
  std::string name_;
};

// What a client does per component; the machine (host name for
// "robothostname", signing time, back-off sleep, trust store of https
// endpoints, read when the client is made) comes from `env`.
struct ClientOptions {
  Env* env = &Env::Default();
  // Called once when a multipart upload cannot be started (default: "error occur\n",
  // one write to standard output).
  std::function<void()> error_occur;
  // Back-off before retry k (1..3): a random time in [d/2, d], d = min(base * 2^(k-1), max).
  std::chrono::milliseconds backoff_base{1000};
  std::chrono::milliseconds backoff_max{20000};
  // A request moving less than 1 byte/s for this long is a failed attempt.
  long low_speed_seconds = 120;
};

// One client: the token's keys and endpoint and one libcurl handle whose
// connection stays open between requests.
class S3Client {
 public:
  struct Impl;
  explicit S3Client(std::unique_ptr<Impl> impl);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// libcurl's process-wide set-up; call once in main before any thread starts.
void GlobalInit();

// A new client for the token's keys and endpoint. Fails, with nothing sent, on an
// empty or malformed endpoint, a scheme other than http/https, or (https) a trust
// store that cannot be read or holds no certificate.
Result<std::unique_ptr<S3Client>> GetS3Client(const S3Token& token, const ClientOptions& options = {});

// HEAD of Bucket/ObjKey. A missing ETag or Content-Length is an error.
Result<S3Meta> HeadMeta(const S3Token& token, const ClientOptions& options = {});

// Uploads everything `source` yields to Bucket/ObjKey: one read of up to
// kMultipartPartSize bytes per part, parts one after another, then the completion.
// Each part is read and hashed while the one before is on the wire (two part
// buffers); bodies go out without waiting for "100 Continue".
// `file_path` names the local file for the "orgin_file" metadata only. Returns the
// version id ("" when the store gives none). When the upload cannot be started
// "error occur" is written (ClientOptions::error_occur); a failure after the start
// leaves the multipart upload open on the store (it is never aborted).
Result<std::string> MultipartUploadObject(const S3Token& token, Source& source, const std::string& file_path,
                                          const ClientOptions& options = {});
// The same for an open file descriptor, which stays open.
Result<std::string> MultipartUploadObject(const S3Token& token, int fd, const std::string& file_path,
                                          const ClientOptions& options = {});

// CreateMultipartUpload with the metadata "robothostname" and "orgin_file" (the
// text after the last "/" of file_path, control bytes written as "_"). Returns the
// upload id; an answer without one is an error.
Result<std::string> InitMultipartUpload(S3Client& client, const std::string& bucket, const std::string& key,
                                        const std::string& file_path);

// CompleteMultipartUpload with the parts in their order. Returns the version id
// ("" when absent). A 200 answer whose body is an <Error> is a failure.
Result<std::string> MultipartComplete(S3Client& client, const std::vector<CompletedPart>& parts,
                                      const std::string& bucket, const std::string& key, const std::string& upload_id);

}  // namespace robot::s3
