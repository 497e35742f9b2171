/*
 * Turns what libcurl hands over for one S3 answer into an Answer, then judges that Answer per
 * operation into a Verdict holding an error text and a retry flag. OnHeader and OnBody fill the
 * same Answer during a transfer, and a Judge function reads it once the transfer ends. Those
 * functions send an <Error> root to StoreError and a missing or unparsable required part to
 * Malformed. Both end their text with the status, plus the request id when the answer carries one.
 */
#include "s3/answers.h"

#include <pugixml.hpp>

#include "robotlib/base/gofmt.h"
#include "robotlib/base/text.h"

namespace robot::s3 {

// Signs, spaces and empty input are refused; the guard stops before overflow, e.g.
// "9223372036854775808" fails at its last digit because v = 922337203685477580 exceeds (INT64_MAX
// - 8) / 10 = 922337203685477579. `out` is written only on success.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* userp) {
  auto* a = static_cast<Answer*>(userp);
  // The line is size * nitems bytes with no terminator; returning that full count tells libcurl
  // the line was consumed.
  std::string_view line(data, size * nitems);
  if (line.starts_with("HTTP/")) {
    // A new status line (100 Continue, or the final answer): forget what came before.
    a->headers.clear();
    a->reason.clear();
    std::string_view rest = line;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    // The reason is everything after the second space: "HTTP/1.1 404 Not Found\r\n" gives "Not
    // Found", while "HTTP/2 200" has no second space and leaves the reason empty.
    const size_t sp1 = rest.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : rest.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) a->reason = std::string(rest.substr(sp2 + 1));
    return size * nitems;
  }
  const size_t colon = line.find(':');
  // Lines without a colon, such as the blank line ending the headers, are skipped.
  if (colon == std::string_view::npos) return size * nitems;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (value.ends_with("\r\n")) {
    value.remove_suffix(2);
  } else if (value.ends_with("\n")) {
    value.remove_suffix(1);
  }
  // Names are lower-cased so Header() lookups use lower case; emplace does not overwrite, so a
  // repeated header keeps its first value.
  a->headers.emplace(AsciiLower(line.substr(0, colon)), std::string(value));
  return size * nitems;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* a = static_cast<Answer*>(userp);
  const size_t n = size * nmemb;
  // The limit applies to the running total across calls, so the chunk that would pass 1 MiB is
  // refused whole and nothing of it is appended.
  if (a->body.size() + n > kMaxAnswer) {
    a->body_too_large = true;
    return 0;  // aborts the transfer
  }
  a->body.append(data, n);
  return n;
}

// Only rate limiting (429) and these server-side statuses count as retryable; every other status,
// 4xx included, is final unless the error code says otherwise.
bool RetryableStatus(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool RetryableCode(std::string_view code) {
  return code == "InternalError" || code == "SlowDown" || code == "Throttling" || code == "RequestTimeout";
}

namespace {

// Appended to every error text, so the request id appears only when RequestId() found a non-empty
// one.
std::string StatusSuffix(const Answer& a) {
  const std::string id = a.RequestId();
  return id.empty() ? Sprintf("(status %d)", a.status) : Sprintf("(status %d, request id %s)", a.status, id);
}

}  // namespace

bool ErrorDocument(const std::string& body, std::string& code, std::string& message) {
  pugi::xml_document doc;
  // False for unparsable XML or a root other than <Error>; a missing <Code> or <Message> child
  // yields an empty string.
  if (!doc.load_buffer(body.data(), body.size())) return false;
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "Error") return false;
  code = root.child_value("Code");
  message = root.child_value("Message");
  return true;
}

Verdict StoreError(std::string_view op, const Answer& a) {
  std::string code;
  std::string message;
  if (ErrorDocument(a.body, code, message)) {
    // A store may leave <Message> empty: then the code stands alone.
    const std::string text = message.empty() ? Sprintf("%s: %s %s", op, code, StatusSuffix(a))
                                             : Sprintf("%s: %s: %s %s", op, code, message, StatusSuffix(a));
    Verdict v{Error(text), false};
    // Either source suffices, e.g. an answer of status 200 whose body is <Error> with code
    // SlowDown is retried.
    v.retry = RetryableStatus(a.status) || RetryableCode(code);
    return v;
  }
  // Without an <Error> document, only the reason phrase and the status are left to describe the
  // failure.
  const std::string what = a.reason.empty() ? std::string("HTTP error") : a.reason;
  return {Error(Sprintf("%s: %s %s", op, what, StatusSuffix(a))), RetryableStatus(a.status)};
}

Verdict Malformed(std::string_view op, std::string_view what, const Answer& a) {
  // A malformed answer is never retried.
  return {Error(Sprintf("%s: answer %s %s", op, what, StatusSuffix(a))), false};
}

Verdict JudgeHead(const Answer& a, S3Meta& meta) {
  const std::string* etag = a.Header("etag");
  if (etag == nullptr || etag->empty()) return Malformed("HeadObject", "without ETag", a);
  const std::string* length = a.Header("content-length");
  if (length == nullptr) return Malformed("HeadObject", "without Content-Length", a);
  // The ETag is stored only after the length parses, so a failing answer leaves `meta` untouched.
  if (!ParseInt64(*length, meta.ContentLength)) return Malformed("HeadObject", "with a bad Content-Length", a);
  meta.Etag = *etag;
  return {};
}

Verdict JudgeCreate(const Answer& a, std::string& upload_id) {
  pugi::xml_document doc;
  if (!doc.load_buffer(a.body.data(), a.body.size())) return Malformed("CreateMultipartUpload", "not XML", a);
  const pugi::xml_node root = doc.document_element();
  // A 2xx answer whose root is <Error> is still a failure, judged by StoreError.
  if (std::string_view(root.name()) == "Error") return StoreError("CreateMultipartUpload", a);
  const pugi::xml_node id = root.child("UploadId");
  // An empty <UploadId> counts as missing.
  if (!id || *id.child_value() == '\0') return Malformed("CreateMultipartUpload", "without UploadId", a);
  upload_id = id.child_value();
  return {};
}

Verdict JudgePart(const Answer& a, std::string& etag) {
  const std::string* v = a.Header("etag");
  if (v == nullptr || v->empty()) return Malformed("UploadPart", "without ETag", a);
  etag = *v;
  return {};
}

Verdict JudgeComplete(const Answer& a, std::string& version) {
  // The store may answer 200 and still fail: it keeps a long completion alive
  // with blanks and ends the body with <Error>.
  pugi::xml_document answer_doc;
  if (!answer_doc.load_buffer(a.body.data(), a.body.size())) {
    return Malformed("CompleteMultipartUpload", "not XML", a);
  }
  const std::string_view name = answer_doc.document_element().name();
  if (name == "Error") return StoreError("CompleteMultipartUpload", a);
  // The version header is optional; when it is absent, `version` keeps whatever the caller put
  // there.
  if (const std::string* v = a.Header("x-amz-version-id")) version = *v;
  return {};
}

}  // namespace robot::s3
