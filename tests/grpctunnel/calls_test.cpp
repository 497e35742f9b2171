// Tunnelled calls over a fake tunnel: method names and ids, the response
// frames a handler produces, cancel, and the end of the tunnel.
#include <gmock/gmock.h>
#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include "google/rpc/status.pb.h"
#include "robotlib/configure/grpc_status.h"
#include "support/log_capture.h"
#include "tunnel_test_util.h"

namespace robot::grpctunnel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Bytes("abc") is a serialized BytesValue: one tag byte, one length byte and three bytes of text,
// which is why each echo of it below shows as a 5-byte response message.
const std::string kAbc = Bytes("abc");

TEST(NamesTest, LeadingSlashAndMethod) {
  TunnelBench bench;
  std::vector<std::string> methods;
  std::mutex mu;
  bench.probe.unary = [&](rpc::CallContext& ctx, const BytesValue& r) -> Result<rpc::MessagePtr> {
    std::lock_guard lock(mu);
    methods.push_back(ctx.transport->Method());
    return rpc::MessagePtr(std::make_unique<BytesValue>(r));
  };
  bench.Start();
  // Call returns every frame sent so far for that id; an echo of kAbc is expected as "H M5/5 Ct":
  // a header frame, one 5-byte message sent whole, then a close with no error.
  EXPECT_EQ(Describe(bench.Call(1, "/test.Probe/Unary", kAbc)), "H M5/5 Ct");
  EXPECT_EQ(Describe(bench.Call(2, "test.Probe/Unary", kAbc)), "H M5/5 Ct");
  // The handler sees the method name without its leading slash, whichever form the cloud sent.
  EXPECT_THAT(methods, ElementsAre("test.Probe/Unary", "test.Probe/Unary"));
  // kGetVersion + 1 drops the name's first character; both forms must get the same response
  // messages.
  EXPECT_EQ(Messages(bench.Call(3, kGetVersion, "")), Messages(bench.Call(4, kGetVersion + 1, "")));
}

// Each refused name closes the stream at once (code 12 for an unknown method, 3 for a malformed
// name), and the id is then free for a good call.
TEST(NamesTest, RefusedNamesThenTheSameIdWorks) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"//x/y", "C(12 /x/y not implemented)"},
      {"svc/", "C(12 svc/ not implemented)"},
      {"test.Probe/Nope", "C(12 test.Probe/Nope not implemented)"},
      {"robot_upload_data.RobotUploadDataService",
       "C(3 robot_upload_data.RobotUploadDataService is not a well-formed method name)"},
      {"", "C(3  is not a well-formed method name)"},
  };
  TunnelBench bench;
  bench.Start();
  int64_t id = 10;
  for (const auto& [name, expect] : rows) {
    SCOPED_TRACE(name);
    bench.tunnel->Push(NewStream(id, name));
    EXPECT_EQ(Describe(bench.tunnel->WaitClosed(id)), expect);
    // Call's frames include the earlier refusal for the same id, so the expected text is the
    // refusal followed by a full echo.
    EXPECT_EQ(Describe(bench.Call(id, "test.Probe/Unary", kAbc)), expect + " H M5/5 Ct");
    ++id;
  }
}

// Ids are taken as they come: zero and negative ids serve normally, and a finished id can be
// opened again.
TEST(IdsTest, ZeroNegativeReuseAndUnknownIds) {
  TunnelBench bench;
  bench.Start();
  // Frames for ids never opened: no answer at all.
  bench.tunnel->Push(Message(55, kAbc));
  bench.tunnel->Push(HalfClose(55));
  bench.tunnel->Push(Cancel(55));
  EXPECT_EQ(Describe(bench.Call(0, "test.Probe/Unary", kAbc)), "H M5/5 Ct");
  EXPECT_EQ(Describe(bench.Call(-1, "test.Probe/Unary", kAbc)), "H M5/5 Ct");
  // Id 0 was used once already, so its frames accumulate: two echoes of three frames each.
  EXPECT_EQ(Describe(bench.Call(0, "test.Probe/Unary", kAbc)), "H M5/5 Ct H M5/5 Ct");
  // Frames for a finished id are dropped too.
  bench.tunnel->Push(Message(0, kAbc));
  EXPECT_EQ(Describe(bench.Call(9, "test.Probe/Unary", kAbc)), "H M5/5 Ct");
  EXPECT_TRUE(bench.tunnel->Sent(55).empty());
  // Six frames for id 0 means the message pushed after the second call finished added nothing.
  EXPECT_EQ(bench.tunnel->Sent(0).size(), 6u);
}

// A cancelled call's handler can still be running when its id is reused; its late end must not
// remove the new call's record.
TEST(IdsTest, StaleFinishLeavesTheNewCall) {
  TunnelBench bench;
  Gate first;
  std::atomic<int> calls{0};
  Error late_send;
  bench.probe.streaming = [&](rpc::ServerStream& s) -> Error {
    // Only the first call parks on the gate; the second behaves as a plain one-message echo.
    if (++calls == 1) {
      first.Wait();
      late_send = s.SendMsg(BytesValue());
      return Error();
    }
    BytesValue r;
    if (Error err = s.RecvMsg(r)) return err;
    return s.SendMsg(r);
  };
  bench.Start();
  bench.tunnel->Push(NewStream(5, "test.Probe/ClientStream"));
  ASSERT_TRUE(first.WaitWaiting(1));
  bench.tunnel->Push(Cancel(5));
  // Cancel answers at once with code 2 "context canceled" while the handler is still blocked.
  EXPECT_EQ(Describe(bench.tunnel->WaitClosed(5)), "H Ct(2 context canceled)");
  bench.tunnel->Push(NewStream(5, "test.Probe/ClientStream"));
  first.Open();
  ASSERT_TRUE(bench.tasks.WaitDone(1));
  // The old handler's send after its stream was finished is refused rather than sent under the
  // reused id.
  EXPECT_EQ(late_send.message(), "already finished");
  // The old call's finish left the new record in the table.
  bench.tunnel->Push(Message(5, kAbc));
  bench.tunnel->Push(HalfClose(5));
  // WaitSent waits for five frames on id 5: the two of the cancelled call and the three of the new
  // echo.
  EXPECT_EQ(Describe(bench.tunnel->WaitSent(5, 5)), "H Ct(2 context canceled) H M5/5 Ct");
}

// Opening an id that is still live is a tunnel error: serving returns it, the tunnel is cancelled,
// and the running handlers are cancelled too.
TEST(IdsTest, NewStreamWithALiveIdEndsTheTunnel) {
  TunnelBench bench;
  std::mutex mu;
  std::vector<std::string> read_errors;
  bench.probe.streaming = [&](rpc::ServerStream& s) -> Error {
    BytesValue r;
    Error err = s.RecvMsg(r);
    std::lock_guard lock(mu);
    read_errors.push_back(err.message());
    return err;
  };
  bench.Start();
  bench.tunnel->Push(NewStream(7, "test.Probe/Bidi"));
  bench.tunnel->Push(NewStream(8, "test.Probe/Bidi"));
  bench.tunnel->Push(NewStream(7, "test.Probe/Bidi"));
  auto [started, err] = bench.serving.get();
  EXPECT_TRUE(started);
  // The third new_stream, reusing the live id 7, is what ends the tunnel.
  EXPECT_EQ(err.message(), "cannot create stream ID 7: already exists");
  EXPECT_TRUE(bench.tunnel->cancelled());
  bench.tasks.JoinAll();
  // Only two handlers ran, both unblocked by the tunnel's cancellation; the duplicate new_stream
  // never started a third.
  EXPECT_THAT(read_errors, ElementsAre("context canceled", "context canceled"));
  // The streaming handler sends nothing before reading, so no header was ever sent for id 7.
  EXPECT_TRUE(bench.tunnel->Sent(7).empty());
}

// One handler outcome and the frames it must produce.
struct ResultRow {
  const char* name;
  std::function<Result<rpc::MessagePtr>()> handler;
  std::string expect;
};

TEST(ResponseTest, HandlerResults) {
  google::rpc::Status with_details;
  with_details.set_code(9);
  with_details.set_message("not now");
  google::protobuf::Any any;
  any.set_type_url("type.googleapis.com/google.protobuf.BytesValue");
  any.set_value(Bytes("why"));
  *with_details.add_details() = any;
  // A status error carrying code 9 and one BytesValue detail, in google.rpc.Status form, as the
  // detail rows need.
  const Error detailed =
      Error::WithCode(9, "rpc error: code = FailedPrecondition desc = not now", with_details.SerializeAsString());

  // Errors without a status become code 2; status errors keep their code even when wrapped in
  // another error's text; thrown values of any type become code 13 "panic".
  const std::vector<ResultRow> rows = {
      {"plain error", [] { return Result<rpc::MessagePtr>(Error("disk on fire")); }, "H Ct(2 disk on fire)"},
      {"status error", [] { return Result<rpc::MessagePtr>(rpc::StatusErrorf(rpc::Code::kNotFound, "x")); },
       "H Ct(5 x)"},
      {"status with details", [&] { return Result<rpc::MessagePtr>(detailed); }, "H Ct(9 not now)"},
      {"wrapped status", [&] { return Result<rpc::MessagePtr>(Error("upload: " + detailed.message(), detailed)); },
       "H Ct(9 upload: rpc error: code = FailedPrecondition desc = not now)"},
      {"throws", []() -> Result<rpc::MessagePtr> { throw std::runtime_error("boom"); }, "H Ct(13 panic)"},
      {"throws a non-exception", []() -> Result<rpc::MessagePtr> { throw 42; }, "H Ct(13 panic)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TunnelBench bench;
    bench.probe.unary = [&](rpc::CallContext&, const BytesValue&) { return row.handler(); };
    bench.Start();
    auto frames = bench.Call(1, "test.Probe/Unary", kAbc);
    EXPECT_EQ(Describe(frames), row.expect);
    // Only the rows whose status carries the detail check that it reaches close_stream intact.
    if (std::string(row.name).find("details") != std::string::npos ||
        std::string(row.name).find("wrapped") != std::string::npos) {
      ASSERT_EQ(frames.back().close_stream().status().details_size(), 1);
      EXPECT_EQ(frames.back().close_stream().status().details(0).value(), Bytes("why"));
    }
  }
}

// A method that is not server-streaming may send one response; a second SendMsg fails with code
// 13, and that error closes the stream.
TEST(ResponseTest, SecondResponseOfANonServerStreamingMethod) {
  TunnelBench bench;
  Error second;
  bench.probe.streaming = [&](rpc::ServerStream& s) -> Error {
    if (Error err = s.SendMsg(BytesValue())) return err;
    second = s.SendMsg(BytesValue());
    return second;
  };
  bench.Start();
  bench.tunnel->Push(NewStream(1, "test.Probe/ClientStream"));
  // The empty BytesValue serializes to zero bytes, hence "M0/0".
  EXPECT_EQ(Describe(bench.tunnel->WaitClosed(1)),
            "H M0/0 Ct(13 Already sent response for non-server-stream method test.Probe/ClientStream)");
  bench.tunnel->Push(NewStream(2, "test.Probe/ServerStream"));
  bench.tunnel->Push(Message(2, kAbc));
  bench.tunnel->Push(Message(2, kAbc));
  bench.tunnel->Push(HalfClose(2));
  // The server-streaming method may send any number of responses, here one per request.
  EXPECT_EQ(Describe(bench.tunnel->WaitClosed(2)), "H M0/0 M0/0 Ct");
}

// A message is sent in pieces of at most 16384 bytes; "M<total>/<first>" is the first piece and
// each "+n" is a further piece, e.g. 40000 = 16384 + 16384 + 7232.
TEST(ResponseTest, Chunking) {
  // Encoded sizes 0, 16384, 16385 and 40000 (tag, length varint, payload).
  const std::vector<std::pair<size_t, std::string>> rows = {
      {0, "H M0/0 Ct"},
      {16381, "H M16384/16384 Ct"},
      {16382, "H M16385/16384 +1 Ct"},
      {39996, "H M40000/16384 +16384 +7232 Ct"},
  };
  TunnelBench bench;
  bench.Start();
  int64_t id = 1;
  for (const auto& [payload, expect] : rows) {
    SCOPED_TRACE(expect);
    // Payload 0 is sent as an empty request rather than as Bytes of an empty string.
    const std::string request = payload == 0 ? "" : Bytes(std::string(payload, 'p'));
    auto frames = bench.Call(id++, "test.Probe/Unary", request);
    EXPECT_EQ(Describe(frames), expect);
    EXPECT_THAT(Messages(frames), ElementsAre(request));
  }
}

// Headers are merged until the first send and refused after it; trailers from the stream and from
// the transport are joined in call order.
TEST(ResponseTest, HeadersAndTrailers) {
  TunnelBench bench;
  std::mutex mu;
  std::vector<std::string> errors;
  auto note = [&](const Error& e) {
    std::lock_guard lock(mu);
    errors.push_back(e ? e.message() : "nil");
  };
  bench.probe.streaming = [&](rpc::ServerStream& s) -> Error {
    BytesValue r;
    if (Error err = s.RecvMsg(r)) return err;
    const std::string& what = r.value();
    if (what == "send-empty") {
      note(s.SendHeader({}));
    } else if (what == "merge") {
      note(s.SetHeader({{"k", "1"}, {"X-Mixed", "a"}}));
      note(s.SetHeader({{"k", "2"}}));
      s.SetTrailer({{"t", "z"}});
      note(s.Context().transport->SetTrailer({{"t", "y"}}));
    }
    if (Error err = s.SendMsg(r)) return err;
    if (what == "late") note(s.SetHeader({{"k", "3"}}));
    return Error();
  };
  bench.Start();
  // Message sizes are the encoded requests echoed back: "send-empty" is 10 bytes plus tag and
  // length, giving 12; "merge" gives 7 and "late" 6.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"send-empty", "H M12/12 Ct"},
      {"merge", "H{X-Mixed=a,k=1,k=2} M7/7 Ct"},
      {"late", "H M6/6 Ct"},
  };
  int64_t id = 1;
  for (const auto& [what, expect] : rows) {
    SCOPED_TRACE(what);
    auto frames = bench.Call(id++, "test.Probe/ClientStream", Bytes(what));
    EXPECT_EQ(Describe(frames), expect);
    if (what == "merge") {
      const auto& trailers = frames.back().close_stream().response_trailers().md();
      ASSERT_EQ(trailers.count("t"), 1u);
      EXPECT_THAT(trailers.at("t").val(), ElementsAre("z", "y"));
    }
  }
  // Four calls succeed (SendHeader, two SetHeader, the transport's SetTrailer); only the SetHeader
  // after the first send fails.
  EXPECT_THAT(errors, ElementsAre("nil", "nil", "nil", "nil", "already sent headers"));
}

// Request headers keep repeated keys in order, and the tunnel's own metadata, given to Start,
// reaches the handler separately.
TEST(ResponseTest, RequestHeadersAndTunnelMetadataReachTheHandler) {
  TunnelBench bench;
  rpc::CallContext seen;
  bench.probe.unary = [&](rpc::CallContext& ctx, const BytesValue& r) -> Result<rpc::MessagePtr> {
    seen.metadata = ctx.metadata;
    seen.tunnel_metadata = ctx.tunnel_metadata;
    return rpc::MessagePtr(std::make_unique<BytesValue>(r));
  };
  bench.Start({{"hostname", "h"}});
  bench.tunnel->Push(NewStream(1, "test.Probe/Unary", {{"X-Mixed", "v1"}, {"X-Mixed", "v2"}}));
  bench.tunnel->Push(Message(1, kAbc));
  bench.tunnel->Push(HalfClose(1));
  bench.tunnel->WaitClosed(1);
  EXPECT_EQ(seen.metadata, (rpc::Metadata{{"X-Mixed", "v1"}, {"X-Mixed", "v2"}}));
  EXPECT_EQ(seen.tunnel_metadata, (rpc::Metadata{{"hostname", "h"}}));
}

// Cancel closes the stream while the handler is blocked; what the handler does afterwards must not
// reach the tunnel.
TEST(CancelTest, WhileTheHandlerRuns) {
  TunnelBench bench;
  Gate reply;
  Error late_send;
  Error late_trailer;
  // Starts true so that the handler's read of ctx.stop is seen to return false.
  bool stopped = true;
  bench.probe.unary = [&](rpc::CallContext& ctx, const BytesValue& r) -> Result<rpc::MessagePtr> {
    reply.Wait();
    stopped = ctx.stop.stop_requested();
    late_trailer = ctx.transport->SetTrailer({{"k", "v"}});
    return rpc::MessagePtr(std::make_unique<BytesValue>(r));
  };
  bench.Start();
  bench.tunnel->Push(NewStream(1, "test.Probe/Unary"));
  bench.tunnel->Push(Message(1, kAbc));
  bench.tunnel->Push(HalfClose(1));
  ASSERT_TRUE(reply.WaitWaiting(1));
  bench.tunnel->Push(Cancel(1));
  EXPECT_EQ(Describe(bench.tunnel->WaitClosed(1)), "H Ct(2 context canceled)");
  reply.Open();
  ASSERT_TRUE(bench.tasks.WaitDone(1));
  EXPECT_FALSE(stopped);
  // Setting a trailer after the close is refused with "already finished".
  EXPECT_EQ(late_trailer.message(), "already finished");
  // Sentinel: a later call completes, and nothing more came for id 1.
  EXPECT_EQ(Describe(bench.Call(2, "test.Probe/Unary", kAbc)), "H M5/5 Ct");
  EXPECT_EQ(Describe(bench.tunnel->Sent(1)), "H Ct(2 context canceled)");
}

// A handler blocked in RecvMsg is released by cancel with "context canceled".
TEST(CancelTest, WhileWaitingForTheRequest) {
  TunnelBench bench;
  Error read;
  bench.probe.streaming = [&](rpc::ServerStream& s) -> Error {
    BytesValue r;
    read = s.RecvMsg(r);
    return read;
  };
  bench.Start();
  bench.tunnel->Push(NewStream(1, "test.Probe/Bidi"));
  bench.tunnel->Push(Cancel(1));
  EXPECT_EQ(Describe(bench.tunnel->WaitClosed(1)), "H Ct(2 context canceled)");
  ASSERT_TRUE(bench.tasks.WaitDone(1));
  EXPECT_EQ(read.message(), "context canceled");
}

// A handler that never reads its requests must not stop frames for other streams from being
// served.
TEST(LifecycleTest, HandlerThatStopsReadingDoesNotStallTheTunnel) {
  TunnelBench bench;
  bench.probe.streaming = [&](rpc::ServerStream&) -> Error {
    bench.gate.Wait();
    return Error();
  };
  bench.Start();
  bench.tunnel->Push(NewStream(1, "test.Probe/Bidi"));
  for (int i = 0; i < 5; ++i) bench.tunnel->Push(Message(1, kAbc));  // the loop blocks on the second
  ASSERT_TRUE(bench.gate.WaitWaiting(1));
  bench.gate.Open();
  // Call 2 is answered while call 1's handler has read nothing.
  EXPECT_EQ(Describe(bench.Call(2, kGetVersion, "")), "H M16/16 Ct");
  // Call 1's close is sent by its own task after its request side ended: no order against call 2's frames.
  EXPECT_EQ(Describe(bench.tunnel->WaitClosed(1)), "H Ct");
}

// When the tunnel ends, a handler blocked reading and one blocked sending both end with "context
// canceled".
TEST(LifecycleTest, TunnelEndsDuringReadAndSend) {
  TunnelBench bench;
  std::mutex mu;
  std::map<std::string, std::string> errors;  // method -> the handler's error
  bench.probe.streaming = [&](rpc::ServerStream& s) -> Error {
    BytesValue r;
    Error err = s.RecvMsg(r);
    if (!err) err = s.SendMsg(r);  // 40000 bytes: blocks in the first piece
    std::lock_guard lock(mu);
    errors[s.Context().transport->Method()] = err.message();
    return err;
  };
  bench.Start();
  bench.tunnel->Push(NewStream(1, "test.Probe/ClientStream"));  // waits in RecvMsg
  // From here sends stall, so stream 2's 40000-byte echo blocks in its first piece.
  bench.tunnel->BlockSends();
  bench.tunnel->Push(NewStream(2, "test.Probe/Bidi"));
  bench.tunnel->Push(Message(2, Bytes(std::string(40000, 's'))));
  ASSERT_TRUE(bench.tunnel->WaitSendBlocked());
  // The end error is returned by serving in its rpc error text form.
  bench.tunnel->End(configure::StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")));
  auto [started, err] = bench.serving.get();
  EXPECT_EQ(err.message(), "rpc error: code = Unavailable desc = gone");
  bench.tasks.JoinAll();
  EXPECT_EQ(errors["test.Probe/ClientStream"], "context canceled");
  EXPECT_EQ(errors["test.Probe/Bidi"], "context canceled");
}

// Stop ends the tunnel cleanly; afterwards GracefulStop makes the server refuse new tunnels with
// code 14.
TEST(ServerTest, CleanEndAndServeAfterGracefulStop) {
  TunnelBench bench;
  bench.Start();
  auto [started, err] = bench.Stop();
  EXPECT_TRUE(started);
  EXPECT_FALSE(err);
  // The service serves tunnel after tunnel: the registry must let go of each ended one.
  EXPECT_EQ(bench.tunnel.use_count(), 1);
  // GracefulStop follows the clean end, so the refusal below comes from the stop and not from a
  // busy server.
  bench.server->GracefulStop();
  auto [again, refused] = bench.server->ServeStream(std::make_shared<FakeTunnel>(), {});
  EXPECT_FALSE(again);
  EXPECT_EQ(refused.code(), 14);
  EXPECT_EQ(refused.message(), "rpc error: code = Unavailable desc = server is shutting down");
}

// Registering a service name twice exits the process with code 1 and names the service.
TEST(ServerDeathTest, NameRegisteredTwice) {
  EXPECT_EXIT(
      {
        ReverseTunnelServer server;
        Probe probe;
        server.RegisterService(probe.Desc());
        server.RegisterService(probe.Desc());
      },
      ::testing::ExitedWithCode(1), "service test.Probe: handler already registered");
}

// GetServiceInfo lists three services; the probe's methods keep the order Unary, client-streaming,
// server-streaming, bidi, shown by their flags.
TEST(ServerTest, ServiceInfo) {
  TunnelBench bench;
  auto info = bench.server->GetServiceInfo();
  ASSERT_EQ(info.size(), 3u);
  const auto& probe = info.at("test.Probe");
  EXPECT_EQ(probe.Metadata, "test/probe.proto");
  ASSERT_EQ(probe.Methods.size(), 4u);
  EXPECT_EQ(probe.Methods[0].Name, "Unary");
  EXPECT_FALSE(probe.Methods[0].IsClientStream || probe.Methods[0].IsServerStream);
  EXPECT_TRUE(probe.Methods[1].IsClientStream && !probe.Methods[1].IsServerStream);
  EXPECT_TRUE(!probe.Methods[2].IsClientStream && probe.Methods[2].IsServerStream);
  EXPECT_TRUE(probe.Methods[3].IsClientStream && probe.Methods[3].IsServerStream);
  EXPECT_EQ(info.at("grpc.reflection.v1.ServerReflection").Metadata, "grpc/reflection/v1/reflection.proto");
}

}  // namespace
}  // namespace robot::grpctunnel::testing
