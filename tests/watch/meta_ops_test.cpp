// The metadata-service operations against the TLS fake.
#include "watch/meta_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "client/meta_client.h"
#include "peers/cloud_fakes.h"
#include "peers/fake_hardware.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/uuid_message.h"

namespace robot::watch {
namespace {

using robot::testing::CallRecorder;
using robot::testing::FakeMetaService;
using robot::testing::LogCapture;
using robot::testing::PeerServer;
using robot::testing::PeerServerOptions;
using robot::testing::TempDir;
using robot::testing::TestPki;
using ::testing::ElementsAre;

const Uuid kRobot =
    Uuid({0x00, 0x11, 0x22, 0x33, 0x44, 0x45, 0x56, 0x67, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
const Uuid kMeta = Uuid({0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});

class MetaOpsTest : public ::testing::Test {
 protected:
  MetaOpsTest() {
    options.meta_url = server.target();
    options.s3_server_key = "store-1";
    // The identity hook returns kRobot on every call; tests that need a failing identity replace
    // it on a copy of the options.
    options.identity = [] { return Result<Uuid>(kRobot); };
    // The lambda reads `host` at call time, so a test that reassigns `host` after construction
    // still changes what the operations see.
    env.hostname = [this] { return Result<std::string>(host); };
    env.trust_store = TestPki::Get().ca_pem;
    options.env = &env;
    // A 1234-byte file under a subdirectory; its path serves both as the item's Path and as the
    // data argument, and its size is the expected contentlength.
    data = dir.Write("sub/data.bin", std::string(1234, 'x'));
  }

  client::MetaClient Open() {
    client::MetaClient mc;
    // The client gets its own environment trusting the test CA; a falsy Error means the connection
    // was set up, and no call is recorded by this step.
    EXPECT_FALSE(mc.GetMetaClient(server.target(), ca_env));
    return mc;
  }

  // The collect time is fixed text in the only accepted layout, so tests that probe time parsing
  // overwrite it.
  utils::MetaFileInfo Info(std::string type, std::string map_id = "m1") {
    return {std::move(type), "desc", "2024-07-04 10:05:19", data, std::move(map_id), {}};
  }

  // Members are built in declaration order, so the recorder exists before the fake that writes to
  // it, and the fake before the server that serves it; destruction runs in reverse, so the server
  // stops first.
  CallRecorder calls;
  FakeMetaService meta{&calls};
  PeerServer server{PeerServerOptions().Serve(&meta)};
  TempDir dir;
  std::string data;
  std::string host = "robot-7";
  robot::testing::FakeEnv env;
  robot::testing::FakeEnv ca_env{TestPki::Get().ca_pem};
  MetaOpsOptions options;
};

TEST_F(MetaOpsTest, RegistrationCarriesTheItem) {
  meta_backend::PrepareUploadResponse answer;
  answer.mutable_s3token()->set_ak("AK");
  answer.mutable_s3token()->set_sk("SK");
  answer.mutable_s3token()->set_endpoint("127.0.0.1:9");
  answer.mutable_s3token()->set_bucket("b");
  answer.set_objkey("robots/x");
  meta.SetDefault(robot::testing::kPrepareUpload,
                  {grpc::Status::OK, std::make_shared<meta_backend::PrepareUploadResponse>(answer)});
  // Type names map to the enum case-sensitively: the lowercase "picture" and the empty type both
  // fall to OTHER rather than failing, and an empty map id is still sent as an empty string.
  const struct {
    const char* type;
    const char* map_id;
    meta_backend::Metadata::ObjType want;
  } cases[] = {
      {"ROSBAG", "m1", meta_backend::Metadata::ROSBAG}, {"PICTURE", "m2", meta_backend::Metadata::PICTURE},
      {"MODEL", "", meta_backend::Metadata::MODEL},     {"picture", "m3", meta_backend::Metadata::OTHER},
      {"", "m4", meta_backend::Metadata::OTHER},
  };
  // One MetaOps and one connection serve every case, so the cases also show that registration
  // keeps no state between calls.
  MetaOps ops(options);
  auto mc = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Clearing the recorder makes at(0) below refer to this case's request alone.
    calls.Clear();
    auto token = ops.PrepareUpload(mc.ServiceClient(), kMeta, Info(c.type, c.map_id), "/meta/sub/pic.meta", data);
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(token.value().AK, "AK");
    EXPECT_EQ(token.value().SK, "SK");
    EXPECT_EQ(token.value().Endpoint, "127.0.0.1:9");
    EXPECT_EQ(token.value().Bucket, "b");
    EXPECT_EQ(token.value().ObjKey, "robots/x");
    const auto req = calls.Calls(robot::testing::kPrepareUpload).at(0).Request<meta_backend::PrepareUploadRequest>();
    const auto& m = req.meta();
    EXPECT_EQ(m.type(), c.want);
    EXPECT_EQ(m.description(), "desc");
    EXPECT_EQ(m.robotid().uuid(), kRobot.Bytes());
    EXPECT_EQ(m.metaid().uuid(), kMeta.Bytes());
    // The object key sent is built from the meta id, not from the answer's objkey "robots/x".
    EXPECT_EQ(m.s3objkey(), "deadbeef-0001-0203-0405-060708090a0b.tar.gz");
    // Only the last path component of the meta file is sent; the "/meta/sub/" prefix is dropped.
    EXPECT_EQ(m.metapath(), "pic.meta");
    // The collect time is read as UTC: the expected seconds are that day's midnight plus 10*3600 +
    // 5*60 + 19 = 36319.
    EXPECT_EQ(m.collecttime().seconds(), 1720087519);
    EXPECT_EQ(m.collecttime().nanos(), 0);
    EXPECT_EQ(m.contentlength(), 1234);
    // Keys always appear in this order: hostname, then store key, then map id, which is the raw
    // field value placed between quotes.
    EXPECT_EQ(m.expandfields(),
              std::string(R"({"hostname":"robot-7","s3_server_key":"store-1","map_id":")") + c.map_id + "\"}");
    // The store key goes out twice, once here and once inside expandfields.
    EXPECT_EQ(req.s3serverkey(), "store-1");
    // Never sent in a registration.
    EXPECT_TRUE(m.etag().empty());
    EXPECT_EQ(m.state(), meta_backend::INIT);
    EXPECT_TRUE(m.s3endpoint().empty() && m.s3bucket().empty());
  }
}

TEST_F(MetaOpsTest, ExpandFieldsAreEscapedAndEpochIsZero) {
  host = "robot<1>&";
  MetaOps ops(options);
  auto mc = Open();
  auto info = Info("ROSBAG", "m\"\\");
  info.CollectTime = "1970-01-01 00:00:00";
  ASSERT_TRUE(ops.PrepareUpload(mc.ServiceClient(), kMeta, info, "a.meta", data).ok());
  const auto m = calls.Calls(robot::testing::kPrepareUpload).at(0).Request<meta_backend::PrepareUploadRequest>().meta();
  EXPECT_EQ(m.expandfields(), R"({"hostname":"robot\u003c1\u003e\u0026","s3_server_key":"store-1","map_id":"m\"\\"})");
  // The epoch instant maps to zero seconds rather than being treated as missing.
  EXPECT_EQ(m.collecttime().seconds(), 0);
  EXPECT_EQ(m.collecttime().nanos(), 0);
  EXPECT_EQ(m.metapath(), "a.meta");
}

TEST_F(MetaOpsTest, NothingIsSentWhenAStepBeforeTheCallFails) {
  const std::string file = dir.Write("plain", "");
  robot::testing::FakeEnv no_host;
  no_host.hostname = [] { return Result<std::string>(Error("hostname: boom")); };
  struct Case {
    const char* name;
    std::function<void(utils::MetaFileInfo&, MetaOpsOptions&)> change;
    std::string error;
  };
  // Each case breaks one input that must be checked before any RPC: the strict two-digit time
  // layout, real calendar days (2023 has no 29 February), no trailing text, a data path that stat
  // accepts, the identity hook and the host name hook.
  const Case cases[] = {
      {"one-digit month", [](auto& i, auto&) { i.CollectTime = "2024-7-04 10:05:19"; }, "parsing time"},
      {"no 29 February", [](auto& i, auto&) { i.CollectTime = "2023-02-29 00:00:00"; }, "day out of range"},
      {"no 30 February", [](auto& i, auto&) { i.CollectTime = "2024-02-30 10:00:00"; }, "day out of range"},
      {"trailing blank", [](auto& i, auto&) { i.CollectTime = "2024-07-04 10:05:19 "; }, "extra text"},
      {"missing data", [&](auto& i, auto&) { i.Path = dir / "gone"; }, "stat " + (dir / "gone") + ": no such file"},
      {"data below a file", [&](auto& i, auto&) { i.Path = file + "/x"; }, "not a directory"},
      {"identity",
       [](auto&, auto& o) { o.identity = [] { return Result<Uuid>(Error("hardware library unavailable: x")); }; },
       "hardware library unavailable"},
      {"host name", [&](auto&, auto& o) { o.env = &no_host; }, "hostname: boom"},
  };
  auto mc = Open();
  for (const auto& c : cases) {
    auto info = Info("ROSBAG");
    // Each case edits its own copy of the options, so a replaced hook or env does not leak into
    // later cases.
    MetaOpsOptions o = options;
    c.change(info, o);
    // The data argument is info.Path, so the "missing data" and "data below a file" cases change
    // what gets stat-ed.
    auto got = MetaOps(o).PrepareUpload(mc.ServiceClient(), kMeta, info, "a.meta", info.Path);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.error)) << c.name;
  }
  // Zero recorded calls across all cases shows that every failure stopped the operation before it
  // reached the fake.
  EXPECT_EQ(calls.Count(), 0u);
}

TEST_F(MetaOpsTest, TextThatIsNotUtf8IsRefusedBeforeTheCall) {
  struct Case {
    const char* name;
    std::string meta_file;
    std::function<void(utils::MetaFileInfo&, MetaOpsOptions&)> change;
    std::string error;
  };
  // The message quotes the offending field with its raw bytes; a lone Latin-1 byte, a cut
  // three-byte sequence and an overlong two-byte form are all rejected.
  const Case cases[] = {
      {"meta file name", "caf\xe9.meta", [](auto&, auto&) {},
       R"(PrepareUpload: meta.metaPath is not valid UTF-8: "caf\xe9.meta")"},
      {"cut sequence", "x\xe2\x82.meta", [](auto&, auto&) {},
       R"(PrepareUpload: meta.metaPath is not valid UTF-8: "x\xe2\x82.meta")"},
      {"description", "a.meta", [](auto& i, auto&) { i.Description = "d\xff"; },
       R"(PrepareUpload: meta.description is not valid UTF-8: "d\xff")"},
      {"store key", "a.meta", [](auto&, auto& o) { o.s3_server_key = "k\xc0\xaf"; },
       R"(PrepareUpload: s3ServerKey is not valid UTF-8: "k\xc0\xaf")"},
  };
  auto mc = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = Info("ROSBAG");
    MetaOpsOptions o = options;
    c.change(info, o);
    auto got = MetaOps(o).PrepareUpload(mc.ServiceClient(), kMeta, info, c.meta_file, info.Path);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
  }
  // FinishUpload checks the etag the same way, and its message prefix is spelled "FinishUplod",
  // matching the code.
  const Error finish = MetaOps(options).FinishUpload(mc.ServiceClient(), utils::ToUtilsUuid(kMeta), {"\"\xfe\"", 1});
  EXPECT_EQ(finish.message(), R"(FinishUplod: meta.etag is not valid UTF-8: "\"\xfe\"")");
  EXPECT_EQ(calls.Count(), 0u);
  // Valid multi-byte text goes out.
  auto info = Info("ROSBAG");
  // Well-formed two-byte and four-byte sequences in the description and meta path must pass.
  info.Description = "caf\xc3\xa9 \xf0\x9f\x93\xb7";
  EXPECT_TRUE(MetaOps(options).PrepareUpload(mc.ServiceClient(), kMeta, info, "caf\xc3\xa9.meta", info.Path).ok());
}

TEST_F(MetaOpsTest, SizeOfEmptyFilesAndDirectoriesAndAnAnswerWithoutToken) {
  MetaOps ops(options);
  auto mc = Open();
  const std::string empty = dir.Write("empty", "");
  const std::string subdir = dir.Mkdir("adir");
  struct stat st {};
  // The directory's expected length is whatever stat reports for it, not zero and not the sum of
  // its contents.
  ASSERT_EQ(::stat(subdir.c_str(), &st), 0);
  // An answer without an s3token must still succeed, leaving the token's credential and endpoint
  // strings empty.
  meta.SetDefault(robot::testing::kPrepareUpload, {grpc::Status::OK, [] {
                                                     auto r = std::make_shared<meta_backend::PrepareUploadResponse>();
                                                     r->set_objkey("only-key");
                                                     return r;
                                                   }()});
  auto t1 = ops.PrepareUpload(mc.ServiceClient(), kMeta, Info("ROSBAG"), "a.meta", empty);
  auto t2 = ops.PrepareUpload(mc.ServiceClient(), kMeta, Info("ROSBAG"), "a.meta", subdir);
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_EQ(t1.value().ObjKey, "only-key");
  EXPECT_TRUE(t1.value().AK.empty() && t1.value().Endpoint.empty());
  const auto got = calls.Calls(robot::testing::kPrepareUpload);
  EXPECT_EQ(got.at(0).Request<meta_backend::PrepareUploadRequest>().meta().contentlength(), 0);
  EXPECT_EQ(got.at(1).Request<meta_backend::PrepareUploadRequest>().meta().contentlength(), st.st_size);
}

TEST_F(MetaOpsTest, FinishUplodCarriesOnlyIdEtagAndLength) {
  MetaOps ops(options);
  auto mc = Open();
  ASSERT_FALSE(ops.FinishUpload(mc.ServiceClient(), utils::ToUtilsUuid(kMeta), {"\"abc\"", 77}));
  const auto req = calls.Calls(robot::testing::kFinishUplod).at(0).Request<meta_backend::FinishUplodRequest>();
  // Tag bytes follow the protobuf rule field << 3 | wire type: 3<<3|2 = 0x1a, 5<<3|2 = 0x2a,
  // 6<<3|0 = 0x30, and 77 fits one varint byte, 0x4d; any other field set would add bytes and
  // break the equality.
  const std::string bytes = req.meta().SerializeAsString();
  // Field 3 (meta_id, 18 bytes), field 5 ("\"abc\""), field 6 (77), in that order.
  std::string want = "\x1a\x12\x0a\x10" + kMeta.Bytes() + "\x2a\x05\"abc\"" + "\x30\x4d";
  EXPECT_EQ(bytes, want);
}

TEST_F(MetaOpsTest, UpdateStateLogsItsLineAndKeepsRefusals) {
  LogCapture capture;
  MetaOps ops(options);
  ::utils::UUID odd;
  // The id holds a NUL, a quote, a backslash, a newline and a 0xff byte, so the log line must show
  // text-format escaping of each.
  odd.set_uuid(std::string("\x00\x22\x5c\x0a\xff", 5) + "AZ");
  ASSERT_FALSE(ops.UpdateState(odd, meta_backend::DELETED));
  // The logged line has two spaces after "update" and ends with the state's enum name.
  EXPECT_THAT(capture.Messages(), ElementsAre("update  uuid:\"\\x00\\\"\\\\\\n\\xffAZ\" DELETED"));

  // The INIT state is the enum's zero value and adds no bytes, so only field 1 with the 18-byte
  // meta id remains.
  ASSERT_FALSE(ops.UpdateState(utils::ToUtilsUuid(kMeta), meta_backend::INIT));
  // Index 1 because the odd-id call above was the first UpdateState request.
  const auto init = calls.Calls(robot::testing::kUpdateState).at(1).Request<meta_backend::UpdateStateRequest>();
  EXPECT_EQ(init.SerializeAsString(), "\x0a\x12\x0a\x10" + kMeta.Bytes());  // meta_id only

  capture.Clear();
  // Push answers only the next call, so later calls still get the default answer.
  meta.Push(robot::testing::kUpdateState, {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"), nullptr});
  const Error refused = ops.UpdateState(utils::ToUtilsUuid(kMeta), meta_backend::DELETED);
  EXPECT_EQ(refused.code(), grpc::StatusCode::PERMISSION_DENIED);
  // A refused call returns gRPC's code, its message takes the "rpc error: code = ... desc = ..."
  // form, and no update line is logged.
  EXPECT_EQ(refused.message(), "rpc error: code = PermissionDenied desc = no");
  EXPECT_TRUE(capture.Messages().empty());
  // Each call had a connection of its own.
  EXPECT_EQ(calls.Peers().size(), 3u);
}

// A call the cloud accepts and never answers ends at the deadline with gRPC's
// own status, as any refused call does.
TEST_F(MetaOpsTest, UnansweredCallsEndAtTheirDeadline) {
  // A short deadline keeps each held call to well under a second.
  options.call_deadline = std::chrono::milliseconds(300);
  MetaOps ops(options);
  auto mc = Open();
  struct Case {
    const char* method;
    std::function<Error()> call;
  };
  const Case cases[] = {
      {robot::testing::kPrepareUpload,
       [&] { return ops.PrepareUpload(mc.ServiceClient(), kMeta, Info("ROSBAG"), "a.meta", data).error(); }},
      {robot::testing::kFinishUplod,
       [&] {
         return ops.FinishUpload(mc.ServiceClient(), utils::ToUtilsUuid(kMeta), {"\"e\"", 1});
       }},
      {robot::testing::kUpdateState, [&] { return ops.UpdateState(utils::ToUtilsUuid(kMeta), meta_backend::INIT); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    LogCapture capture;
    // Hold makes the fake accept the call and withhold its answer until Release.
    meta.Hold(c.method);
    auto done = std::async(std::launch::async, c.call);
    // Twenty seconds is far beyond the deadline, so readiness here shows the deadline, not the
    // test's wait, ended the call.
    const bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    meta.Release(c.method);  // lets a call without a deadline end, so the test fails instead of hanging
    const Error err = done.get();
    EXPECT_TRUE(ended);
    EXPECT_EQ(err.code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(err.message(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
    // Exactly one recorded call shows a deadline failure is not retried.
    EXPECT_EQ(calls.Count(c.method), 1u);
    EXPECT_TRUE(capture.Messages().empty());
  }
}

TEST_F(MetaOpsTest, UnusableTrustStoreReachesNoPeer) {
  LogCapture capture;
  // With a trust store that cannot be loaded, UpdateState fails before any connection, logging the
  // error once at error level with the "net.crt err: " prefix.
  env.trust_store = TestPki::Get().missing_bundle;
  const Error err = MetaOps(options).UpdateState(utils::ToUtilsUuid(kMeta), meta_backend::DELETED);
  ASSERT_TRUE(err);
  EXPECT_THAT(capture.Messages(Level::kError), ElementsAre("net.crt err: " + err.message()));
  EXPECT_EQ(calls.Count(), 0u);
}

TEST(GetUuidTest, AsksTheLibraryEveryTime) {
  robot::testing::FakeHardware fake;
  const hardware_info::HardwareLibrary lib(robot::testing::FakeHardware::Path());
  // Uppercase hex in, lowercase hyphenated text out.
  fake.SetUuid("00112233445566778899AABBCCDDEEFF");
  for (int i = 0; i < 2; ++i) {
    auto got = GetUuid(lib);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(hardware_info::UuidString(got.value()), "00112233-4455-6677-8899-aabbccddeeff");
  }
  // One create and one destroy per GetUuid call shows nothing is cached between calls.
  EXPECT_EQ(fake.counters().creates, 2);
  EXPECT_EQ(fake.counters().destroys, 2);
}

}  // namespace
}  // namespace robot::watch
