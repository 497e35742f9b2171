// The dispatcher and tunnelled calls over a fake tunnel: request assembly and
// its limits, method names and ids, the response frames, cancel and the end
// of the tunnel.
#include "grpctunnel/dispatcher.h"

#include <gmock/gmock.h>
#include <google/rpc/status.pb.h>
#include <gtest/gtest.h>

#include "robotlib/configure/grpc_status.h"
#include "tunnel_test_util.h"

namespace robot::grpctunnel::testing {
namespace {

using ::testing::ElementsAre;

// One tag byte, one length byte and the three value bytes of the serialized BytesValue.
const std::string kAbc = Bytes("abc");  // 5 bytes

// One case: the frames pushed on stream 1 after its new_stream, and the Describe text of
// everything the robot sent back on stream 1 up to its first close.
struct RequestRow {
  const char* name;
  std::vector<Frame> frames;  // after new_stream on id 1 of the probe's Unary
  std::string expect;
};

TEST(RequestSideTest, AssemblyAndViolations) {
  // A tag byte and a four-byte length varint come on top of the 4194299 value bytes, giving
  // 4194304 bytes, which the cap rows show is exactly the largest size accepted.
  const std::string big = Bytes(std::string(4194299, 'x'));  // 4194304 bytes encoded
  ASSERT_EQ(big.size(), 4194304u);
  // The envelope carries the first 1000000 bytes. Continuations at offsets 1000000 to 4000000
  // follow: four of 1000000 bytes, then one of 194304.
  std::vector<Frame> big_frames{Envelope(1, 4194304, big.substr(0, 1000000))};
  for (size_t off = 1000000; off < big.size(); off += 1000000) big_frames.push_back(More(1, big.substr(off, 1000000)));
  big_frames.push_back(HalfClose(1));
  // The envelope declares 5 bytes but brings none, so all of kAbc arrives one byte per
  // continuation.
  std::vector<Frame> bytewise{Envelope(1, 5, "")};
  for (char c : kAbc) bytewise.push_back(More(1, std::string(1, c)));
  bytewise.push_back(HalfClose(1));

  // Rows up to the 4194304-byte one are echoed whole. The echo comes back as an envelope of 16384
  // bytes plus 255 continuations of 16384, since 256 × 16384 = 4194304. Later rows show the status
  // each violation closes with: 3 for a bad frame order or size (a size of -1 included), 8 for a
  // size over the cap, and 2 "EOF" when half_close comes with no message.
  const std::vector<RequestRow> rows = {
      {"size 5 as 3+2", {Envelope(1, 5, kAbc.substr(0, 3)), More(1, kAbc.substr(3)), HalfClose(1)}, "H M5/5 Ct"},
      {"size 0, no data", {Envelope(1, 0, ""), HalfClose(1)}, "H M0/0 Ct"},
      {"empty envelope, 1-byte pieces", bytewise, "H M5/5 Ct"},
      {"4194304 bytes in pieces", big_frames, "H M4194304/16384" + std::string(255, '*') + " Ct"},
      {"size 3 with 4 bytes",
       {Envelope(1, 3, "abcd")},
       "H Ct(3 received more data than indicated by request message envelope)"},
      {"overshooting continuation",
       {Envelope(1, 3, "ab"), More(1, "cd")},
       "H Ct(3 received more data than indicated by request message envelope)"},
      {"size -1", {Envelope(1, -1, "")}, "H Ct(3 received more data than indicated by request message envelope)"},
      {"continuation first", {More(1, "ab")}, "H Ct(3 never received envelope for request message)"},
      {"second envelope",
       {Envelope(1, 5, "ab"), Envelope(1, 5, "ab")},
       "H Ct(3 received redundant request message envelope)"},
      {"no member", {NoMember(1)}, "H Ct(3 unrecognized frame type: <nil>)"},
      {"size over the cap",
       {Envelope(1, 4194305, "")},
       "H Ct(8 received message larger than max (4194305 vs. 4194304))"},
      {"size 2147483647 with 1 byte",
       {Envelope(1, 2147483647, "a")},
       "H Ct(8 received message larger than max (2147483647 vs. 4194304))"},
      {"only half_close", {HalfClose(1)}, "H Ct(2 EOF)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh bench per row, so one row's closed stream or failed call cannot affect the next.
    TunnelBench bench;
    bench.Start();
    bench.tunnel->Push(NewStream(1, "/test.Probe/Unary"));
    for (const auto& f : row.frames) bench.tunnel->Push(f);
    // After this wait the stream is closed, so the frames read are final.
    std::string got = Describe(bench.tunnel->WaitClosed(1));
    // Continuations of 16384 bytes shown as one mark each.
    for (size_t pos; (pos = got.find(" +16384")) != std::string::npos;) got.replace(pos, 7, "*");
    EXPECT_EQ(got, row.expect);
    // Only the rows whose reply is one 5-byte message check that the echoed bytes are kAbc itself.
    if (row.expect.find("M5/5") != std::string::npos) {
      EXPECT_THAT(Messages(bench.tunnel->Sent(1)), ElementsAre(kAbc));
    }
    // Ends the tunnel and waits for ServeStream to return before the next row.
    bench.Stop();
  }
}

// UploadFile takes a single request, so a second whole message is refused with code 3 even before
// any half_close.
TEST(RequestSideTest, SecondRequestOfAUnaryMethod) {
  TunnelBench bench;
  bench.Start();
  robot_upload_data::UploadFileRequest req;
  req.set_metapath("a.meta");
  const std::string bytes = req.SerializeAsString();
  bench.tunnel->Push(NewStream(1, kUploadFile));
  bench.tunnel->Push(Message(1, bytes));
  bench.tunnel->Push(Message(1, bytes));
  EXPECT_EQ(Describe(bench.tunnel->WaitClosed(1)),
            "H Ct(3 Already received request for non-client-stream method "
            "robot_upload_data.RobotUploadDataService/UploadFile)");
}

TEST(RequestSideTest, UnaryRequestWaitsForHalfClose) {
  TunnelBench bench;
  bench.Start();
  // The method name has no leading slash, yet the probe's Unary handler runs once half_close
  // arrives.
  bench.tunnel->Push(NewStream(1, "test.Probe/Unary"));
  bench.tunnel->Push(Message(1, kAbc));
  // A later call completes: the first one's frames were all taken in.
  EXPECT_EQ(Describe(bench.Call(2, kGetVersion, "")), "H M16/16 Ct");
  // The whole request is in, but the handler has not run: a unary call waits for half_close.
  EXPECT_EQ(bench.probe.unary_calls.load(), 0);
  EXPECT_TRUE(bench.tunnel->Sent(1).empty());
  bench.tunnel->Push(HalfClose(1));
  EXPECT_EQ(Describe(bench.tunnel->WaitClosed(1)), "H M5/5 Ct");
  EXPECT_EQ(bench.probe.unary_calls.load(), 1);
}

// One bidi call and 99 unary calls are held inside their handlers, so 100 tasks are live. A new
// stream is then refused with code 8 and no headers. A stream frees its slot only when its task
// thread ends, not when it is closed on the wire.
TEST(RequestSideTest, LiveCallLimit) {
  TunnelBench bench;
  bench.probe.unary = [&](rpc::CallContext&, const BytesValue& r) -> Result<rpc::MessagePtr> {
    // Only requests whose value is "hold" block. The later kAbc call echoes at once.
    if (r.value() == "hold") bench.gate.Wait();
    return rpc::MessagePtr(std::make_unique<BytesValue>(r));
  };
  // A gate of its own lets the test end the bidi task alone while the 99 unary tasks stay blocked
  // on bench.gate.
  Gate one;  // holds the call released early
  bench.probe.streaming = [&](rpc::ServerStream&) -> Error {
    one.Wait();
    return Error();
  };
  bench.Start();
  bench.tunnel->Push(NewStream(1000, "test.Probe/Bidi"));
  for (int id = 1; id < 100; ++id) {
    bench.tunnel->Push(NewStream(id, "test.Probe/Unary"));
    bench.tunnel->Push(Message(id, Bytes("hold")));
    bench.tunnel->Push(HalfClose(id));
  }
  // All 99 unary handlers have reached the gate, so every call is live before the 101st is tried.
  ASSERT_TRUE(bench.gate.WaitWaiting(99));
  ASSERT_TRUE(one.WaitWaiting(1));

  bench.tunnel->Push(NewStream(200, "test.Probe/Unary"));
  EXPECT_EQ(Describe(bench.tunnel->WaitClosed(200)), "C(8 too many concurrent streams)");
  // Cancelled on the wire, its task still runs: still refused.
  bench.tunnel->Push(Cancel(1));
  // Stream 1 is closed with code 2, but its handler is still blocked at the gate.
  EXPECT_EQ(Describe(bench.tunnel->WaitClosed(1)), "H Ct(2 context canceled)");
  bench.tunnel->Push(NewStream(201, "test.Probe/Unary"));
  EXPECT_EQ(Describe(bench.tunnel->WaitClosed(201)), "C(8 too many concurrent streams)");
  // One task ends: one more call fits.
  one.Open();
  // The streaming handler returns a nil Error, so stream 1000 closes with trailers and no status.
  EXPECT_EQ(Describe(bench.tunnel->WaitClosed(1000)), "H Ct");
  // Waits for the task thread to return, which is what frees its slot, not for the close frame.
  ASSERT_TRUE(bench.tasks.WaitDone(1));
  EXPECT_EQ(Describe(bench.Call(202, "test.Probe/Unary", kAbc)), "H M5/5 Ct");
}

TEST(RequestSideTest, TaskThatCannotStart) {
  TunnelBench bench;
  bench.Start();
  // The next task start throws, as a thread that cannot be created would.
  bench.tasks.FailNext();
  bench.tunnel->Push(NewStream(4, "test.Probe/Unary"));
  EXPECT_EQ(Describe(bench.tunnel->WaitClosed(4)), "C(8 too many concurrent streams)");
  // The id left the table: the same id opens a call.
  EXPECT_EQ(Describe(bench.Call(4, "test.Probe/Unary", kAbc)), "C(8 too many concurrent streams) H M5/5 Ct");
}

}  // namespace
}  // namespace robot::grpctunnel::testing
