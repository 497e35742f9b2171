// The object-storage client against moto (real signature checks, read back
// with boto3) and against the scripted fake (faults, hashes, encoded keys, TLS).
#include "s3/s3.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <random>
#include <set>
#include <thread>

#include "peers/pki.h"
#include "peers/s3_peers.h"
#include "robotlib/base/gofmt.h"
#include "s3/sigv4.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace robot::s3 {
namespace {

using nlohmann::json;
using robot::testing::FakeS3;
using robot::testing::MotoS3;
using robot::testing::TempDir;

constexpr const char* kHost = "robot-test-host";

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string HexOf(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) {
    out.push_back("0123456789abcdef"[c >> 4]);
    out.push_back("0123456789abcdef"[c & 15]);
  }
  return out;
}

std::string LowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The multipart ETag: MD5 of the parts' MD5s, then "-<parts>".
std::string MultipartEtag(std::string_view data) {
  std::string md5s;
  size_t parts = 0;
  for (size_t off = 0; off < data.size(); off += kMultipartPartSize, ++parts) {
    md5s += Md5(data.substr(off, kMultipartPartSize));
  }
  return "\"" + HexOf(Md5(md5s)) + "-" + std::to_string(parts) + "\"";
}

// Plays back a list of read outcomes, then end of file; counts reads.
class ScriptedSource final : public Source {
 public:
  struct Step {
    std::string bytes;
    Error err;
  };
  explicit ScriptedSource(std::deque<Step> steps) : steps_(std::move(steps)) {}
  ReadOutcome Read(char* buf, size_t len) override {
    ++reads;
    if (steps_.empty()) return {};
    Step s = std::move(steps_.front());
    steps_.pop_front();
    const size_t n = std::min(len, s.bytes.size());
    std::copy_n(s.bytes.data(), n, buf);
    return {n, s.err};
  }
  int reads = 0;

 private:
  std::deque<Step> steps_;
};

ScriptedSource BytesSource(const std::string& data) {
  std::deque<ScriptedSource::Step> steps;
  for (size_t off = 0; off < data.size(); off += kMultipartPartSize)
    steps.push_back({data.substr(off, kMultipartPartSize), {}});
  return ScriptedSource(std::move(steps));
}

// Options for tests: a fixed host name, short back-off and stall window, and a
// count of "error occur".
struct TestOptions {
  int error_occur = 0;
  int retries = 0;  // back-off sleeps
  robot::testing::FakeEnv env;
  ClientOptions o;
  TestOptions() {
    env.sleep_for = [this](std::chrono::nanoseconds d) {
      ++retries;
      std::this_thread::sleep_for(d);
    };
    env.hostname = [] { return Result<std::string>(std::string(kHost)); };
    o.env = &env;
    o.error_occur = [this] { ++error_occur; };
    o.backoff_base = std::chrono::milliseconds(1);
    o.backoff_max = std::chrono::milliseconds(4);
    o.low_speed_seconds = 1;
  }
};

void ExpectNoSecrets(const Error& err, const std::string& sk) {
  EXPECT_EQ(err.message().find(sk), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("Signature="), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("Authorization"), std::string::npos) << err.message();
}

// ---------------------------------------------------------------- moto

class MotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { moto_ = new MotoS3(); }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }
  static MotoS3* moto_;
};
MotoS3* MotoTest::moto_ = nullptr;

TEST_F(MotoTest, UploadsReadBackByBoto3) {
  struct Case {
    std::string key;
    std::string file_path;
    size_t size;
    std::string orgin_file;
  };
  const std::vector<Case> cases = {
      {"exact-part", "/a/run1.bag", kMultipartPartSize, "run1.bag"},
      {"part-plus-one", "run1.bag", kMultipartPartSize + 1, "run1.bag"},
      {"dir-path", "/a/", 10, ""},
      {"injected", "/d/inj\r\nx-amz-meta-injected: yes.bin", 10, "inj__x-amz-meta-injected: yes.bin"},
      // libcurl would rewrite these paths to other keys without PATH_AS_IS.
      {"a/../b", "f", 1, "f"},
      {"x//y/./z", "f", 1, "f"},
  };
  TestOptions t;
  std::vector<std::string> keys;
  std::vector<std::string> data;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    data.push_back(RandomBytes(c.size, static_cast<unsigned>(i)));
    auto source = BytesSource(data.back());
    auto version = MultipartUploadObject(moto_->Token(c.key), source, c.file_path, t.o);
    ASSERT_TRUE(version.ok()) << c.key << ": " << version.error().message();
    keys.push_back(c.key);
  }
  EXPECT_EQ(t.error_occur, 0);

  const auto stored = moto_->Inspect(keys);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto& s = stored[i];
    ASSERT_EQ(s.error, "") << c.key;
    EXPECT_EQ(s.length, static_cast<int64_t>(c.size)) << c.key;
    EXPECT_EQ(s.sha256, Sha256Hex(data[i])) << c.key;
    EXPECT_EQ(s.etag, MultipartEtag(data[i])) << c.key;
    EXPECT_EQ(s.content_type, "binary/octet-stream") << c.key;
    const std::map<std::string, std::string> want_meta = {{"robothostname", kHost}, {"orgin_file", c.orgin_file}};
    EXPECT_EQ(s.metadata, want_meta) << c.key;

    auto head = HeadMeta(moto_->Token(c.key), t.o);
    ASSERT_TRUE(head.ok()) << c.key << ": " << head.error().message();
    EXPECT_EQ(head->Etag, s.etag) << c.key;
    EXPECT_EQ(head->ContentLength, s.length) << c.key;
  }
  EXPECT_TRUE(stored[0].etag.ends_with("-1\""));
  EXPECT_TRUE(stored[1].etag.ends_with("-2\""));
}

TEST_F(MotoTest, FailuresAreErrors) {
  struct Case {
    const char* name;
    S3Token token;
    std::string source;
    const char* want;
    int error_occur;
  };
  S3Token wrong_sk = moto_->Token("wrong-sk");
  wrong_sk.SK = "not-the-" + wrong_sk.SK;
  S3Token no_bucket = moto_->Token("k");
  no_bucket.Bucket = "no-such-bucket";
  const Case cases[] = {
      {"empty source", moto_->Token("empty"), "", "MalformedXML", 0},
      {"wrong secret", wrong_sk, "abc", "SignatureDoesNotMatch", 1},
      {"missing bucket", no_bucket, "abc", "NoSuchBucket", 1},
  };
  for (const Case& c : cases) {
    TestOptions t;
    auto source = BytesSource(c.source);
    auto version = MultipartUploadObject(c.token, source, "/x/f.bin", t.o);
    ASSERT_FALSE(version.ok()) << c.name;
    EXPECT_NE(version.error().message().find(c.want), std::string::npos) << c.name << ": " << version.error().message();
    EXPECT_EQ(t.error_occur, c.error_occur) << c.name;
    if (c.error_occur > 0) {
      EXPECT_EQ(source.reads, 0) << c.name << ": a part was read after a failed start";
    }
    ExpectNoSecrets(version.error(), c.token.SK);
  }
  EXPECT_EQ(moto_->Inspect("empty").error, "404");

  TestOptions t;
  auto head = HeadMeta(moto_->Token("never-uploaded"), t.o);
  ASSERT_FALSE(head.ok());
  EXPECT_NE(head.error().message().find("status 404"), std::string::npos) << head.error().message();
  auto head_wrong = HeadMeta(wrong_sk, t.o);
  ASSERT_FALSE(head_wrong.ok());
  EXPECT_NE(head_wrong.error().message().find("status 403"), std::string::npos) << head_wrong.error().message();
  ExpectNoSecrets(head_wrong.error(), wrong_sk.SK);
}

TEST_F(MotoTest, DefaultSinkWritesErrorOccurOnceToStdout) {
  S3Token no_bucket = moto_->Token("k");
  no_bucket.Bucket = "no-such-bucket";
  robot::testing::FakeEnv env;
  env.hostname = [] { return Result<std::string>(std::string(kHost)); };
  ClientOptions o;
  o.env = &env;
  TempDir dir;
  const std::string out_path = dir / "stdout";
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
  auto source = BytesSource("abc");
  auto version = MultipartUploadObject(no_bucket, source, "f", o);
  auto head = HeadMeta(no_bucket, o);  // a failed HEAD prints nothing
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_FALSE(version.ok());
  EXPECT_FALSE(head.ok());
  EXPECT_EQ(robot::testing::ReadAll(out_path), "error occur\n");
}

// ---------------------------------------------------------------- fake

int Attempts(const std::vector<json>& log, const std::string& op, int part = 0) {
  return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const json& r) {
    return r["op"] == op && (part == 0 || (r["part"].is_number() && r["part"] == part));
  }));
}

void ExpectAllSigned(const std::vector<json>& log) {
  for (const json& r : log) {
    if (r["op"] == "handshake_failed" || r["status"] == "closed") continue;
    EXPECT_TRUE(r.value("sig_ok", false)) << r.dump();
    EXPECT_TRUE(r.value("hash_ok", false)) << r.dump();
    EXPECT_NE(r["method"], "DELETE") << "an upload was aborted";
  }
}

TEST(FakeTest, FaultScripts) {
  const std::string three_parts = RandomBytes(2 * kMultipartPartSize + 7, 42);
  // libcurl averages the speed over about 5 s, so a stall after many bytes is seen
  // only some 6 s later; after a 1-byte part it is seen within 2 s.
  const std::string tiny_second = RandomBytes(kMultipartPartSize + 1, 43);
  struct Case {
    const char* name;
    const char* script;
    bool ok;
    const char* want_error;
    int error_occur;
    std::function<void(const std::vector<json>&)> check;
    const std::string* data = nullptr;  // default: three parts
  };
  const std::vector<Case> cases = {
      {"part 2: 503 once", R"([{"op":"part","part":2,"do":"status","status":503,"code":"SlowDown"}])", true, "", 0,
       [](const auto& log) { EXPECT_EQ(Attempts(log, "part", 2), 2); }},
      {"part 3: 500 four times", R"([{"op":"part","part":3,"times":4,"do":"status","status":500}])", false,
       "(after 4 attempts)", 0,
       [](const auto& log) {
         EXPECT_EQ(Attempts(log, "part", 3), 4);
         EXPECT_EQ(Attempts(log, "complete"), 0);
       }},
      {"complete: 200 + InternalError once", R"([{"op":"complete","do":"error200","code":"InternalError"}])", true, "",
       0, [](const auto& log) { EXPECT_EQ(Attempts(log, "complete"), 2); }},
      {"complete: 200 + AccessDenied", R"([{"op":"complete","do":"error200","code":"AccessDenied"}])", false,
       "CompleteMultipartUpload: AccessDenied", 0, [](const auto& log) { EXPECT_EQ(Attempts(log, "complete"), 1); }},
      {"complete: 400 MalformedXML without a message",
       R"([{"op":"complete","do":"status","status":400,"code":"MalformedXML","message":""}])", false,
       "CompleteMultipartUpload: MalformedXML (status 400", 0,
       [](const auto& log) { EXPECT_EQ(Attempts(log, "complete"), 1); }},
      {"create: no UploadId", R"([{"op":"create","do":"no_upload_id"}])", false, "without UploadId", 1,
       [](const auto& log) { EXPECT_EQ(Attempts(log, "part"), 0); }},
      {"part: no ETag", R"([{"op":"part","part":1,"do":"no_etag"}])", false, "UploadPart: answer without ETag", 0,
       [](const auto& log) { EXPECT_EQ(Attempts(log, "complete"), 0); }},
      {"create: 404 NoSuchBucket", R"([{"op":"create","do":"status","status":404,"code":"NoSuchBucket"}])", false,
       "NoSuchBucket", 1, [](const auto& log) { EXPECT_EQ(Attempts(log, "create"), 1); }},
      {"part 2 stalls once", R"([{"op":"part","part":2,"do":"stall","seconds":60}])", true, "", 0,
       [](const auto& log) { EXPECT_EQ(Attempts(log, "part", 2), 2); }, &tiny_second},
      {"part 2 stalls four times", R"([{"op":"part","part":2,"times":4,"do":"stall","seconds":60}])", false,
       "Operation too slow", 0,
       [](const auto& log) {
         EXPECT_EQ(Attempts(log, "part", 2), 4);
         EXPECT_EQ(Attempts(log, "complete"), 0);
       },
       &tiny_second},
      {"connection closed mid-part", R"([{"op":"part","part":1,"do":"close"}])", true, "", 0,
       [](const auto& log) { EXPECT_EQ(Attempts(log, "part", 1), 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeS3 fake(FakeS3::Options{.script = c.script});
    TestOptions t;
    const std::string& data = c.data != nullptr ? *c.data : three_parts;
    auto source = BytesSource(data);
    auto version = MultipartUploadObject(fake.Token("k"), source, "/data/f.bin", t.o);
    EXPECT_EQ(version.ok(), c.ok) << version.error().message();
    if (!c.ok) {
      EXPECT_NE(version.error().message().find(c.want_error), std::string::npos) << version.error().message();
      ExpectNoSecrets(version.error(), FakeS3::kSecretKey);
    }
    EXPECT_EQ(t.error_occur, c.error_occur);
    const auto log = fake.Requests();
    ExpectAllSigned(log);
    c.check(log);
    if (c.ok) {
      auto head = HeadMeta(fake.Token("k"), t.o);
      ASSERT_TRUE(head.ok()) << head.error().message();
      EXPECT_EQ(head->ContentLength, static_cast<int64_t>(data.size()));
      EXPECT_EQ(head->Etag, MultipartEtag(data));
      EXPECT_EQ(version.value(), "v-" + head->Etag.substr(1, head->Etag.size() - 2));
    }
  }
}

TEST(FakeTest, HeadAnswersWithoutEtagOrLengthAreErrors) {
  for (const char* fault : {"no_etag", "no_length"}) {
    SCOPED_TRACE(fault);
    FakeS3 fake(FakeS3::Options{.script = Sprintf(R"([{"op":"head","do":"%s"}])", fault)});
    TestOptions t;
    auto source = BytesSource("abc");
    ASSERT_TRUE(MultipartUploadObject(fake.Token("k"), source, "f", t.o).ok());
    auto head = HeadMeta(fake.Token("k"), t.o);
    ASSERT_FALSE(head.ok());
    EXPECT_NE(head.error().message().find(std::string(fault) == "no_etag" ? "ETag" : "Content-Length"),
              std::string::npos)
        << head.error().message();
    ExpectNoSecrets(head.error(), FakeS3::kSecretKey);
    EXPECT_EQ(Attempts(fake.Requests(), "head"), 1);
  }
}

TEST(FakeTest, KeysAndNamesThatNeedEncoding) {
  FakeS3 fake;
  TestOptions t;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dir/a b+c&d=\xc3\xa9~.bin", "/data/r\xc3\xa9sum\xc3\xa9  final.bag"},
      {"plain", "/data/a  b.bin"},
      {"trailing/", "/data/x\x01y"},
  };
  for (const auto& [key, path] : cases) {
    SCOPED_TRACE(key);
    auto source = BytesSource("payload of " + key);
    auto version = MultipartUploadObject(fake.Token(key), source, path, t.o);
    ASSERT_TRUE(version.ok()) << version.error().message();
    auto head = HeadMeta(fake.Token(key), t.o);
    ASSERT_TRUE(head.ok()) << head.error().message();
    EXPECT_EQ(head->ContentLength, static_cast<int64_t>(("payload of " + key).size()));
  }
  const auto log = fake.Requests();
  ExpectAllSigned(log);
  std::vector<std::string> names;
  for (const json& r : log) {
    if (r["op"] == "create") names.push_back(r["meta"]["x-amz-meta-orgin_file"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"r\xc3\xa9sum\xc3\xa9  final.bag", "a  b.bin", "x_y"}));
  EXPECT_EQ(log[0]["key"], "/fake-bucket/dir/a b+c&d=\xc3\xa9~.bin");
}

// A body waits for no "100 Continue": over a WAN that wait is a round trip per
// part. Parts read ahead of their turn must still go out whole, in order.
TEST(FakeTest, BodiesGoOutWithoutExpectAndInOrder) {
  FakeS3 fake;
  TestOptions t;
  const std::string data = RandomBytes(3 * kMultipartPartSize + 11, 44);
  auto source = BytesSource(data);
  auto version = MultipartUploadObject(fake.Token("k"), source, "f", t.o);
  ASSERT_TRUE(version.ok()) << version.error().message();
  const auto log = fake.Requests();
  ExpectAllSigned(log);
  std::vector<int> parts;
  for (const json& r : log) {
    SCOPED_TRACE(r.dump());
    if (r["op"] == "part") parts.push_back(r["part"]);
    for (const json& name : r["header_names"]) EXPECT_NE(LowerAscii(name.get<std::string>()), "expect");
  }
  EXPECT_EQ(parts, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(source.reads, 5);  // four parts and the end of file
  auto head = HeadMeta(fake.Token("k"), t.o);
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->Etag, MultipartEtag(data));
}

TEST(FakeTest, ReaderOutcomes) {
  const Error read_err("read /data/f.bin: input/output error");
  struct Case {
    const char* name;
    std::deque<ScriptedSource::Step> steps;
    bool ok;
    std::vector<int> part_lengths;
  };
  const std::vector<Case> cases = {
      {"0 bytes with an error", {{"abc", {}}, {"", read_err}}, false, {3}},
      {"bytes with an error", {{"abc", {}}, {"defg", read_err}}, false, {3}},
      {"short reads, then end of file", {{std::string(100, 'a'), {}}, {"bcdefgh", {}}}, true, {100, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeS3 fake;
    TestOptions t;
    ScriptedSource source(c.steps);
    auto version = MultipartUploadObject(fake.Token("k"), source, "f", t.o);
    EXPECT_EQ(version.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(version.error().Is(read_err)) << version.error().message();
    }
    const auto log = fake.Requests();
    std::vector<int> lengths;
    for (const json& r : log) {
      if (r["op"] == "part") lengths.push_back(r["body_len"]);
    }
    EXPECT_EQ(lengths, c.part_lengths);
    EXPECT_EQ(Attempts(log, "complete"), c.ok ? 1 : 0);
    EXPECT_EQ(t.error_occur, 0);
  }
}

TEST(FakeTest, FdSourceReadsTheFileAndLeavesItOpen) {
  FakeS3 fake;
  TempDir dir;
  const std::string data = RandomBytes(kMultipartPartSize + 100, 7);
  const std::string path = dir.Write("f.bin", data);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  TestOptions t;
  auto version = MultipartUploadObject(fake.Token("k"), fd, path, t.o);
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the caller's fd was closed";
  std::set<int> ports;
  for (const json& r : fake.Requests()) ports.insert(r["peer_port"].get<int>());
  EXPECT_EQ(ports.size(), 1u) << "the parts of one upload share one connection";
  ::close(fd);
  auto head = HeadMeta(fake.Token("k"), t.o);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Etag, MultipartEtag(data));

  // A directory opens but cannot be read: the read error is the upload's.
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY);
  auto bad = MultipartUploadObject(fake.Token("d"), dir_fd, dir.path(), t.o);
  ::close(dir_fd);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "read " + dir.path() + ": is a directory");
}

// ---------------------------------------------------------------- TLS (the test PKI) and endpoints

TEST(TlsTest, HttpsIsVerifiedAgainstTheTrustStore) {
  const auto& pki = robot::testing::TestPki::Get();
  const std::string& ca = pki.ca_pem;
  struct Case {
    const char* name;
    const robot::testing::TestCert& cert;
    std::string trust_store;
    const char* want_error;  // "" = success
    int error_occur;
    bool refused;  // the server saw a failed handshake
    std::string script = "[]";
    size_t size = 8;
  };
  const std::vector<Case> cases = {
      {"trusted", pki.server, ca, "", 0, false},
      // A write to a dropped TLS connection must be a retried error, not SIGPIPE.
      {"trusted, connection dropped mid-part", pki.server, ca, "", 0, false, R"([{"op":"part","part":1,"do":"close"}])",
       kMultipartPartSize + 1},
      {"CA not in the trust store", pki.server, pki.untrusted_ca_pem, "certificate", 1, true},
      // libcurl checks the name after the handshake: the server sees a connection close.
      {"certificate for another name", pki.other_name, ca, "127.0.0.1", 1, false},
      {"empty trust store", pki.server, pki.empty_bundle, "credentials: failed to append certificates", 0, false},
      {"garbage trust store", pki.server, pki.garbage_bundle, "credentials: failed to append certificates", 0, false},
      {"missing trust store", pki.server, pki.missing_bundle, "no such file or directory", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeS3 fake(FakeS3::Options{.script = c.script, .cert_file = c.cert.cert, .key_file = c.cert.key});
    ASSERT_TRUE(fake.endpoint().starts_with("https://"));
    TestOptions t;
    t.env.trust_store = c.trust_store;
    const std::string data = RandomBytes(c.size, 5);
    auto source = BytesSource(data);
    auto version = MultipartUploadObject(fake.Token("k"), source, "f", t.o);
    EXPECT_EQ(t.error_occur, c.error_occur);
    if (*c.want_error == '\0') {
      ASSERT_TRUE(version.ok()) << version.error().message();
      auto head = HeadMeta(fake.Token("k"), t.o);
      ASSERT_TRUE(head.ok()) << head.error().message();
      EXPECT_EQ(head->ContentLength, static_cast<int64_t>(c.size));
      EXPECT_EQ(head->Etag, MultipartEtag(data));
      ExpectAllSigned(fake.Requests());
      continue;
    }
    ASSERT_FALSE(version.ok());
    EXPECT_NE(version.error().message().find(c.want_error), std::string::npos) << version.error().message();
    EXPECT_EQ(t.retries, 0) << "verification failures are not retried";
    if (c.refused) {
      EXPECT_TRUE(fake.WaitForRequests(1));
    }
    for (const json& r : fake.Requests()) EXPECT_EQ(r["op"], "handshake_failed");
    ExpectNoSecrets(version.error(), FakeS3::kSecretKey);
  }
}

TEST(EndpointTest, EmptyEndpointFailsBeforeAnyRequest) {
  TestOptions t;
  S3Token token{"ak", "sk", "", "b", "k"};
  auto source = BytesSource("x");
  auto version = MultipartUploadObject(token, source, "f", t.o);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().message(), "s3 client: empty endpoint");
  EXPECT_EQ(t.error_occur, 0);
  EXPECT_EQ(source.reads, 0);
  EXPECT_FALSE(HeadMeta(token, t.o).ok());
}

TEST(EndpointTest, HostNameFailureIsAFailedStart) {
  FakeS3 fake;
  TestOptions t;
  t.env.hostname = [] { return Result<std::string>(Error("hostname: no host")); };
  auto source = BytesSource("x");
  auto version = MultipartUploadObject(fake.Token("k"), source, "f", t.o);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().message(), "hostname: no host");
  EXPECT_EQ(t.error_occur, 1);
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace robot::s3
