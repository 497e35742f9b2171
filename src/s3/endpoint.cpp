/*
 * Turns a user-given S3 endpoint into the scheme, Host header value, base URL and path prefix the
 * client builds its URLs from. The text is normalised first, then parsed with libcurl's URL API,
 * and each part is read back and checked before an Endpoint is filled.
 */
#include "s3/endpoint.h"

#include <curl/curl.h>

#include <memory>

#include "robotlib/base/gofmt.h"

namespace robot::s3 {

namespace {

// Lets unique_ptr free the CURLU handle on every return path of ParseEndpoint.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view given) {
  std::string endpoint(given);
  if (endpoint.empty()) return Error("s3 client: empty endpoint");
  if (endpoint.find("://") == std::string::npos) endpoint = "http://" + endpoint;
  while (endpoint.ends_with("/")) endpoint.pop_back();

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Error("s3 client: out of memory");
  // CURLU_PATH_AS_IS keeps "." and ".." segments as typed, so the path prefix is the one the
  // client will sign and send.
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), CURLU_PATH_AS_IS); uc != CURLUE_OK) {
    return Error(Sprintf("s3 client: endpoint %q: %s", given, curl_url_strerror(uc)));
  }
  auto part = [&url](CURLUPart which, unsigned flags) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(url.get(), which, &v, flags) == CURLUE_OK) out = v;
    curl_free(v);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME, 0);
  const std::string host = part(CURLUPART_HOST, 0);
  const std::string port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  std::string path = part(CURLUPART_PATH, 0);
  if (scheme != "http" && scheme != "https") {
    return Error(Sprintf("s3 client: endpoint %q: unsupported scheme %q", given, scheme));
  }
  if (host.empty() || !part(CURLUPART_QUERY, 0).empty() || !part(CURLUPART_FRAGMENT, 0).empty() ||
      !part(CURLUPART_USER, 0).empty()) {
    return Error(Sprintf("s3 client: endpoint %q: want [scheme://]host[:port][/path]", given));
  }
  if (path == "/") path.clear();
  Endpoint e;
  e.tls = scheme == "https";
  e.host = port.empty() ? host : host + ":" + port;
  e.base_url = scheme + "://" + e.host;
  e.path = path;
  return e;
}

}  // namespace robot::s3
