// The tunnel's frames byte for byte, both ways, the closing status of an error,
// and how a request message is put together from its frames.
#include "grpctunnel/frames.h"

#include <gtest/gtest.h>

#include "grpctunnel/reassembly.h"
#include "robotlib/configure/grpc_status.h"

namespace robot::grpctunnel {
namespace {

// Two lowercase digits per byte, high nibble first: a byte 0x2a becomes "2a".
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Blanks are dropped so golden strings can group their fields. A trailing odd digit is ignored.
std::string Unhex(std::string hex) {
  std::erase(hex, ' ');
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

struct GoldenRow {
  const char* name;
  // Not owned: it points at messages local to the test.
  google::protobuf::Message* frame;
  const char* hex;
};

TEST(FramesTest, GoldenBytes) {
  tunnelpb::ClientToServer half_close;
  half_close.mutable_half_close();
  tunnelpb::ClientToServer cancel;
  cancel.set_stream_id(-1);
  cancel.mutable_cancel();
  tunnelpb::ClientToServer new_stream;
  new_stream.set_stream_id(1);
  new_stream.mutable_new_stream()->set_method_name("/a/b");
  (*new_stream.mutable_new_stream()->mutable_request_headers()->mutable_md())["k"].add_val("v");

  tunnelpb::ServerToClient headers;
  headers.set_stream_id(7);
  ToProto({}, headers.mutable_response_headers());
  tunnelpb::ServerToClient message;
  message.set_stream_id(1);
  message.mutable_response_message()->set_size(2);
  message.mutable_response_message()->set_data("\x08\x01");
  tunnelpb::ServerToClient close_ok;
  close_ok.set_stream_id(7);
  ToProto({}, close_ok.mutable_close_stream()->mutable_response_trailers());
  // A nil error gives no status, so an OK close carries trailers instead, as close_ok does.
  ASSERT_FALSE(ClosingStatus(Error()).has_value());
  tunnelpb::ServerToClient close_eof;
  close_eof.set_stream_id(7);
  *close_eof.mutable_close_stream()->mutable_status() = *ClosingStatus(Error("EOF"));

  const std::vector<GoldenRow> rows = {
      {"C2S id 0 half_close", &half_close, "2a00"},
      {"C2S id -1 cancel", &cancel, "08ffffffffffffffffff01 3200"},
      {"C2S new_stream with a header", &new_stream, "0801 1212 0a042f612f62 120a 0a08 0a016b 1203 0a0176"},
      {"S2C empty headers", &headers, "0807 1200"},
      {"S2C response message", &message, "0801 1a06 0802 12020801"},
      {"S2C close OK, empty trailers", &close_ok, "0807 2a02 0a00"},
      {"S2C status-only close", &close_eof, "0807 2a09 1207 0802 1203454f46"},
  };
  // Each row pins both directions: the built frame must serialize to the golden bytes, and the
  // golden bytes must parse back to an equal encoding.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Hex(row.frame->SerializeAsString()), Hex(Unhex(row.hex)));
    // New makes an empty message of the same concrete type as the frame, so one loop covers both
    // frame directions.
    std::unique_ptr<google::protobuf::Message> parsed(row.frame->New());
    ASSERT_TRUE(parsed->ParseFromString(Unhex(row.hex)));
    EXPECT_EQ(parsed->SerializeAsString(), row.frame->SerializeAsString());
  }
}

TEST(FramesTest, PresenceAfterParsing) {
  tunnelpb::ServerToClient f;
  ASSERT_TRUE(f.ParseFromString(Unhex("0807 2a02 0a00")));
  // An empty trailers submessage still counts as present after parsing, which is how an OK close
  // is told apart from a status-only one.
  EXPECT_TRUE(f.close_stream().has_response_trailers());
  EXPECT_FALSE(f.close_stream().has_status());
  tunnelpb::ClientToServer c;
  ASSERT_TRUE(c.ParseFromString(Unhex("0801 3a00")));  // field 7: unknown to us, no member
  EXPECT_EQ(c.frame_case(), tunnelpb::ClientToServer::FRAME_NOT_SET);
}

TEST(FramesTest, Metadata) {
  // The key stays as written: the proto ends with one "X-Mixed" entry holding both values, "a"
  // then "b".
  rpc::Metadata md{{"X-Mixed", "a"}};
  MergeMetadata(md, {{"X-Mixed", "b"}, {"k", "v"}});
  tunnelpb::Metadata proto;
  ToProto(md, &proto);
  ASSERT_EQ(proto.md().count("X-Mixed"), 1u);
  EXPECT_EQ(proto.md().at("X-Mixed").val_size(), 2);
  EXPECT_EQ(FromProto(proto), md);
}

// No stream id is set: these frames go straight to Reassembly, one message at a time.
tunnelpb::ClientToServer Envelope(int32_t size, std::string data) {
  tunnelpb::ClientToServer f;
  f.mutable_request_message()->set_size(size);
  f.mutable_request_message()->set_data(std::move(data));
  return f;
}

tunnelpb::ClientToServer More(std::string data) {
  tunnelpb::ClientToServer f;
  f.set_more_request_data(std::move(data));
  return f;
}

TEST(ReassemblyTest, EnvelopeAndContinuations) {
  // Exactly kMaxRequestSize bytes. The over-the-cap case shows that this is 4194304.
  const std::string max(kMaxRequestSize, 'm');
  const struct {
    const char* name;
    std::vector<tunnelpb::ClientToServer> frames;
    std::string message;    // when every frame was taken and the message is whole
    int code = -1;          // else the violation's status code
    std::string text = {};  // and its message
    size_t taken = 0;       // frames taken before the violation (the violating one included)
  } cases[] = {
      {"whole in the envelope", {Envelope(3, "abc")}, "abc"},
      {"empty message", {Envelope(0, "")}, ""},
      {"in three pieces", {Envelope(6, "ab"), More("cd"), More("ef")}, "abcdef"},
      {"empty continuation", {Envelope(2, "a"), More(""), More("b")}, "ab"},
      {"exactly the cap", {Envelope(kMaxRequestSize, max)}, max},
      {"over the cap",
       {Envelope(kMaxRequestSize + 1, "")},
       "",
       8,
       "received message larger than max (4194305 vs. 4194304)",
       1},
      {"overshoot in the envelope",
       {Envelope(2, "abc")},
       "",
       3,
       "received more data than indicated by request message envelope",
       1},
      {"overshoot in a continuation",
       {Envelope(3, "ab"), More("cd")},
       "",
       3,
       "received more data than indicated by request message envelope",
       2},
      {"redundant envelope",
       {Envelope(4, "ab"), Envelope(2, "cd")},
       "",
       3,
       "received redundant request message envelope",
       2},
      {"continuation first", {More("ab")}, "", 3, "never received envelope for request message", 1},
      {"frame with no member",
       {Envelope(4, "ab"), tunnelpb::ClientToServer()},
       "",
       3,
       "unrecognized frame type: <nil>",
       2},
  };
  // A new Reassembly per case. A case ends at its first error, so frames after a violation are
  // never added.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembly r;
    Error err;
    size_t taken = 0;
    for (auto frame : c.frames) {
      ++taken;
      err = r.Add(frame);
      if (err) break;
      // On a valid case, Complete turns true only on the last frame. On a failing case, it is
      // checked for the frames before the violating one, which must all be incomplete.
      EXPECT_EQ(r.Complete(), taken == c.frames.size()) << "whole only with its last frame";
    }
    if (c.code < 0) {
      ASSERT_FALSE(err) << err.message();
      ASSERT_TRUE(r.Complete());
      EXPECT_EQ(r.Take(), c.message);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(taken, c.taken);
    // Code 8 for a size over the cap and 3 for every other violation, as the table lists.
    EXPECT_EQ(err.code(), c.code);
    // StatusMessage gives the status text without its code.
    EXPECT_EQ(configure::StatusMessage(err), c.text);
  }
}

}  // namespace
}  // namespace robot::grpctunnel
