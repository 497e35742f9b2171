// This binary must reference no generated class: it shows that a binary
// linked like the service still has every schema file in the descriptor pool.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "proto/schemas.h"

namespace {

TEST(SchemaFiles, EveryFileIsFoundByItsName) {
  robot::schemas::RegisterSchemas();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name :
       {"utils/uuid.proto", "utils/service_version.proto", "cloud/meta_backend.proto", "cloud/operate_water_data.proto",
        "atlas/query/v1/collection_operators.proto", "cloud/robot_upload_data.proto"}) {
    const auto* file = pool->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->name(), name);
  }
  for (const auto& name : robot::schemas::SchemaFileNames()) EXPECT_NE(pool->FindFileByName(name), nullptr) << name;
  // The extension the version lookup reads is registered with its file.
  const auto* ext = pool->FindExtensionByName("utils.service_version");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 50592);
  EXPECT_EQ(ext->json_name(), "serviceVersion");
}

TEST(SchemaFiles, VersionOfTheServedService) {
  EXPECT_EQ(robot::schemas::LookupServiceVersion("cloud/robot_upload_data.proto", "RobotUploadDataService"),
            "20240228142000");
}

TEST(SchemaFiles, VersionLookupWithoutTheOptionOrTheName) {
  using robot::schemas::LookupServiceVersion;
  EXPECT_EQ(LookupServiceVersion("cloud/meta_backend.proto", "MetaService"), "");
  EXPECT_EQ(LookupServiceVersion("cloud/meta_backend.proto", "meta_backend.MetaService"), "");
  EXPECT_EQ(LookupServiceVersion("cloud/no_such.proto", "MetaService"), "");
}

}  // namespace
