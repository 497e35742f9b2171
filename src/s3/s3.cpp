/*
 * Implements the client declared in s3.h on one libcurl easy handle per client. Each operation
 * builds a Request and hands it to Impl::Send together with a judge. Send repeats Attempt, which
 * re-signs the request with the current time and sends exactly the headers it signed. The judge
 * (JudgeHead, JudgeCreate, JudgePart, JudgeComplete) looks at each completed answer and writes the
 * result into the caller's variable. MultipartUploadObject runs InitMultipartUpload, then
 * UploadPart for each part, then MultipartComplete, reading the next part into a second buffer on
 * a helper thread while the current part is sent.
 */
#include "s3/s3.h"

#include <curl/curl.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "robotlib/base/gofmt.h"
#include "robotlib/base/text.h"
#include "robotlib/configure/trust_store.h"
#include "s3/answers.h"
#include "s3/endpoint.h"
#include "s3/sigv4.h"

namespace robot::s3 {

namespace {

constexpr int kMaxAttempts = 4;  // the first and at most 3 retries

void WriteErrorOccur() {
  static constexpr char kLine[] = "error occur\n";
  // One write: workers may print at once, and the process ends with _Exit.
  ssize_t rc;
  do {
    // sizeof kLine counts the terminating NUL, so the "- 1" writes only the 12 visible bytes.
    rc = ::write(1, kLine, sizeof kLine - 1);
  } while (rc < 0 && errno == EINTR);
}

// A header value goes out on one line: control bytes would end it or smuggle in
// another header.
std::string HeaderSafe(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Only C0 controls and DEL are replaced, one byte for one byte: "a\r\nb" becomes "a__b". Bytes
    // of 0x80 and above, such as UTF-8, pass through unchanged.
    if (u < 0x20 || u == 0x7f) c = '_';
  }
  return out;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The part body, sent straight from the upload buffer; rewound for every attempt.
struct Upload {
  std::string_view data;
  size_t offset = 0;
};

// libcurl's read callback. Each call copies at most size*nitems bytes from the current offset.
// Once the view is used up it returns 0, which libcurl takes as the end of the body.
size_t OnRead(char* buf, size_t size, size_t nitems, void* userp) {
  auto* u = static_cast<Upload*>(userp);
  const size_t n = std::min(size * nitems, u->data.size() - u->offset);
  std::memcpy(buf, u->data.data() + u->offset, n);
  u->offset += n;
  return n;
}

// Only absolute seeks inside the body are accepted, including a seek to the end. libcurl uses this
// to rewind the body when it must resend it within one transfer; anything else fails, and libcurl
// cannot resend.
int OnSeek(void* userp, curl_off_t offset, int origin) {
  auto* u = static_cast<Upload*>(userp);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > u->data.size()) return CURL_SEEKFUNC_FAIL;
  u->offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Transport errors that a new attempt cannot mend.
bool PermanentCurlError(CURLcode rc) {
  // Certificate, configuration, memory and callback failures are listed here, so Send stops at
  // once for them. Every other CURLcode, such as timeouts, resets or DNS failures, is treated as
  // worth another attempt.
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK: return true;
    default: return false;
  }
}

// How Attempt configures libcurl for the body: none (HEAD or another verb), an explicit empty
// POST, a streamed PUT from payload, or an in-memory POST of payload.
enum class Body { kNone, kEmptyPost, kUpload, kPostFields };

// The same Request is reused for every attempt of one call. Attempt adds Host,
// x-amz-content-sha256 and x-amz-date each time and signs again, so path, query and headers must
// already be in their final encoded form.
struct Request {
  Request(std::string_view op_, const char* method_, std::string path_)
      : op(op_), method(method_), path(std::move(path_)) {}
  std::string_view op;                                       // for error texts: "UploadPart"
  const char* method;                                        // "PUT"
  std::string path;                                          // encoded, as sent
  std::string query;                                         // encoded and sorted, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // ours, signed; values header-safe
  Body body = Body::kNone;
  std::string_view payload;  // kUpload / kPostFields
  // Defaults to the hash of an empty body, which fits kNone and kEmptyPost. Bodies of kUpload and
  // kPostFields must set it to the hash of payload.
  std::string payload_hash = kEmptyPayloadSha256;
};

// With base 1000 ms and max 20000 ms: retry 1 gives d = 1000, retry 2 gives 2000, retry 3 gives
// 4000. The loop doubles at most retry-1 times and stops once d reaches max; the min clamps the
// last doubling. The wait is then drawn uniformly from [d/2, d], e.g. 2000 to 4000 ms for retry 3.
std::chrono::milliseconds Backoff(const ClientOptions& o, int retry) {
  auto d = o.backoff_base;
  for (int i = 1; i < retry && d < o.backoff_max; ++i) d *= 2;
  d = std::min(d, o.backoff_max);
  // A d of 0 or 1 ms is returned unjittered; a range starting at d/2 would round down to 0.
  if (d.count() <= 1) return d;
  // Each thread keeps its own generator, so concurrent clients need no lock for the jitter.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(d.count() / 2, d.count());
  return std::chrono::milliseconds(dist(rng));
}

}  // namespace

// Filled once by GetS3Client and then only read, except for the libcurl handle, which every
// Attempt reuses. The handle keeps a kept-alive connection between requests of the same client.
struct S3Client::Impl {
  ClientOptions options;
  std::string access_key;
  std::string secret_key;
  std::string base_url;     // "http://host:port"
  std::string host_header;  // "host:port", the port left out when it is the scheme's default
  std::string path_prefix;  // the endpoint's own path, "" or "/p"
  bool tls = false;
  std::string trust_store;  // checked PEM text (https)
  std::unique_ptr<CURL, CurlDeleter> curl;

  std::string ObjectPath(const std::string& bucket, const std::string& key) const {
    // The bucket is fully percent-encoded; the key keeps its "/" separators. With prefix "/p",
    // bucket "b" and key "a b/c" the path is "/p/b/a%20b/c".
    return path_prefix + "/" + UriEncode(bucket, false) + "/" + UriEncode(key, true);
  }

  // Sends `r` until it succeeds, fails for good, or the attempts are used up.
  // `judge` looks at a completed answer; transport errors are judged here.
  Result<Answer> Send(const Request& r, const std::function<Verdict(const Answer&)>& judge) {
    // Holds the most recent failure, which becomes the final error once every attempt is used.
    Error last;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
      // The first attempt goes out at once. Attempts 2 to 4 first sleep Backoff for retries 1 to
      // 3, through env so the waits can be controlled.
      if (attempt > 1) options.env->SleepFor(Backoff(options, attempt - 1));
      Answer answer;
      Verdict v = Attempt(r, answer);
      // The judge runs only when Attempt reported no failure. A transport error or non-2xx status
      // is decided inside Attempt and never reaches the judge.
      if (!v.err) v = judge(answer);
      if (!v.err) return answer;
      last = v.err;
      if (!v.retry) return last;
    }
    // Only retryable failures reach this line, so the text reads like "<op>: ... (after 4
    // attempts)".
    return Error(Sprintf("%s (after %d attempts)", last.message(), kMaxAttempts));
  }

  Verdict Attempt(const Request& r, Answer& answer) {
    CURL* h = curl.get();
    // Reset clears every option of the previous request, callbacks included, while libcurl keeps
    // its open connections, so each attempt starts from a known state.
    curl_easy_reset(h);

    // The signing time is read once per attempt, so a retry after a long back-off carries a fresh
    // x-amz-date.
    const auto now = std::chrono::system_clock::to_time_t(options.env->Now());
    const std::string amz_date = AmzDate(now);
    SigningRequest sr;
    sr.method = r.method;
    sr.path = r.path;
    sr.query = r.query;
    sr.headers.emplace_back("Host", host_header);
    sr.headers.emplace_back("x-amz-content-sha256", r.payload_hash);
    sr.headers.emplace_back("x-amz-date", amz_date);
    // Caller headers are appended after the three fixed ones. The same list is both signed and
    // sent below, so what the store checks matches what went out.
    for (const auto& hv : r.headers) sr.headers.push_back(hv);
    sr.payload_hash = r.payload_hash;
    sr.amz_date = amz_date;
    Signature sig = Sign(sr, {access_key, secret_key});

    Slist list;
    auto add = [&list](const std::string& name, const std::string& value) {
      // "Name:" with nothing after it would tell libcurl to drop the header; "Name;" sends it empty.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) return false;
      // Releasing before reset keeps the old head pointer from being freed while the appended list
      // still owns it.
      list.release();
      list.reset(next);
      return true;
    };
    bool ok = true;
    for (const auto& [name, value] : sr.headers) ok = ok && add(name, value);
    // Authorization is sent but stays out of the signed list, since it carries the signature
    // itself.
    ok = ok && add("Authorization", sig.authorization);
    if (r.body == Body::kUpload || r.body == Body::kPostFields) {
      // "Expect:" with no value stops libcurl from waiting a round trip for
      // "100 Continue" before every body.
      curl_slist* next = curl_slist_append(list.get(), "Expect:");
      ok = next != nullptr;
      if (ok) {
        list.release();
        list.reset(next);
      }
    }
    // If any append fails, nothing is sent, and retry is false.
    if (!ok) return {Error(Sprintf("%s: out of memory", r.op)), false};

    std::string url = base_url + r.path;
    if (!r.query.empty()) url += "?" + r.query;
    // A fresh Upload per attempt starts the body at offset 0 every time.
    Upload upload{r.payload, 0};
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Restricting protocols to http and https also covers redirects.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // NOSIGNAL stops libcurl from using signals for timeouts, which would be unsafe with several
    // clients on different threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Stops libcurl from squashing "/./" or "/../" in the path, which would break the signature
    // over r.path.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // Together with LOW_SPEED_TIME, a transfer that stays below 1 byte/s for low_speed_seconds is
    // aborted as a transport error, which is retried.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.low_speed_seconds);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    if (tls) {
      // CURL_BLOB_NOCOPY makes libcurl point at trust_store's bytes. That member lives as long as
      // the handle.
      curl_blob blob{trust_store.data(), trust_store.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      // Only the trust store: not the CA directory libcurl was built with.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    switch (r.body) {
      case Body::kNone:
        // NOBODY turns the request into a real HEAD, so libcurl does not wait for a body after the
        // headers.
        if (std::string_view(r.method) == "HEAD") {
          curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
          curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method);
        }
        break;
      // POST with no body; the caller supplies "Content-Length: 0" itself.
      case Body::kEmptyPost: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST"); break;
      case Body::kUpload:
        // UPLOAD makes libcurl send a PUT whose body comes from OnRead. INFILESIZE_LARGE makes it
        // a fixed Content-Length rather than chunked encoding, as the signed payload hash
        // requires.
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &upload);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.payload.size()));
        break;
      case Body::kPostFields:
        // POSTFIELDS does not copy: r.payload must stay alive until perform returns, which it does
        // because the caller's body outlives Send.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.payload.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.payload.size()));
        break;
    }

    const CURLcode rc = curl_easy_perform(h);
    // The handle keeps pointers to these locals: drop them before they go.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // Checked before the transfer code, so this message is reported, and never retried, even when
    // the stopped body also made perform fail.
    if (answer.body_too_large) return {Error(Sprintf("%s: answer larger than %d bytes", r.op, kMaxAnswer)), false};
    if (rc != CURLE_OK) {
      // The error buffer is preferred because it holds libcurl's detailed text. It stays empty for
      // some failures, and then the generic text for the code is used.
      const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return {Error(Sprintf("%s: %s %s: %s", r.op, r.method, url, detail)), !PermanentCurlError(rc)};
    }
    // Only reached for a finished transfer; a status outside 2xx is turned into the store's error
    // by StoreError.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    if (answer.status < 200 || answer.status > 299) return StoreError(r.op, answer);
    return {};
  }
};

S3Client::S3Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
S3Client::~S3Client() = default;

// curl_global_init is not thread-safe, so it must run before any client is made on any thread.
void GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

ReadOutcome FdSource::Read(char* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, len);
    // A read of 0 bytes is end of file; a short positive read is just one part of that size.
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    if (errno == EINTR) continue;
    return {0, OsError("read", name_, errno)};
  }
}

Result<std::unique_ptr<S3Client>> GetS3Client(const S3Token& token, const ClientOptions& options) {
  auto impl = std::make_unique<S3Client::Impl>();
  impl->options = options;
  ClientOptions& o = impl->options;
  // A null env in the caller's options falls back to the default, so later code can use
  // options.env without checks.
  if (o.env == nullptr) o.env = &Env::Default();
  if (!o.error_occur) o.error_occur = WriteErrorOccur;
  impl->access_key = token.AK;
  impl->secret_key = token.SK;

  auto endpoint = ParseEndpoint(token.Endpoint);
  if (!endpoint.ok()) return endpoint.error();
  impl->tls = endpoint->tls;
  impl->host_header = endpoint->host;
  impl->base_url = endpoint->base_url;
  impl->path_prefix = endpoint->path;

  // The trust store is loaded only for https, and before the handle is made. A failure returns the
  // store's path and the cause, with nothing sent.
  if (impl->tls) {
    const std::string store = o.env->TrustStorePath();
    auto pem = configure::LoadTrustStore(store);
    if (!pem.ok()) return Errorf("s3 client: trust store %s: %w", store, pem.error());
    impl->trust_store = std::move(pem.value());
  }

  impl->curl.reset(curl_easy_init());
  if (!impl->curl) return Error("s3 client: cannot make a libcurl handle");
  return std::make_unique<S3Client>(std::move(impl));
}

Result<S3Meta> HeadMeta(const S3Token& token, const ClientOptions& options) {
  auto client = GetS3Client(token, options);
  if (!client.ok()) return client.error();
  S3Client::Impl& c = (*client)->impl();

  // Each HeadMeta call makes and drops its own client, so nothing is shared between calls.
  Request r("HeadObject", "HEAD", c.ObjectPath(token.Bucket, token.ObjKey));
  S3Meta meta;
  auto answer = c.Send(r, [&meta](const Answer& a) { return JudgeHead(a, meta); });
  if (!answer.ok()) return answer.error();
  return meta;
}

Result<std::string> InitMultipartUpload(S3Client& client, const std::string& bucket, const std::string& key,
                                        const std::string& file_path) {
  S3Client::Impl& c = client.impl();
  // The host name is looked up before anything is sent; a failure ends the call without a request.
  auto host = c.options.env->Hostname();
  if (!host.ok()) return host.error();

  Request r("CreateMultipartUpload", "POST", c.ObjectPath(bucket, key));
  // The empty "uploads" parameter is written as "uploads=" both in the URL and in the signed
  // query, so the two match.
  r.query = "uploads=";
  r.body = Body::kEmptyPost;
  r.headers = {{"Content-Length", "0"},
               {"x-amz-meta-robothostname", HeaderSafe(host.value())},
               {"x-amz-meta-orgin_file", HeaderSafe(std::string(AfterLastSlash(file_path)))}};
  std::string upload_id;
  auto answer = c.Send(r, [&upload_id](const Answer& a) { return JudgeCreate(a, upload_id); });
  if (!answer.ok()) return answer.error();
  return upload_id;
}

namespace {

// `data` with its SHA-256 (hex), as the signature needs it.
Result<std::string> UploadPart(S3Client::Impl& c, const std::string& bucket, const std::string& key,
                               const std::string& upload_id, int32_t number, std::string_view data,
                               std::string data_hash) {
  Request r("UploadPart", "PUT", c.ObjectPath(bucket, key));
  // Parameters are in sorted order, partNumber before uploadId, as the signed query requires. Only
  // the upload id needs encoding.
  r.query = Sprintf("partNumber=%d&uploadId=%s", number, UriEncode(upload_id, false));
  r.body = Body::kUpload;
  r.payload = data;
  r.payload_hash = std::move(data_hash);
  std::string etag;
  auto answer = c.Send(r, [&etag](const Answer& a) { return JudgePart(a, etag); });
  if (!answer.ok()) return answer.error();
  return etag;
}

// One read of the source into a part buffer, hashed when it holds bytes.
struct PreparedPart {
  ReadOutcome got;
  std::string hash;

  // The clamp keeps the view inside the buffer even if a source reports more bytes than were asked
  // for.
  std::string_view Data(const char* buffer) const { return {buffer, std::min(got.n, kMultipartPartSize)}; }
};

PreparedPart ReadPart(Source& source, char* buffer) {
  PreparedPart p;
  p.got = source.Read(buffer, kMultipartPartSize);
  // No hash is computed for end of file or a failed read, since neither is ever sent.
  if (p.got.n > 0 && !p.got.err) p.hash = Sha256Hex(p.Data(buffer));
  return p;
}

}  // namespace

Result<std::string> MultipartComplete(S3Client& client, const std::vector<CompletedPart>& parts,
                                      const std::string& bucket, const std::string& key, const std::string& upload_id) {
  S3Client::Impl& c = client.impl();
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  // The S3 namespace on the root element; the body is signed exactly as serialised here.
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const CompletedPart& p : parts) {
    pugi::xml_node part = root.append_child("Part");
    part.append_child("ETag").text().set(p.Etag.c_str());
    part.append_child("PartNumber").text().set(p.PartNumber);
  }
  std::ostringstream xml;
  // Raw format with no declaration gives one compact line, and its hash below is the payload hash
  // sent.
  doc.save(xml, "", pugi::format_raw | pugi::format_no_declaration);
  const std::string body = xml.str();

  Request r("CompleteMultipartUpload", "POST", c.ObjectPath(bucket, key));
  r.query = "uploadId=" + UriEncode(upload_id, false);
  r.headers = {{"Content-Type", "application/xml"}};
  r.body = Body::kPostFields;
  r.payload = body;
  r.payload_hash = Sha256Hex(body);
  std::string version;
  auto answer = c.Send(r, [&version](const Answer& a) { return JudgeComplete(a, version); });
  if (!answer.ok()) return answer.error();
  return version;
}

Result<std::string> MultipartUploadObject(const S3Token& token, Source& source, const std::string& file_path,
                                          const ClientOptions& options) {
  auto client = GetS3Client(token, options);
  if (!client.ok()) return client.error();
  S3Client::Impl& c = (*client)->impl();

  auto upload_id = InitMultipartUpload(**client, token.Bucket, token.ObjKey, file_path);
  if (!upload_id.ok()) {
    c.options.error_occur();
    return upload_id.error();
  }

  // A part goes out straight from its buffer while the next one is read and
  // hashed into the other: on a slow link the wire, not the disk or the hash,
  // sets the pace. The source is read by one thread at a time: the helper's
  // read ends before the next one starts.
  std::unique_ptr<char[]> buffers[2] = {std::unique_ptr<char[]>(new char[kMultipartPartSize]),
                                        std::unique_ptr<char[]>(new char[kMultipartPartSize])};
  std::vector<CompletedPart> parts;
  int32_t number = 0;
  // Part 1 is read on the calling thread; every later read may happen on a helper.
  PreparedPart current = ReadPart(source, buffers[0].get());
  // sending picks the buffer that holds current: 0, 1, 0 and so on. The other buffer is the spare
  // that the next read fills.
  for (int sending = 0;; sending ^= 1) {
    if (current.got.n == 0) {
      // End of file ends the loop; an error on an empty read fails the upload. An empty source
      // therefore sends a completion with no parts.
      if (current.got.err) return current.got.err;
      break;
    }
    // Bytes that arrive together with an error are dropped, and the upload fails.
    if (current.got.err) return current.got.err;
    ++number;
    char* const spare = buffers[sending ^ 1].get();
    std::future<PreparedPart> next;
    try {
      // The helper reads into the spare buffer only, so it never touches the bytes UploadPart is
      // sending from buffers[sending].
      next = std::async(std::launch::async, ReadPart, std::ref(source), spare);
    } catch (const std::system_error&) {
      // No thread to spare: the next part is read after this one is sent.
    }
    auto etag = UploadPart(c, token.Bucket, token.ObjKey, upload_id.value(), number,
                           current.Data(buffers[sending].get()), std::move(current.hash));
    const bool prefetched = next.valid();
    // Waiting here, before the part's result is checked, means the helper has finished with the
    // source and the spare buffer before any return frees them or hands the source back.
    PreparedPart following = prefetched ? next.get() : PreparedPart{};
    if (!etag.ok()) return etag.error();
    // Without a helper, the next part is read only after the send succeeded.
    if (!prefetched) following = ReadPart(source, spare);
    parts.push_back({std::move(etag.value()), number});
    current = std::move(following);
  }
  return MultipartComplete(**client, parts, token.Bucket, token.ObjKey, upload_id.value());
}

Result<std::string> MultipartUploadObject(const S3Token& token, int fd, const std::string& file_path,
                                          const ClientOptions& options) {
  // FdSource never closes the descriptor; the caller keeps it open and owns it.
  FdSource source(fd, file_path);
  return MultipartUploadObject(token, source, file_path, options);
}

}  // namespace robot::s3
