// Reflection v1 served through a fake tunnel, several requests on one stream.
#include "grpctunnel/reflection.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "grpc/reflection/v1/reflection.pb.h"
#include "proto/schemas.h"
#include "tunnel_test_util.h"
#include "utils/service_version.pb.h"

namespace robot::grpctunnel::testing {
namespace {

using ::testing::ElementsAre;
namespace refl = ::grpc::reflection::v1;

// Written without a leading slash, yet the stream opens and is served.
constexpr const char* kInfo = "grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

class ReflectionTest : public ::testing::Test {
 protected:
  // Each test opens reflection stream 1 once, and every Ask sends its request on that same stream.
  // The bench member is already built when this body runs.
  ReflectionTest() {
    schemas::RegisterSchemas();
    bench.Start();
    bench.tunnel->Push(NewStream(1, kInfo));
  }

  // One request on the open stream; its response.
  refl::ServerReflectionResponse Ask(const refl::ServerReflectionRequest& request) {
    bench.tunnel->Push(Message(1, request.SerializeAsString()));
    // The first frame on the stream is the headers, so the nth Ask waits for n + 1 frames. The
    // newest message is the answer to this request.
    auto messages = Messages(bench.tunnel->WaitSent(1, ++asked + 1));  // headers, then one frame each
    refl::ServerReflectionResponse response;
    EXPECT_EQ(messages.size(), static_cast<size_t>(asked));
    if (!messages.empty()) {
      EXPECT_TRUE(response.ParseFromString(messages.back()));
    }
    // Each response echoes the request's host and the request itself.
    EXPECT_EQ(response.valid_host(), request.host());
    EXPECT_EQ(response.original_request().SerializeAsString(), request.SerializeAsString());
    return response;
  }

  TunnelBench bench;
  int asked = 0;
};

TEST_F(ReflectionTest, ListServicesAndDescribeTheUploadService) {
  refl::ServerReflectionRequest list;
  list.set_host("robot");
  list.set_list_services("*");
  std::vector<std::string> names;
  const auto listed = Ask(list);
  for (const auto& s : listed.list_services_response().service()) names.push_back(s.name());
  // The three registered services, in the order given.
  EXPECT_THAT(names, ElementsAre("grpc.reflection.v1.ServerReflection", "robot_upload_data.RobotUploadDataService",
                                 "test.Probe"));

  refl::ServerReflectionRequest symbol;
  symbol.set_file_containing_symbol("robot_upload_data.RobotUploadDataService");
  auto files = Ask(symbol).file_descriptor_response();
  // A pool can build a file only after every file it imports. build therefore recurses into
  // dependencies first and skips files already in the pool.
  google::protobuf::DescriptorPool pool;
  // Dependencies first, as a pool needs them; each file came once.
  std::map<std::string, google::protobuf::FileDescriptorProto> by_name;
  for (const auto& bytes : files.file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromString(bytes));
    // emplace returns false for a file name seen twice in one response.
    EXPECT_TRUE(by_name.emplace(proto.name(), proto).second) << proto.name();
  }
  std::function<void(const std::string&)> build = [&](const std::string& name) {
    if (pool.FindFileByName(name) != nullptr) return;
    ASSERT_EQ(by_name.count(name), 1u) << name;
    for (const auto& dep : by_name[name].dependency()) build(dep);
    ASSERT_NE(pool.BuildFile(by_name[name]), nullptr) << name;
  };
  build("cloud/robot_upload_data.proto");
  const auto* service = pool.FindServiceByName("robot_upload_data.RobotUploadDataService");
  ASSERT_NE(service, nullptr);
  EXPECT_NE(service->FindMethodByName("GetVersion"), nullptr);
  EXPECT_NE(service->FindMethodByName("UploadFile"), nullptr);
  EXPECT_EQ(service->options().GetExtension(::utils::service_version), "20240228142000");

  // A second request carries only its own files.
  refl::ServerReflectionRequest file;
  file.set_file_by_filename("utils/service_version.proto");
  auto second = Ask(file).file_descriptor_response();
  std::vector<std::string> second_names;
  for (const auto& bytes : second.file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromString(bytes));
    second_names.push_back(proto.name());
  }
  // The named file comes first, then its dependency, even though the first response already sent
  // that dependency.
  EXPECT_THAT(second_names, ElementsAre("utils/service_version.proto", "google/protobuf/descriptor.proto"));
}

TEST_F(ReflectionTest, LookupsThatFindNothing) {
  struct Row {
    const char* name;
    std::function<void(refl::ServerReflectionRequest&)> set;
    int code;
    const char* message;
  };
  // Codes 5 (NOT_FOUND) for lookups that find nothing, and 12 (UNIMPLEMENTED) for a request with
  // no member set.
  const std::vector<Row> rows = {
      {"file", [](auto& r) { r.set_file_by_filename("nope.proto"); }, 5, "File not found."},
      {"symbol", [](auto& r) { r.set_file_containing_symbol("x.Y"); }, 5, "Symbol not found."},
      {"extension type", [](auto& r) { r.mutable_file_containing_extension()->set_containing_type("x.Y"); }, 5,
       "Type not found."},
      {"extension",
       [](auto& r) {
         r.mutable_file_containing_extension()->set_containing_type("google.protobuf.ServiceOptions");
         r.mutable_file_containing_extension()->set_extension_number(1);
       },
       5, "Extension not found."},
      {"numbers of type", [](auto& r) { r.set_all_extension_numbers_of_type("x.Y"); }, 5, "Type not found."},
      {"no member", [](auto&) {}, 12, "The request is not supported."},
  };
  // Every row asks on the same stream: an error response leaves the stream open, and the lookup
  // after the loop is still answered.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    refl::ServerReflectionRequest request;
    row.set(request);
    auto response = Ask(request);
    EXPECT_EQ(response.error_response().error_code(), row.code);
    EXPECT_EQ(response.error_response().error_message(), row.message);
  }
  refl::ServerReflectionRequest numbers;
  numbers.set_all_extension_numbers_of_type("google.protobuf.ServiceOptions");
  auto found = Ask(numbers).all_extension_numbers_response();
  EXPECT_EQ(found.base_type_name(), "google.protobuf.ServiceOptions");
  EXPECT_THAT(found.extension_number(), ::testing::Contains(50592));
}

}  // namespace
}  // namespace robot::grpctunnel::testing
