// AWS Signature Version 4 for S3 requests, over OpenSSL.
//
// The caller builds the request once (path, query and header values exactly as
// they go on the wire) and signs that; nothing here re-encodes what it is given,
// so what is signed is what is sent. All functions are pure and thread-safe.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace robot::s3 {

// SHA-256 of an empty body, the x-amz-content-sha256 of requests without one.
inline constexpr const char* kEmptyPayloadSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// RFC 3986 percent-encoding: only A-Z a-z 0-9 - _ . ~ stay, the rest becomes
// upper-case %XX byte by byte; "/" stays too when `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash);

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// "20130524T000000Z": `t` in UTC (gmtime_r, so concurrent signers do not race).
std::string AmzDate(std::time_t t);

struct SigningRequest {
  std::string_view method;  // "PUT"
  std::string_view path;    // as sent, already encoded: "/bucket/a%20b"
  std::string_view query;   // as sent: sorted, encoded, every parameter "name=value"; may be empty
  std::vector<std::pair<std::string, std::string>> headers;  // the signed headers as sent, host included
  std::string_view payload_hash;                             // the x-amz-content-sha256 value
  std::string_view amz_date;                                 // the x-amz-date value
};

struct Credentials {
  std::string_view access_key;
  std::string_view secret_key;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-content-sha256;x-amz-date"
  std::string signature;       // lower-case hex
  std::string authorization;   // the Authorization header value
};

// Signs for `region` and `service` with the scope <yyyymmdd>/<region>/<service>/aws4_request.
// Header names may come in any case and order; a header's value is signed trimmed,
// with inner runs of blanks collapsed to one (the wire keeps the value as is).
Signature Sign(const SigningRequest& request, const Credentials& credentials, std::string_view region = "us-east-1",
               std::string_view service = "s3");

}  // namespace robot::s3
