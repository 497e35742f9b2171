/*
 * Supplies the primitives the client signs requests with: URI encoding, SHA-256 hex digests, the
 * x-amz-date timestamp and the AWS Signature Version 4 computation. Sign builds the canonical
 * request from the caller's method, encoded path, sorted query, headers and payload hash. It then
 * hashes that into the string to sign and derives the signing key through a chain of HMAC-SHA256
 * steps from the secret key. It returns the Authorization value along with its intermediate texts.
 */
#include "s3/sigv4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "robotlib/base/text.h"

namespace robot::s3 {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Lower-case hex, two characters per byte, as SigV4 expects for hashes and signatures.
std::string Hex(const unsigned char* p, size_t n) {
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// SHA-256 always yields 32 bytes, so the fixed-size Digest is filled and len is not needed.
Digest Hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// Lets a binary digest serve as the HMAC key of the next derivation step without a copy.
std::string_view View(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Trimmed, inner runs of blanks collapsed: the store canonicalises the same way.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool pending_blank = false;
  for (char c : v) {
    if (IsBlank(c)) {
      // A blank only counts once something non-blank came before, and it is written only when
      // another non-blank follows: "  a \t b  " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Keeps only A-Z, a-z, 0-9, "-", "_", ".", "~" (and "/" when keep_slash is set); every other byte
// becomes %XX with upper-case hex. "a b/c" becomes "a%20b/c" with keep_slash and "a%20b%2Fc"
// without.
std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 15]);
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return Hex(d.data(), d.size());
}

// UTC in the form YYYYMMDDTHHMMSSZ (16 characters); Sign takes its first 8 as the scope date.
std::string AmzDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signature Sign(const SigningRequest& request, const Credentials& credentials, std::string_view region,
               std::string_view service) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  // Names are lower-cased before sorting, so "Host" and "host" count as one name. Values are
  // canonicalised as the store does it.
  for (const auto& [name, value] : request.headers) headers.emplace_back(AsciiLower(name), CanonicalValue(value));
  // A stable sort keeps the values of a repeated name in their given order, which the joined value
  // below depends on.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Signature sig;
  std::string canonical_headers;
  for (size_t i = 0; i < headers.size(); ++i) {
    const bool repeated = i > 0 && headers[i].first == headers[i - 1].first;
    if (repeated) {
      // This overwrites the previous value's trailing newline: "x-a: 1" then "X-A: 2" gives
      // "x-a:1,2\n", and the name appears once in signed_headers.
      canonical_headers.back() = ',';  // one line per name, values joined by ","
    } else {
      if (!sig.signed_headers.empty()) sig.signed_headers.push_back(';');
      sig.signed_headers += headers[i].first;
      canonical_headers += headers[i].first;
      canonical_headers.push_back(':');
    }
    canonical_headers += headers[i].second;
    canonical_headers.push_back('\n');
  }

  sig.canonical_request.reserve(256 + canonical_headers.size());
  sig.canonical_request.append(request.method).append("\n");
  sig.canonical_request.append(request.path).append("\n");
  sig.canonical_request.append(request.query).append("\n");
  // canonical_headers already ends every line with a newline, so this append leaves the blank line
  // that SigV4's layout has there.
  sig.canonical_request.append(canonical_headers).append("\n");
  sig.canonical_request.append(sig.signed_headers).append("\n");
  sig.canonical_request.append(request.payload_hash);

  const std::string_view date = request.amz_date.substr(0, 8);
  std::string scope;
  // The scope is date/region/service/aws4_request. It appears both in the string to sign and in
  // the Credential part of Authorization.
  scope.append(date).append("/").append(region).append("/").append(service).append("/aws4_request");
  sig.string_to_sign = "AWS4-HMAC-SHA256\n";
  sig.string_to_sign.append(request.amz_date).append("\n").append(scope).append("\n");
  sig.string_to_sign += Sha256Hex(sig.canonical_request);

  std::string secret = "AWS4";
  secret.append(credentials.secret_key);
  // The signing key is derived from "AWS4"+secret through date, region, service and "aws4_request"
  // in that order; each HMAC is keyed by the previous digest.
  const Digest k_date = Hmac(secret, date);
  const Digest k_region = Hmac(View(k_date), region);
  const Digest k_service = Hmac(View(k_region), service);
  const Digest k_signing = Hmac(View(k_service), "aws4_request");
  const Digest s = Hmac(View(k_signing), sig.string_to_sign);
  // Only the local copy of the secret is wiped; the derived digests are left to go out of scope as
  // they are.
  OPENSSL_cleanse(secret.data(), secret.size());
  sig.signature = Hex(s.data(), s.size());

  sig.authorization = "AWS4-HMAC-SHA256 Credential=";
  sig.authorization.append(credentials.access_key).append("/").append(scope);
  sig.authorization.append(", SignedHeaders=").append(sig.signed_headers);
  sig.authorization.append(", Signature=").append(sig.signature);
  return sig;
}

}  // namespace robot::s3
