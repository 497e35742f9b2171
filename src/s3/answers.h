// What the S3 client makes of a store's answers: the header lines and body
// libcurl hands over, the <Error> document, and the verdict on each
// operation's answer (CreateMultipartUpload, UploadPart,
// CompleteMultipartUpload, HeadObject). Internal to the client; apart so that
// tests and the fuzzer reach the parsing without a transfer.
//
// Every function takes the answer as untrusted bytes: nothing here throws or
// reads past what it was given. Pure functions; thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "robotlib/base/error.h"
#include "s3/s3.h"

namespace robot::s3 {

// Store answers are small XML documents; a larger one is not an S3 answer.
inline constexpr size_t kMaxAnswer = 1 << 20;

// Decimal digits only, at most int64's maximum.
bool ParseInt64(std::string_view s, int64_t& out);

// One answer, as collected by the callbacks of the last attempt.
struct Answer {
  long status = 0;
  std::string reason;                          // "Not Found"
  std::map<std::string, std::string> headers;  // lower-case name -> first value, line end trimmed
  std::string body;
  bool body_too_large = false;

  const std::string* Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
  std::string RequestId() const {
    for (const char* name : {"x-amz-request-id", "x-amzn-requestid"}) {
      if (const std::string* v = Header(name); v != nullptr && !v->empty()) return *v;
    }
    return "";
  }
};

// libcurl's header and write callbacks; `userp` is the Answer. OnBody refuses
// (returns 0, aborting the transfer) past kMaxAnswer bytes.
size_t OnHeader(char* data, size_t size, size_t nitems, void* userp);
size_t OnBody(char* data, size_t size, size_t nmemb, void* userp);

bool RetryableStatus(long status);
bool RetryableCode(std::string_view code);

// The verdict on one answer: nil error = success.
struct Verdict {
  Error err;
  bool retry = false;
};

// An <Error> document's code and message, when the body is one.
bool ErrorDocument(const std::string& body, std::string& code, std::string& message);
// The failure a non-2xx answer (or a 2xx one holding <Error>) stands for.
Verdict StoreError(std::string_view op, const Answer& a);
Verdict Malformed(std::string_view op, std::string_view what, const Answer& a);

// The verdicts on a 2xx answer of each operation; on success they fill the
// last argument.
Verdict JudgeHead(const Answer& a, S3Meta& meta);
Verdict JudgeCreate(const Answer& a, std::string& upload_id);
Verdict JudgePart(const Answer& a, std::string& etag);
Verdict JudgeComplete(const Answer& a, std::string& version);

}  // namespace robot::s3
