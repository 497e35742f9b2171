/*
 * Pins the generated schema classes to fixed wire bytes, checks that default values are left off
 * the wire, that unknown fields are tolerated, and that JSON field names, descriptor layout,
 * service-version lookup, and the name and text tables match. Hex builds expected byte strings,
 * SampleUuid supplies a UUID message through the hardware_info hex parser, and FieldNumbers reads
 * an encoded message back as raw field numbers, so each test compares against exact bytes or field
 * lists.
 */
#include "proto/schemas.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "cloud/meta_backend.pb.h"
#include "cloud/operate_water_data.pb.h"
#include "hardware_info/hardware_info.h"
#include "robot_test/version_probe.pb.h"
#include "robotlib/base/gofmt.h"
#include "utils/service_version.pb.h"
#include "utils/uuid.pb.h"

namespace {

// "0A 10 00 11" -> bytes.
std::string Hex(std::string_view spaced) {
  // Reads nibbles in pairs and skips every character that is not a hex digit, so spacing in the
  // input is free. Example: "1f" gives hi=1, then v=15, producing the byte 0x1F. A trailing odd
  // nibble is never written out.
  std::string out;
  int hi = -1;
  for (char c : spaced) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

constexpr const char* kUuidHex = "00 11 22 33 44 45 56 67 88 99 AA BB CC DD EE FF";

// The golden bytes below use the same digits as kUuidHex, so they also check that Bytes() keeps
// the hex order.
utils::UUID SampleUuid() {
  auto u = robot::hardware_info::HexToUuid("00112233444556678899aabbccddeeff");
  EXPECT_TRUE(u.ok());
  utils::UUID out;
  out.set_uuid(u->Bytes());
  return out;
}

// Field numbers of the top level of an encoded message, in wire order.
std::vector<int> FieldNumbers(const std::string& bytes) {
  // With no schema, every field lands in the set as an unknown field, in the order it appears on
  // the wire, and a repeated field shows up once per occurrence.
  google::protobuf::UnknownFieldSet set;
  EXPECT_TRUE(set.ParseFromString(bytes));
  std::vector<int> out;
  for (int i = 0; i < set.field_count(); ++i) out.push_back(set.field(i).number());
  return out;
}

TEST(Schemas, GoldenBytes) {
  EXPECT_EQ(SampleUuid().SerializeAsString(), Hex(std::string("0A 10 ") + kUuidHex));

  utils::ServiceVersion v;
  // An empty message serializes to no bytes at all.
  EXPECT_EQ(v.SerializeAsString(), "");
  v.set_version("20240228142000");
  EXPECT_EQ(v.SerializeAsString(), Hex("0A 0E") + "20240228142000");

  // The completion report carries meta_id, etag and contentLength only, in number order.
  meta_backend::FinishUplodRequest fin;
  *fin.mutable_meta()->mutable_metaid() = SampleUuid();
  fin.mutable_meta()->set_etag("\"abc\"");
  fin.mutable_meta()->set_contentlength(1234);
  EXPECT_EQ(fin.SerializeAsString(),
            Hex(std::string("0A 1E  1A 12 0A 10 ") + kUuidHex + "  2A 05 22 61 62 63 22  30 D2 09"));
}

TEST(Schemas, DefaultValuesStayOffTheWire) {
  meta_backend::UpdateStateRequest st;
  *st.mutable_metaid() = SampleUuid();
  // ObjStateText(0) is "INIT", so this state is the zero value, and proto3 leaves it off the wire;
  // only the id remains.
  st.set_state(meta_backend::INIT);
  EXPECT_EQ(FieldNumbers(st.SerializeAsString()), std::vector<int>{1});

  meta_backend::Metadata md;
  md.set_description("bag");
  md.set_type(meta_backend::Metadata::ROSBAG);
  md.set_state(meta_backend::INIT);
  // Only the nonempty description can account for the single field, so the test also requires
  // ROSBAG and INIT to be zero values.
  EXPECT_EQ(FieldNumbers(md.SerializeAsString()), std::vector<int>{1});

  manage_task_map::DirtyDetectData rec;
  *rec.mutable_id() = SampleUuid();
  rec.set_type(manage_task_map::clean);
  rec.set_s3key("dirtyData/clean/2024-01-02/task/cam5_x");
  rec.set_s3bucket("bucket");
  *rec.mutable_robotid() = SampleUuid();
  rec.set_robotname("robot");
  rec.set_contentlength(10);
  // Fields set to their defaults drop out, so the list names only the fields whose values are not
  // default.
  EXPECT_EQ(FieldNumbers(rec.SerializeAsString()), (std::vector<int>{1, 4, 5, 7, 8, 9}));
}

TEST(Schemas, ResponsesWithUnknownFieldsDecode) {
  meta_backend::PrepareUploadResponse known;
  known.mutable_s3token()->set_ak("AK");
  known.set_objkey("key");
  // Field 15 (a string) and field 16 (a varint) that this schema does not define.
  const std::string bytes = known.SerializeAsString() + Hex("7A 03 61 62 63 80 01 07");
  meta_backend::PrepareUploadResponse got;
  ASSERT_TRUE(got.ParseFromString(bytes));
  EXPECT_EQ(got.s3token().ak(), "AK");
  EXPECT_EQ(got.objkey(), "key");

  manage_task_map::CreateDirtyDetectDataResp created;
  // The unknown field sits inside a nested message, so skipping must work below the top level as
  // well.
  EXPECT_TRUE(created.ParseFromString(Hex("0A 05 FA 01 02 68 69")));  // result{ field 31: "hi" }
}

// MessageToJsonString omits default values, so every field checked here is given a non-default
// value first.
TEST(Schemas, JsonNames) {
  google::protobuf::util::JsonPrintOptions opts;
  std::string json;

  manage_task_map::DirtyDetectData rec;
  *rec.mutable_id() = SampleUuid();
  rec.set_s3key("k");
  rec.set_contentlength(7);
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(rec, &json, opts).ok());
  // Capitalized keys such as "S3Key" cannot come from the default lower-camel naming, so these
  // fields must carry explicit json_name options.
  for (const char* name : {"\"Id\"", "\"S3Key\"", "\"ContentLength\""})
    EXPECT_NE(json.find(name), std::string::npos) << json;

  manage_task_map::ListDirtyDetectDataReqFilter filter;
  filter.mutable_start_time()->set_seconds(1);
  filter.mutable_finish_time()->set_seconds(2);
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(filter, &json, opts).ok());
  EXPECT_NE(json.find("\"startTime\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"finishTime\""), std::string::npos) << json;

  manage_task_map::UpdateDirtyDetectDataReq upd;
  upd.mutable_gerogeri_gegege()->add_paths("S3Key");
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(upd, &json, opts).ok());
  EXPECT_NE(json.find("\"gerogeriGegege\""), std::string::npos) << json;

  manage_task_map::ListDirtyDetectDataReq list;
  list.mutable_order_by()->add_criterias()->set_tag("t");
  list.mutable_paging()->set_page_token("p");
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(list, &json, opts).ok());
  EXPECT_NE(json.find("\"orderBy\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"pageToken\""), std::string::npos) << json;
}

// The names the cloud and reflection see: method paths in descriptor order,
// the nested and file-level enums, the map entry and the import order.
TEST(Schemas, DescriptorShape) {
  const auto* meta = meta_backend::Metadata::descriptor()->file()->FindServiceByName("MetaService");
  ASSERT_NE(meta, nullptr);
  std::vector<std::string> methods;
  for (int i = 0; i < meta->method_count(); ++i) methods.push_back(meta->method(i)->full_name());
  EXPECT_EQ(methods, (std::vector<std::string>{
                         "meta_backend.MetaService.FinishUplod", "meta_backend.MetaService.PrepareUpload",
                         "meta_backend.MetaService.ListObj", "meta_backend.MetaService.HeadMeta",
                         "meta_backend.MetaService.GetObj", "meta_backend.MetaService.ListS3Servers",
                         "meta_backend.MetaService.UpdateState", "meta_backend.MetaService.ListObjWithRangeTime"}));
  const auto* dd = manage_task_map::DirtyDetectData::descriptor()->file()->FindServiceByName("DirtyDetectDataServer");
  ASSERT_NE(dd, nullptr);
  methods.clear();
  for (int i = 0; i < dd->method_count(); ++i) methods.push_back(dd->method(i)->name());
  EXPECT_EQ(methods,
            (std::vector<std::string>{"CreateDirtyDetectData", "ReadDirtyDetectDataById", "UpdateDirtyDetectData",
                                      "DeleteDirtyDetectData", "ListDirtyDetectData"}));
  // Index 3 is DeleteDirtyDetectData in the list above.
  EXPECT_EQ(dd->method(3)->output_type()->full_name(), "google.protobuf.Empty");

  EXPECT_EQ(meta_backend::Metadata_ObjType_descriptor()->full_name(), "meta_backend.Metadata.ObjType");
  EXPECT_EQ(meta_backend::ObjState_descriptor()->full_name(), "meta_backend.ObjState");
  const auto* entry = meta_backend::ListS3ServersResponse::descriptor()->FindNestedTypeByName("S3ServersEntry");
  ASSERT_NE(entry, nullptr);
  // A map field is represented by a generated entry type flagged map_entry.
  EXPECT_TRUE(entry->options().map_entry());

  const auto* file = manage_task_map::DirtyDetectData::descriptor()->file();
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  EXPECT_EQ(imports, (std::vector<std::string>{"utils/uuid.proto", "google/protobuf/empty.proto",
                                               "atlas/query/v1/collection_operators.proto",
                                               "google/protobuf/timestamp.proto", "google/protobuf/field_mask.proto"}));
}

// The probe schema covers three cases without a real service: a versioned service, an unversioned
// one, and missing names. Each of the missing cases returns an empty string.
TEST(Schemas, ServiceVersionLookup) {
  // Links the test schema in.
  ASSERT_EQ(robot_test::Probe::descriptor()->file()->name(), "robot_test/version_probe.proto");
  using robot::schemas::LookupServiceVersion;
  EXPECT_EQ(LookupServiceVersion("robot_test/version_probe.proto", "Versioned"), "20240228142000");
  EXPECT_EQ(LookupServiceVersion("robot_test/version_probe.proto", "Unversioned"), "");
  EXPECT_EQ(LookupServiceVersion("robot_test/version_probe.proto", "Missing"), "");
  EXPECT_EQ(LookupServiceVersion("robot_test/missing.proto", "Versioned"), "");
}

TEST(Schemas, NameTablesAndTextForms) {
  struct Case {
    const char* name;
    int number;
  };
  for (const Case& c : {Case{"internvl", 2}, Case{"stubborn", 3}, Case{"stubborn_dirty", 12}, Case{"clean", 0},
                        Case{"dirty", 1}, Case{"Dirty", 0}, Case{"", 0}, Case{"dirty ", 0}}) {
    // Names match exactly and are case-sensitive. An unknown name, the empty string and a trailing
    // space all give 0, the same number as "clean".
    EXPECT_EQ(robot::schemas::DataTypeFromName(c.name), c.number) << '"' << c.name << '"';
  }

  EXPECT_EQ(robot::schemas::ObjStateText(3), "DELETED");
  EXPECT_EQ(robot::schemas::ObjStateText(0), "INIT");
  // A number that names no state is printed as its digits.
  EXPECT_EQ(robot::schemas::ObjStateText(7), "7");
  // %v prints a known enum by its name and an out-of-range value as its number.
  EXPECT_EQ(robot::Sprintf("%v %v", meta_backend::DELETED, static_cast<meta_backend::ObjState>(-1)), "DELETED -1");

  meta_backend::UpdateStateRequest no_id;
  EXPECT_EQ(no_id.metaid().uuid(), "");
  // Reading an unset submessage yields its defaults, yet has_metaid stays false.
  EXPECT_FALSE(no_id.has_metaid());

  // The one-line text form a state report logs.
  EXPECT_EQ(SampleUuid().ShortDebugString(), R"(uuid: "\000\021\"3DEVg\210\231\252\273\314\335\356\377")");
}

}  // namespace
