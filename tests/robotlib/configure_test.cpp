/*
 * Tests the TLS setup path. LoadTrustStore reads a PEM bundle and hands on only the certificate
 * blocks that parse, Env picks the bundle path from SSL_CERT_FILE, TlsCredentialsCache reuses
 * credentials per path until the file behind it changes, and StatusError turns a gRPC status into
 * an Error with Go-style text, the numeric code and the raw details bytes. Fixed bundles come from
 * the test PKI; bundles built per case are written to a temporary directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "peers/pki.h"
#include "robotlib/base/env.h"
#include "robotlib/configure/credentials_cache.h"
#include "robotlib/configure/grpc_status.h"
#include "robotlib/configure/trust_store.h"
#include "support/temp_dir.h"

namespace robot::configure {
namespace {

using testing::TestPki;

TEST(TrustStore, RefusedBundles) {
  const auto& pki = TestPki::Get();
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {pki.missing_bundle, "open " + pki.missing_bundle + ": no such file or directory"},
      {pki.empty_bundle, "credentials: failed to append certificates"},
      {pki.garbage_bundle, "credentials: failed to append certificates"},
      {pki.key_only_bundle, "credentials: failed to append certificates"},
      {pki.dir, "read " + pki.dir + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto got = LoadTrustStore(c.path);
    EXPECT_EQ(got.error().message(), c.error) << c.path;
    // A refused bundle still yields an empty string as its value, alongside the exact error text.
    EXPECT_EQ(got.value(), "");
  }
}

// Only certificates that parse are handed on, whatever stands between them.
TEST(TrustStore, KeepsTheCertificatesThatParse) {
  const auto& pki = TestPki::Get();
  testing::TempDir dir;
  // A block whose body is not base64 and a block with no END line are skipped, not treated as
  // fatal.
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n";
  const std::string no_end = "-----BEGIN CERTIFICATE-----\nAAAA\n";
  struct Case {
    std::string name;
    std::string path;
    size_t certificates;
  };
  const Case cases[] = {
      {"one CA", pki.ca_pem, 1},
      {"broken block first", pki.broken_then_ca_bundle, 1},
      {"bad base64 first", dir.Write("b64.crt", bad_base64 + pki.ca_text), 1},
      {"key between CAs",
       dir.Write("key.crt", pki.ca_text + pki.server.key_text + testing::ReadAll(pki.untrusted_ca_pem)), 2},
      {"text around", dir.Write("text.crt", "# bundle\n" + pki.ca_text + "trailing words\n"), 1},
      {"unterminated block last", dir.Write("tail.crt", pki.ca_text + no_end), 1},
  };
  for (const auto& c : cases) {
    auto got = LoadTrustStore(c.path);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    size_t n = 0;
    // Counts BEGIN markers; moving at one past each hit keeps the same marker from being counted
    // twice.
    for (size_t at = 0; (at = got->find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, c.certificates) << c.name;
    // No private key text may be copied out of a mixed bundle.
    EXPECT_EQ(got->find("PRIVATE KEY"), std::string::npos) << c.name;
  }
  // A broken block before the CA leaves output identical to the CA file alone, so skipping leaves
  // no trace.
  EXPECT_EQ(*LoadTrustStore(pki.broken_then_ca_bundle), *LoadTrustStore(pki.ca_pem));
}

TEST(TrustStore, PathFromTheEnvironment) {
  const char* saved = std::getenv("SSL_CERT_FILE");
  // The value is copied before the loop changes the variable, so it can be restored for the rest
  // of the process.
  const std::string keep = saved != nullptr ? saved : "";
  struct Case {
    const char* value;  // nullptr: unset
    std::string path;
  };
  // Both an unset variable and an empty one give the system bundle path.
  for (const Case& c :
       {Case{"/tmp/test-bundle.pem", "/tmp/test-bundle.pem"}, Case{nullptr, "/etc/ssl/certs/ca-certificates.crt"},
        Case{"", "/etc/ssl/certs/ca-certificates.crt"}}) {
    if (c.value == nullptr) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", c.value, 1);
    }
    EXPECT_EQ(Env::Default().TrustStorePath(), c.path);
  }
  if (saved != nullptr) {
    ::setenv("SSL_CERT_FILE", keep.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

// Credentials are kept while the trust store is the same file, made anew when
// it changes, and never served for a file that is gone or broken now.
TEST(TlsCredentialsCache, KeptWhileTheFileIsTheSame) {
  const auto& pki = TestPki::Get();
  testing::TempDir dir;
  const std::string path = dir.Write("bundle.crt", pki.ca_text);
  const std::string two_cas = pki.ca_text + testing::ReadAll(pki.untrusted_ca_pem);
  // Writes the new content under another name and renames it over the bundle, so the path moves to
  // a new file at once.
  auto replace = [&](const std::string& content) {
    const std::string staged = dir.Write("staged.crt", content);
    ASSERT_EQ(std::rename(staged.c_str(), path.c_str()), 0);
  };
  // kKept expects the very object handed out last time, kMade a different one, kRefused an error
  // with the given text.
  enum Want { kKept, kMade, kRefused };
  struct Case {
    const char* name;
    std::function<void()> change;
    Want want;
    std::string error;
  };
  // Cases run in order and each builds on the state the previous one left: "touched, then
  // unchanged" is kKept only because "touched" made fresh credentials first.
  const Case cases[] = {
      {"unchanged", [] {}, kKept, ""},
      {"touched",
       [&] {
         // Setting both times to a fixed past instant changes the file's times but not its
         // content, and that alone must cause new credentials.
         const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       kMade, ""},
      {"touched, then unchanged", [] {}, kKept, ""},
      {"replaced by the same text", [&] { replace(pki.ca_text); }, kMade, ""},
      {"written in place, grown", [&] { dir.Write("bundle.crt", two_cas); }, kMade, ""},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, kRefused,
       "open " + path + ": no such file or directory"},
      {"back", [&] { dir.Write("bundle.crt", pki.ca_text); }, kMade, ""},
      {"replaced by garbage", [&] { replace(testing::ReadAll(pki.garbage_bundle)); }, kRefused,
       "credentials: failed to append certificates"},
      {"garbage, unchanged", [] {}, kRefused, "credentials: failed to append certificates"},
      {"mended", [&] { replace(pki.ca_text); }, kMade, ""},
      {"mended, then unchanged", [] {}, kKept, ""},
  };
  TlsCredentialsCache cache;
  auto first = cache.Get(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Refused cases leave last alone, so "back" is compared with the credentials from "written in
  // place, grown".
  std::shared_ptr<grpc::ChannelCredentials> last = first.value();  // the last ones handed out
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto got = cache.Get(path);
    if (c.want == kRefused) {
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_NE(got.value(), nullptr);
    if (c.want == kKept) {
      // Pointer equality: kept means the same shared object, not equal settings.
      EXPECT_EQ(got.value(), last);
    } else {
      EXPECT_NE(got.value(), last);
    }
    last = got.value();
  }

  // Each path keeps its own.
  auto other = cache.Get(pki.ca_pem);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.value(), last);
  EXPECT_EQ(cache.Get(path).value(), last);
  EXPECT_EQ(cache.Get(pki.ca_pem).value(), other.value());
}

TEST(StatusError, GoText) {
  struct Case {
    grpc::StatusCode code;
    const char* text;
  };
  // Each known code maps to its Go name; a value past the known codes prints as Code(17).
  const Case cases[] = {
      {grpc::StatusCode::CANCELLED, "rpc error: code = Canceled desc = m"},
      {grpc::StatusCode::UNKNOWN, "rpc error: code = Unknown desc = m"},
      {grpc::StatusCode::INVALID_ARGUMENT, "rpc error: code = InvalidArgument desc = m"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "rpc error: code = DeadlineExceeded desc = m"},
      {grpc::StatusCode::NOT_FOUND, "rpc error: code = NotFound desc = m"},
      {grpc::StatusCode::ALREADY_EXISTS, "rpc error: code = AlreadyExists desc = m"},
      {grpc::StatusCode::PERMISSION_DENIED, "rpc error: code = PermissionDenied desc = m"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "rpc error: code = ResourceExhausted desc = m"},
      {grpc::StatusCode::FAILED_PRECONDITION, "rpc error: code = FailedPrecondition desc = m"},
      {grpc::StatusCode::ABORTED, "rpc error: code = Aborted desc = m"},
      {grpc::StatusCode::OUT_OF_RANGE, "rpc error: code = OutOfRange desc = m"},
      {grpc::StatusCode::UNIMPLEMENTED, "rpc error: code = Unimplemented desc = m"},
      {grpc::StatusCode::INTERNAL, "rpc error: code = Internal desc = m"},
      {grpc::StatusCode::UNAVAILABLE, "rpc error: code = Unavailable desc = m"},
      {grpc::StatusCode::DATA_LOSS, "rpc error: code = DataLoss desc = m"},
      {grpc::StatusCode::UNAUTHENTICATED, "rpc error: code = Unauthenticated desc = m"},
      {static_cast<grpc::StatusCode>(17), "rpc error: code = Code(17) desc = m"},
  };
  for (const auto& c : cases) {
    const Error err = StatusError(grpc::Status(c.code, "m"));
    EXPECT_EQ(err.message(), c.text);
    // The numeric code is kept on the Error as well as in its text.
    EXPECT_EQ(err.code(), static_cast<int>(c.code));
    // StatusMessage gives back the bare description; for an Error not made from a status it
    // returns the whole message.
    EXPECT_EQ(StatusMessage(err), "m");
  }
  // An OK status gives a nil Error, which tests false.
  EXPECT_FALSE(StatusError(grpc::Status::OK));
  // An empty description still leaves "desc = " with nothing after it.
  EXPECT_EQ(StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "")).message(),
            "rpc error: code = Unavailable desc = ");
  EXPECT_EQ(StatusMessage(Error("plain")), "plain");
}

TEST(StatusError, KeepsTheDetailsBytes) {
  const std::string details("\x08\x05\x12\x01x", 5);  // opaque here
  const Error err = StatusError(grpc::Status(grpc::StatusCode::NOT_FOUND, "x", details));
  // The details bytes are kept exactly as given; a plain or default Error has none.
  EXPECT_EQ(err.details(), details);
  EXPECT_EQ(Error("plain").details(), "");
  EXPECT_EQ(Error().details(), "");
}

}  // namespace
}  // namespace robot::configure
