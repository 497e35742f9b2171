#include "s3/sigv4.h"

#include <gtest/gtest.h>

#include "s3/endpoint.h"

namespace robot::s3 {
namespace {

// The published S3 examples (same keys, host and date for all four).
constexpr Credentials kExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
constexpr const char* kExampleHost = "examplebucket.s3.amazonaws.com";
constexpr const char* kExampleDate = "20130524T000000Z";

TEST(SignTest, PublishedExamples) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* query;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string payload_hash;
    const char* want;
  };
  const std::string put_hash = Sha256Hex("Welcome to Amazon S3.");
  const std::vector<Case> cases = {
      {"get object with range",
       "GET",
       "/test.txt",
       "",
       {{"Range", "bytes=0-9"}},
       kEmptyPayloadSha256,
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"put object",
       "PUT",
       "/test%24file.text",
       "",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       put_hash,
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"parameter without value",
       "GET",
       "/",
       "lifecycle=",
       {},
       kEmptyPayloadSha256,
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"sorted query",
       "GET",
       "/",
       "max-keys=2&prefix=J",
       {},
       kEmptyPayloadSha256,
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    SigningRequest r;
    r.method = c.method;
    r.path = c.path;
    r.query = c.query;
    // Names in mixed case and out of order: the signer sorts and lower-cases.
    r.headers = {{"x-amz-date", kExampleDate}, {"Host", kExampleHost}, {"X-Amz-Content-Sha256", c.payload_hash}};
    r.headers.insert(r.headers.end(), c.extra.begin(), c.extra.end());
    r.payload_hash = c.payload_hash;
    r.amz_date = kExampleDate;
    const Signature s = Sign(r, kExampleKeys);
    EXPECT_EQ(s.signature, c.want) << c.name << "\n" << s.canonical_request;
    EXPECT_EQ(s.authorization, std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                                           "aws4_request, SignedHeaders=") +
                                   s.signed_headers + ", Signature=" + c.want)
        << c.name;
  }
}

TEST(SignTest, CanonicalForm) {
  SigningRequest r;
  r.method = "POST";
  r.path = "/b/k";
  r.query = "uploads=";
  r.headers = {{"Host", "127.0.0.1:9000"},
               {"x-amz-meta-orgin_file", "  a  b.bin  "},
               {"x-amz-meta-robothostname", ""},
               {"x-amz-date", kExampleDate}};
  r.payload_hash = kEmptyPayloadSha256;
  r.amz_date = kExampleDate;
  const Signature s = Sign(r, kExampleKeys);
  EXPECT_EQ(s.canonical_request,
            "POST\n/b/k\nuploads=\n"
            "host:127.0.0.1:9000\n"
            "x-amz-date:20130524T000000Z\n"
            "x-amz-meta-orgin_file:a b.bin\n"
            "x-amz-meta-robothostname:\n"
            "\nhost;x-amz-date;x-amz-meta-orgin_file;x-amz-meta-robothostname\n" +
                std::string(kEmptyPayloadSha256));
}

TEST(UriEncodeTest, KeysAndQueryValues) {
  EXPECT_EQ(UriEncode("a b+c&d=\xc3\xa9/../x", true), "a%20b%2Bc%26d%3D%C3%A9/../x");
  EXPECT_EQ(UriEncode("Az09-_.~", false), "Az09-_.~");
  // An upload id is a query value: "/" is encoded there.
  EXPECT_EQ(UriEncode("2~Zx+y/z==", false), "2~Zx%2By%2Fz%3D%3D");
}

TEST(AmzDateTest, Utc) { EXPECT_EQ(AmzDate(1369353600), "20130524T000000Z"); }

TEST(ParseEndpointTest, SchemesPortsAndPaths) {
  struct Case {
    const char* in;
    bool tls;
    const char* host;
    const char* base_url;
    const char* path;
  };
  const Case cases[] = {
      {"127.0.0.1:9000", false, "127.0.0.1:9000", "http://127.0.0.1:9000", ""},
      {"store.example/", false, "store.example", "http://store.example", ""},
      {"http://store.example:80", false, "store.example", "http://store.example", ""},
      {"https://store.example:443/", true, "store.example", "https://store.example", ""},
      {"https://store.example:8443", true, "store.example:8443", "https://store.example:8443", ""},
      {"HTTPS://store.example", true, "store.example", "https://store.example", ""},
      {"http://[::1]:9000", false, "[::1]:9000", "http://[::1]:9000", ""},
      {"http://h:9000/s3//", false, "h:9000", "http://h:9000", "/s3"},
  };
  for (const Case& c : cases) {
    auto e = ParseEndpoint(c.in);
    ASSERT_TRUE(e.ok()) << c.in << ": " << e.error().message();
    EXPECT_EQ(e->tls, c.tls) << c.in;
    EXPECT_EQ(e->host, c.host) << c.in;
    EXPECT_EQ(e->base_url, c.base_url) << c.in;
    EXPECT_EQ(e->path, c.path) << c.in;
  }
  for (const char* bad : {"", "ftp://h", "http://", "http://u:p@h", "http://h/?x=1"}) {
    EXPECT_FALSE(ParseEndpoint(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace robot::s3
