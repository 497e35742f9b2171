// ROS names and their DDS forms.
#include "ros2/names.h"

#include <gtest/gtest.h>

namespace robot::ros2 {
namespace {

TEST(Names, ExpandAndMapToDds) {
  struct Case {
    const char* name;
    const char* ns;
    const char* want;  // "" = error
  };
  const Case cases[] = {
      {"/dirty_recognition", "/", "/dirty_recognition"},
      {"chatter", "/", "/chatter"},
      {"chatter", "/robot", "/robot/chatter"},
      {"~/turn_on", "/", "/node/turn_on"},
      {"~/turn_on", "/a", "/a/node/turn_on"},
      {"/kestrune_upload_data/turn_on", "/", "/kestrune_upload_data/turn_on"},
      {"", "/", ""},
      {"/x/", "/", ""},
      {"/a//b", "/", ""},
      {"/1x", "/", ""},
      {"/x y", "/", ""},
      {"~x", "/", ""},
  };
  for (const Case& c : cases) {
    auto got = ExpandName(c.name, "node", c.ns);
    if (*c.want == '\0') {
      EXPECT_FALSE(got.ok()) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(DdsTopicName("/dirty_recognition"), "rt/dirty_recognition");
  EXPECT_EQ(DdsRequestTopicName("/kestrune_upload_data/turn_on"), "rq/kestrune_upload_data/turn_onRequest");
  EXPECT_EQ(DdsReplyTopicName("/kestrune_upload_data/turn_on"), "rr/kestrune_upload_data/turn_onReply");
  EXPECT_EQ(DdsTypeName("kestrune_protocol/msg/DirtyRecognition"), "kestrune_protocol::msg::dds_::DirtyRecognition_");
  EXPECT_EQ(DdsTypeName("std_srvs/srv/Empty_Request"), "std_srvs::srv::dds_::Empty_Request_");
  EXPECT_FALSE(ValidateNodeName("kestrune_water_detect"));
  EXPECT_TRUE(ValidateNodeName("9lives"));
  EXPECT_TRUE(ValidateNodeName("a-b"));
  EXPECT_TRUE(ValidateNamespace("relative"));
}

}  // namespace
}  // namespace robot::ros2
