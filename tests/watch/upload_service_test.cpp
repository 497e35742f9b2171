// The robot upload service against the TLS metadata fake and moto.
#include "watch/upload_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <optional>

#include "pipeline_fixture.h"
#include "proto/schemas.h"

namespace robot::watch {
namespace {

using namespace std::chrono_literals;
using robot::testing::kFinishUplod;
using robot::testing::kUpdateState;
using robot_upload_data::UploadFileRequest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what a registrar is handed.
struct RecordingRegistrar : rpc::ServiceRegistrar {
  // Keeps only the most recent description handed over, so a second registration would replace the
  // first.
  void RegisterService(const rpc::ServiceDesc& d) override { desc = d; }
  std::optional<rpc::ServiceDesc> desc;
};

// Builds the decode callback a handler receives: it parses the captured bytes into whatever
// message the handler supplies, and reports an error when parsing fails.
rpc::DecodeFunc DecodeFrom(const std::string& bytes) {
  return [bytes](google::protobuf::Message& m) {
    return m.ParseFromString(bytes) ? Error() : Error("proto: cannot parse invalid wire-format data");
  };
}

// Registration rewrites the caller's version map: the "old" entry for the service is replaced by
// the service's own version, and the GetVersion handler answers with that same string.
TEST(ServiceDescTest, RegistrationAndHandlers) {
  RecordingRegistrar registrar;
  std::map<std::string, std::string> versions{{"robot_upload_data.RobotUploadDataService", "old"}};
  RegisterRobotUploadDataService(registrar, versions);
  ASSERT_TRUE(registrar.desc.has_value());
  EXPECT_EQ(registrar.desc->ServiceName, "robot_upload_data.RobotUploadDataService");
  ASSERT_EQ(registrar.desc->Methods.size(), 2u);
  EXPECT_EQ(registrar.desc->Methods[0].MethodName, "GetVersion");
  EXPECT_EQ(registrar.desc->Methods[1].MethodName, "UploadFile");
  EXPECT_TRUE(registrar.desc->Streams.empty());
  EXPECT_EQ(registrar.desc->Metadata, "cloud/robot_upload_data.proto");
  EXPECT_EQ(versions.at("robot_upload_data.RobotUploadDataService"), "20240228142000");

  // GetVersion with an empty body.
  rpc::CallContext ctx;
  // An empty byte string parses as an empty request, so GetVersion is reached with no fields set.
  auto got = registrar.desc->Methods[0].Handler(ctx, DecodeFrom(""), nullptr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(static_cast<const ::utils::ServiceVersion&>(*got.value()).version(), "20240228142000");
}

// Overrides UploadFile only, and counts its calls.
struct OnlyUpload : robot_upload_data::UnimplementedRobotUploadDataServiceServer {
  // Answers exist=true without doing anything, so the tests below see only whether the generated
  // handler reached it.
  Result<robot_upload_data::UploadFileResponse> UploadFile(rpc::CallContext&, const UploadFileRequest&) override {
    ++calls;
    robot_upload_data::UploadFileResponse r;
    r.set_exist(true);
    return r;
  }
  int calls = 0;
};

TEST(ServiceDescTest, DefaultsDecodeErrorsAndInterceptor) {
  OnlyUpload impl;
  const auto& desc = robot_upload_data::RobotUploadDataService_ServiceDesc();
  rpc::CallContext ctx;
  // GetVersion is not overridden, so the default answers with gRPC's Unimplemented code (12) and
  // names the method.
  auto version = desc.Methods[0].Handler(&impl, ctx, DecodeFrom(""), nullptr);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().code(), 12);
  EXPECT_EQ(version.error().message(), "rpc error: code = Unimplemented desc = method GetVersion not implemented");

  // Undecodable bytes stop the handler before the implementation runs, which the unchanged call
  // count proves.
  auto bad = desc.Methods[1].Handler(&impl, ctx, DecodeFrom("\xff\xff"), nullptr);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(impl.calls, 0);

  std::string seen;
  // Records the full method name it is given and passes the call on unchanged, so the
  // implementation still runs once.
  const rpc::UnaryInterceptor interceptor = [&](rpc::CallContext& c, const google::protobuf::Message& req,
                                                const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& next) {
    seen = info.full_method;
    return next(c, req);
  };
  UploadFileRequest req;
  req.set_metapath("x.meta");
  auto ok = desc.Methods[1].Handler(&impl, ctx, DecodeFrom(req.SerializeAsString()), &interceptor);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()->SerializeAsString(), "\x08\x01");
  EXPECT_EQ(seen, "/robot_upload_data.RobotUploadDataService/UploadFile");
  EXPECT_EQ(impl.calls, 1);
}

// Each Upload built in Call shares this fixture's meta directory, operations, S3 settings and one
// pool, so work queued by earlier calls stays in the same pool.
class UploadFileTest : public ::testing::Test, public PipelineFixture {
 protected:
  UploadFileTest() {
    meta_dir = dir.Mkdir("meta") + "/";
    upload_options.meta_dir = meta_dir;
    upload_options.ops = ops.get();
    upload_options.pool = pool;
    upload_options.s3 = s3_options;
  }

  // A meta file at meta_dir + rel naming a data file of `size` bytes.
  std::string Item(const std::string& rel, size_t size = 100) {
    const std::string data = dir.Write("data/" + std::to_string(items++) + ".bin", std::string(size, 'd'));
    dir.Write("meta/" + rel, R"({"type":"ROSBAG","path":")" + data + "\"}");
    return data;
  }

  // Without an explicit key, the object key uses the current `items` count; after the first Item()
  // it is "obj/1", so each item gets its own object.
  UploadFileRequest Request(const std::string& meta_path, const std::string& key = "") {
    UploadFileRequest r;
    r.set_metapath(meta_path);
    r.mutable_metaid()->set_uuid(std::string(16, '\x42'));
    const auto token = SharedMoto().Token(key.empty() ? "obj/" + std::to_string(items) : key);
    r.mutable_s3token()->set_ak(token.AK);
    r.mutable_s3token()->set_sk(token.SK);
    r.mutable_s3token()->set_endpoint(token.Endpoint);
    r.mutable_s3token()->set_bucket(token.Bucket);
    r.set_objkey(token.ObjKey);
    return r;
  }

  // A fresh Upload per call; only the options, and through them the pool, carry over between
  // calls.
  Result<robot_upload_data::UploadFileResponse> Call(const UploadFileRequest& r) {
    Upload upload(upload_options);
    rpc::CallContext ctx;
    return upload.UploadFile(ctx, r);
  }

  std::string meta_dir;
  std::shared_ptr<WorkPool> pool = WorkPool::New(2, 30)->Start();
  UploadOptions upload_options;
  int items = 0;
};

// "/y.meta" is written as y.meta, so a leading slash is still taken relative to the meta
// directory; 5242881 is 5 × 1048576 + 1 bytes.
TEST_F(UploadFileTest, QueuesTheUploadAndReportsCompletion) {
  for (const std::string rel : {"x.meta", "sub/x.meta", "/y.meta"}) {
    SCOPED_TRACE(rel);
    calls.Clear();
    const std::string data = Item(rel == "/y.meta" ? "y.meta" : rel, 5242881);
    const auto req = Request(rel);
    auto got = Call(req);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got.value().exist());
    // The answer comes before the upload finishes, so the completion report has to be awaited.
    ASSERT_TRUE(calls.WaitFor(kFinishUplod, 1, 60s));
    const auto fin = calls.Calls(kFinishUplod).at(0).Request<meta_backend::FinishUplodRequest>();
    const auto stored = SharedMoto().Inspect(req.objkey());
    EXPECT_EQ(fin.meta().metaid().uuid(), req.metaid().uuid());
    EXPECT_EQ(fin.meta().etag(), stored.etag);
    EXPECT_EQ(fin.meta().etag().front(), '"');
    EXPECT_EQ(fin.meta().contentlength(), 5242881);
    EXPECT_EQ(stored.length, 5242881);
    // The stored object's "orgin_file" metadata holds only the data file's base name.
    EXPECT_EQ(stored.metadata.at("orgin_file"), data.substr(data.rfind('/') + 1));
    // A successful upload sends no state update, only the completion report.
    EXPECT_EQ(calls.Count(kUpdateState), 0u);
    ASSERT_TRUE(capture.WaitForMessage(data + " Upload success"));
    EXPECT_THAT(capture.Messages(), Contains(data + " start upload"));
  }
}

// Every path here is refused with code 3 and one warning, including "a/../x.meta", which would
// lead back inside the directory, and a name with an embedded NUL byte.
TEST_F(UploadFileTest, MetaPathMustStayInsideTheMetaDirectory) {
  Item("x.meta");
  dir.Write("outside.meta", R"({"path":"/etc/passwd"})");
  for (const std::string& rel :
       std::vector<std::string>{"../outside.meta", "a/../../outside.meta", "a/../x.meta", std::string("x\0y", 3)}) {
    capture.Clear();
    auto got = Call(Request(rel));
    ASSERT_FALSE(got.ok()) << rel;
    EXPECT_EQ(got.error().code(), 3);
    EXPECT_THAT(got.error().message(), HasSubstr("invalid metaPath"));
    EXPECT_EQ(capture.Messages(Level::kWarning).size(), 1u);
  }
  EXPECT_EQ(calls.Count(), 0u);
  // The request's secrets never reach a log line.
  for (const auto& m : capture.Messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr(SharedMoto().secret_key())));
}

// A missing meta file, a missing data file and a meta file without a path are all answered
// exist=false, each with one DELETED report that carries the request's 16-byte id.
TEST_F(UploadFileTest, VanishedItemsAreReportedDeleted) {
  dir.Write("meta/no-data.meta", R"({"path":")" + (dir / "gone.bin") + "\"}");
  dir.Write("meta/no-path.meta", R"({"type":"ROSBAG"})");
  for (const std::string rel : {"missing.meta", "no-data.meta", "no-path.meta"}) {
    calls.Clear();
    auto got = Call(Request(rel));
    ASSERT_TRUE(got.ok()) << rel << got.error().message();
    EXPECT_FALSE(got.value().exist());
    ASSERT_EQ(calls.Count(kUpdateState), 1u) << rel;
    const auto req = calls.Calls(kUpdateState).at(0).Request<meta_backend::UpdateStateRequest>();
    EXPECT_EQ(req.state(), meta_backend::DELETED);
    EXPECT_EQ(req.metaid().uuid(), std::string(16, '\x42'));
  }
  // Without a meta_id the report carries none.
  calls.Clear();
  // With the id cleared, the DELETED report is still sent but has no id field.
  auto req = Request("missing.meta");
  req.clear_metaid();
  ASSERT_TRUE(Call(req).ok());
  EXPECT_FALSE(calls.Calls(kUpdateState).at(0).Request<meta_backend::UpdateStateRequest>().has_metaid());
}

// A refused DELETED report ends the call with the backend's code (7) and text, and the answer is
// not sent as exist=false.
TEST_F(UploadFileTest, RefusedReportOrUnreadableMetaEndTheCall) {
  meta.Push(kUpdateState, {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours"), nullptr});
  auto refused = Call(Request("missing.meta"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), 7);
  EXPECT_THAT(refused.error().message(), HasSubstr("not yours"));

  calls.Clear();
  capture.Clear();
  const std::string file = dir.Write("meta/file", "");
  dir.Write("meta/bad.meta", "{not json");
  // "" resolves to the meta directory itself and "file/x" passes through a regular file; both fail
  // like malformed JSON does, with an uncoded error, no backend call and no log line.
  for (const std::string rel : {"", "file/x", "bad.meta"}) {
    auto got = Call(Request(rel));
    ASSERT_FALSE(got.ok()) << rel;
    EXPECT_FALSE(got.error().has_code()) << rel;  // the tunnel sends it as UNKNOWN with its text
  }
  EXPECT_EQ(calls.Count(), 0u);
  EXPECT_TRUE(capture.Messages().empty());
  EXPECT_EQ(Call(Request("")).error().message(), "read " + meta_dir + ": not a regular file");
  // A FIFO under the item's name is answered at once, not waited on.
  const std::string fifo = dir.Fifo("meta/fifo.meta");
  EXPECT_EQ(Call(Request("fifo.meta")).error().message(), "read " + fifo + ": not a regular file");
}

// Two calls take both workers, which then wait at the held completion report, and thirty more fill
// the queue, so the thirty-third call has to wait for room.
TEST_F(UploadFileTest, AFullQueueHoldsTheCall) {
  meta.Hold(kFinishUplod);
  for (int i = 0; i < 2; ++i) {
    Item("busy" + std::to_string(i) + ".meta", 10);
    ASSERT_TRUE(Call(Request("busy" + std::to_string(i) + ".meta")).ok());
  }
  ASSERT_TRUE(meta.WaitHeld(2, 60s));  // both workers wait at the fake
  Item("q.meta", 10);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Call(Request("q.meta")).ok());
  auto blocked = std::async(std::launch::async, [&] { return Call(Request("q.meta")); });
  // 300ms only shows the call is still waiting; it does not show how long it would wait.
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  meta.Release(kFinishUplod);
  EXPECT_EQ(blocked.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(blocked.get().ok());
  // 33 completions: the two held uploads, the thirty queued ones and the call that was held back.
  ASSERT_TRUE(calls.WaitFor(kFinishUplod, 33, 120s));
}

// The task after the answer, called directly.
class RequestedTaskTest : public UploadFileTest {
 protected:
  // Runs the task on the calling thread, so everything it reports and logs is in place when Run
  // returns.
  void Run(const std::string& meta_path, const s3::S3Token& token) {
    ::utils::UUID id;
    id.set_uuid(std::string(16, '\x07'));
    RequestedUploadTask(meta_path, token, id, upload_options);
  }
};

// Each fault sends exactly one INIT state report and no completion report, and logs one error
// whose text names the fault but never the wrong secret.
TEST_F(RequestedTaskTest, Faults) {
  const auto good_token = [] { return SharedMoto().Token("task/obj"); };
  struct Case {
    const char* name;
    std::function<std::pair<std::string, s3::S3Token>()> setup;
    bool init_report;
    std::string log;
  };
  const Case cases[] = {
      {"meta removed",
       [&] {
         return std::pair{meta_dir + "gone.meta", good_token()};
       },
       true, "open "},
      {"data removed",
       [&] {
         const std::string data = Item("d.meta");
         ::unlink(data.c_str());
         return std::pair{meta_dir + "d.meta", good_token()};
       },
       true, "no such file or directory"},
      {"data is a fifo",  // fails at once, the worker goes on
       [&] {
         const std::string fifo = dir.Fifo("data/fifo");
         dir.Write("meta/f.meta", R"({"type":"ROSBAG","path":")" + fifo + "\"}");
         return std::pair{meta_dir + "f.meta", good_token()};
       },
       true, "data/fifo: not a regular file"},
      {"meta is a fifo",
       [&] {
         return std::pair{dir.Fifo("meta/p.meta"), good_token()};
       },
       true, "p.meta: not a regular file"},
      {"wrong secret",
       [&] {
         Item("w.meta");
         auto t = good_token();
         t.SK = "wrong";
         return std::pair{meta_dir + "w.meta", t};
       },
       true, "SignatureDoesNotMatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.Clear();
    capture.Clear();
    auto [path, token] = c.setup();
    Run(path, token);
    EXPECT_EQ(calls.Count(kFinishUplod), 0u);
    ASSERT_EQ(calls.Count(kUpdateState), c.init_report ? 1u : 0u);
    EXPECT_EQ(calls.Calls(kUpdateState).at(0).Request<meta_backend::UpdateStateRequest>().state(), meta_backend::INIT);
    const auto errors = capture.Messages(Level::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr(c.log));
    EXPECT_THAT(errors[0], ::testing::Not(HasSubstr("wrong")));
  }
  EXPECT_EQ(error_occur, 1);
}

// Once the upload has happened, a refused completion report or a HEAD answer without an ETag is
// only logged; neither sends a state update.
TEST_F(RequestedTaskTest, FailuresAfterTheUploadSendNoState) {
  Item("a.meta");
  meta.Push(kFinishUplod, {grpc::Status(grpc::StatusCode::INTERNAL, "db down"), nullptr});
  Run(meta_dir + "a.meta", SharedMoto().Token("after/a"));
  EXPECT_THAT(capture.Messages(Level::kError), ElementsAre("rpc error: code = Internal desc = db down"));
  EXPECT_EQ(calls.Count(kUpdateState), 0u);

  // A HEAD answer without ETag, from the scripted fake.
  capture.Clear();
  robot::testing::FakeS3 fake({R"([{"op": "head", "do": "no_etag"}])"});
  Run(meta_dir + "a.meta", fake.Token("after/b"));
  ASSERT_EQ(capture.Messages(Level::kError).size(), 1u);
  EXPECT_THAT(capture.Messages(Level::kError)[0], HasSubstr("ETag"));
  EXPECT_EQ(calls.Count(kUpdateState), 0u);
  // `calls` is not cleared between the two runs, so this one count is the first run's refused
  // report; the second run reports no completion.
  EXPECT_EQ(calls.Count(kFinishUplod), 1u);  // only the first run's refused one
}

// The refused INIT report leads to one error line and nothing at info level; the task ends there.
TEST_F(RequestedTaskTest, RefusedInitReportIsOnlyDropped) {
  meta.Push(kUpdateState, {grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"), nullptr});
  Run(meta_dir + "missing.meta", SharedMoto().Token("x"));
  EXPECT_EQ(calls.Count(kUpdateState), 1u);
  EXPECT_EQ(capture.Messages(Level::kError).size(), 1u);
  EXPECT_TRUE(capture.Messages(Level::kInfo).empty());
}

}  // namespace
}  // namespace robot::watch
