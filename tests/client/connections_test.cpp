/*
 * Tests the gRPC clients of the metadata and dirty-detection data services against in-process
 * peers. A CountingProxy often sits in front to count TCP connections, FakeEnv supplies the trust
 * store path, and LogCapture checks the error lines. The cases cover refused trust stores, TLS
 * certificate checks, transport chosen by the endpoint, a peer that starts late, and connections
 * per client. They also cover closing and moving a MetaClient, the process-wide data client made
 * once under contention, and the default Env reading SSL_CERT_FILE in a child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "client/dirty_detect_client.h"
#include "client/meta_client.h"
#include "peers/cloud_fakes.h"
#include "peers/counting_proxy.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "robotlib/configure/grpc_connection.h"
#include "robotlib/configure/grpc_status.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/subprocess.h"

namespace robot::client {
namespace {

using configure::GrpcEndpoint;
using configure::StatusError;
using namespace robot::testing;

// One UpdateState with a fixed 16-byte id and state DELETED; the gRPC status becomes an Error that
// is empty on OK, and the tests check its code and message.
Error UpdateState(meta_backend::MetaService::StubInterface* stub) {
  grpc::ClientContext ctx;
  meta_backend::UpdateStateRequest req;
  req.mutable_metaid()->set_uuid(std::string(16, '\x01'));
  req.set_state(meta_backend::DELETED);
  meta_backend::UpdateStateResponse resp;
  return StatusError(stub->UpdateState(&ctx, req, &resp));
}

// One CreateDirtyDetectData with s3key "k", so a test can find that key in the fake's recorded
// request.
Error CreateRecord(DirtyDetectDataServerClient* stub) {
  grpc::ClientContext ctx;
  manage_task_map::CreateDirtyDetectDataReq req;
  req.mutable_payload()->set_s3key("k");
  manage_task_map::CreateDirtyDetectDataResp resp;
  return StatusError(stub->CreateDirtyDetectData(&ctx, req, &resp));
}

// The bare cause of each refused trust store.
std::vector<std::pair<std::string, std::string>> RefusedStores() {
  // Each pair is a store path and its expected message: a missing file fails at open, while an
  // empty, unparsable or key-only bundle is read but yields no certificate.
  const auto& pki = TestPki::Get();
  const std::string append = "credentials: failed to append certificates";
  return {{pki.missing_bundle, "open " + pki.missing_bundle + ": no such file or directory"},
          {pki.empty_bundle, append},
          {pki.garbage_bundle, append},
          {pki.key_only_bundle, append}};
}

TEST(Connections, RefusedTrustStoreOpensNothing) {
  FakeMetaService meta;
  PeerServer server(PeerServerOptions().Serve(&meta));
  CountingProxy proxy(server.port());
  // The proxy counts accepted connections, so the last checks show that no client dialed even
  // once.
  const GrpcEndpoint gorm{proxy.target(), true};
  for (const auto& [path, cause] : RefusedStores()) {
    LogCapture logs;
    FakeEnv env(path);
    MetaClient mc;
    const Error err = mc.GetMetaClient(proxy.target(), env);
    EXPECT_EQ(err.message(), cause);
    EXPECT_EQ(mc.ServiceClient(), nullptr);

    // The start-up call wraps the same cause, and the process-wide client stays unset.
    const Error init = InitializeBoardInfoServerClient(gorm, env);
    EXPECT_EQ(init.message(), "unable to load ca-certificates: " + cause);
    EXPECT_EQ(init.cause().message(), cause);
    EXPECT_EQ(DirtyDetectDataClient().Get(), nullptr);
    // Exactly these two error lines per store, in this order.
    EXPECT_EQ(logs.Messages(Level::kError),
              (std::vector<std::string>{"net.crt err: " + cause,
                                        "net.Connect err: unable to load ca-certificates: " + cause}));
  }
  // After all four stores, no connection reached the proxy and no call reached the service.
  EXPECT_EQ(proxy.accepted(), 0);
  EXPECT_EQ(meta.recorder().Count(), 0u);
}

TEST(Connections, TlsPeers) {
  const auto& pki = TestPki::Get();
  FakeMetaService good_meta, other_meta, untrusted_meta;
  PeerServer good(PeerServerOptions().Serve(&good_meta));
  PeerServer other(
      PeerServerOptions().Certificate(pki.other_name.cert_text, pki.other_name.key_text).Serve(&other_meta));
  PeerServer untrusted(PeerServerOptions()
                           .Certificate(pki.untrusted_server.cert_text, pki.untrusted_server.key_text)
                           .Serve(&untrusted_meta));
  // code holds a gRPC status code, or -1 when the call must succeed.
  struct Case {
    std::string name;
    std::string target;
    std::string trust_store;
    int code;  // -1: success
  };
  // The third case shows that a bundle whose first block cannot be parsed still works when a valid
  // CA follows it.
  const Case cases[] = {
      {"trusted CA, localhost", good.target(), pki.ca_pem, -1},
      {"trusted CA, 127.0.0.1", "127.0.0.1:" + std::to_string(good.port()), pki.ca_pem, -1},
      {"broken block before the CA", good.target(), pki.broken_then_ca_bundle, -1},
      {"certificate for another name", other.target(), pki.ca_pem, grpc::StatusCode::UNAVAILABLE},
      {"untrusted CA", untrusted.target(), pki.ca_pem, grpc::StatusCode::UNAVAILABLE},
  };
  for (const auto& c : cases) {
    FakeEnv env(c.trust_store);
    MetaClient mc;
    // Making the client succeeds even for a peer that will be refused; the TLS failure shows only
    // on the first call.
    ASSERT_FALSE(mc.GetMetaClient(c.target, env)) << c.name;
    const Error err = UpdateState(mc.ServiceClient());
    if (c.code < 0) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.code(), c.code) << c.name << ": " << err.message();
      // The message must start with the gRPC "rpc error: code = Unavailable desc = " form.
      EXPECT_EQ(err.message().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << err.message();
    }
  }
  // The three successful cases all reach good_meta; the peer with another name and the untrusted
  // peer get no call.
  EXPECT_EQ(good_meta.recorder().Count(kUpdateState), 3u);
  EXPECT_EQ(other_meta.recorder().Count() + untrusted_meta.recorder().Count(), 0u);
  const auto req = good_meta.recorder().Calls(kUpdateState)[0].Request<meta_backend::UpdateStateRequest>();
  EXPECT_EQ(req.state(), meta_backend::DELETED);
}

TEST(Connections, TransportFollowsTheEndpoint) {
  const auto& pki = TestPki::Get();
  FakeMetaService meta;
  FakeDirtyDetectDataService records;
  PeerServer plain(PeerServerOptions().Plaintext().Serve(&meta).Serve(&records));
  FakeEnv ca_env(pki.ca_pem), missing_env(pki.missing_bundle);

  // The metadata service is reached over TLS whatever IsSecure says.
  const GrpcEndpoint meta_server{plain.target(), false};
  MetaClient mc;
  ASSERT_FALSE(mc.GetMetaClient(meta_server.Url, ca_env));
  // A TLS client cannot complete a handshake with the plaintext server: UNAVAILABLE, and the fake
  // records nothing.
  EXPECT_EQ(UpdateState(mc.ServiceClient()).code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(meta.recorder().Count(), 0u);

  // Plaintext when IsSecure is false: the trust store is never read.
  DirtyDetectDataClientHolder holder;
  // missing_env names a bundle that does not exist, so success here shows that the plaintext path
  // never opened it.
  auto client = holder.GetOrMake(GrpcEndpoint{plain.target(), false}, missing_env);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_FALSE(CreateRecord(client->get()));
  EXPECT_EQ(records.recorder()
                .Calls(kCreateDirtyDetectData)
                .at(0)
                .Request<manage_task_map::CreateDirtyDetectDataReq>()
                .payload()
                .s3key(),
            "k");
}

TEST(Connections, PeerStartedAfterTheClient) {
  const auto& pki = TestPki::Get();
  // Nothing listens on this port yet; both clients are made before the server exists, and that
  // logs nothing.
  const int port = FreePort();
  const std::string target = "localhost:" + std::to_string(port);
  FakeEnv ca_env(pki.ca_pem);
  LogCapture logs;
  MetaClient mc;
  ASSERT_FALSE(mc.GetMetaClient(target, ca_env));
  DirtyDetectDataClientHolder holder;
  auto records_client = holder.GetOrMake(GrpcEndpoint{target, true}, ca_env);
  ASSERT_TRUE(records_client.ok());
  EXPECT_TRUE(logs.Messages().empty());
  // A call made before the server starts fails with UNAVAILABLE instead of waiting.
  EXPECT_EQ(UpdateState(mc.ServiceClient()).code(), grpc::StatusCode::UNAVAILABLE);

  FakeMetaService meta;
  FakeDirtyDetectDataService records;
  PeerServer server(PeerServerOptions().Serve(&meta).Serve(&records).Port(port));
  // gRPC retries the connection with backoff; fail-fast calls fail until then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Error meta_err = Error("not tried"), records_err = Error("not tried");
  // Each client is retried every 100 ms only until its first success, for at most 30 seconds.
  while ((meta_err || records_err) && std::chrono::steady_clock::now() < deadline) {
    if (meta_err) meta_err = UpdateState(mc.ServiceClient());
    if (records_err) records_err = CreateRecord(records_client->get());
    if (meta_err || records_err) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(meta_err) << meta_err.message();
  EXPECT_FALSE(records_err) << records_err.message();
}

TEST(Connections, OneConnectionPerClient) {
  const auto& pki = TestPki::Get();
  FakeMetaService meta;
  PeerServer server(PeerServerOptions().Serve(&meta));
  CountingProxy proxy(server.port());
  // Holding UpdateState keeps both calls in flight at once while the peers and connections are
  // counted.
  meta.Hold(kUpdateState);
  FakeEnv ca_env(pki.ca_pem);
  auto operation = [&] {
    MetaClient mc;
    if (Error err = mc.GetMetaClient(proxy.target(), ca_env)) return err;
    Error err = UpdateState(mc.ServiceClient());
    mc.Close();
    return err;
  };
  auto a = std::async(std::launch::async, operation);
  auto b = std::async(std::launch::async, operation);
  // Both calls held means the service saw two peers and the proxy two open connections.
  ASSERT_TRUE(meta.WaitHeld(2));
  EXPECT_EQ(meta.recorder().Peers().size(), 2u);
  EXPECT_EQ(proxy.open(), 2);
  meta.Release(kUpdateState);
  ASSERT_EQ(a.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  // After both clients closed, the proxy sees no open connection; accepted stays 2, so nothing
  // reconnected.
  EXPECT_TRUE(proxy.WaitOpen(0)) << proxy.open();
  EXPECT_EQ(proxy.accepted(), 2);

  // Two plaintext channels to one target still get a connection each.
  FakeDirtyDetectDataService records;
  PeerServer plain(PeerServerOptions().Plaintext().Serve(&records));
  CountingProxy plain_proxy(plain.port());
  // Two channels made for the same plaintext target must not share a connection: two peers, two
  // accepts.
  auto c1 = configure::GetGrpcConnection(GrpcEndpoint{plain_proxy.target(), false}, Env::Default());
  auto c2 = configure::GetGrpcConnection(GrpcEndpoint{plain_proxy.target(), false}, Env::Default());
  ASSERT_TRUE(c1.ok() && c2.ok());
  auto s1 = manage_task_map::DirtyDetectDataServer::NewStub(c1.value());
  auto s2 = manage_task_map::DirtyDetectDataServer::NewStub(c2.value());
  EXPECT_FALSE(CreateRecord(s1.get()));
  EXPECT_FALSE(CreateRecord(s2.get()));
  EXPECT_EQ(records.recorder().Peers().size(), 2u);
  EXPECT_EQ(plain_proxy.accepted(), 2);
}

TEST(Connections, CloseAndMove) {
  const auto& pki = TestPki::Get();
  FakeMetaService meta;
  PeerServer server(PeerServerOptions().Serve(&meta));
  CountingProxy proxy(server.port());
  FakeEnv ca_env(pki.ca_pem), missing_env(pki.missing_bundle);

  // Closing a client that was never opened, even twice, is allowed and leaves it empty.
  MetaClient empty;
  empty.Close();
  empty.Close();
  EXPECT_EQ(empty.ServiceClient(), nullptr);

  MetaClient a;
  ASSERT_FALSE(a.GetMetaClient(proxy.target(), ca_env));
  // A failed open leaves the open client as it was.
  EXPECT_TRUE(a.GetMetaClient(proxy.target(), missing_env));
  // The move hands over the one connection: the moved-from client is empty, and closing it leaves
  // the destination working.
  MetaClient b = std::move(a);
  EXPECT_EQ(a.ServiceClient(), nullptr);  // NOLINT: moved-from is empty by contract
  a.Close();
  EXPECT_FALSE(UpdateState(b.ServiceClient()));
  // Still one open connection after the failed re-open and the move.
  EXPECT_EQ(proxy.open(), 1);
  MetaClient c;
  c = std::move(b);
  EXPECT_FALSE(UpdateState(c.ServiceClient()));
  c.Close();
  c.Close();
  b.Close();
  // Repeated closes and the close of the moved-from client leave no connection open, and only one
  // was ever accepted.
  EXPECT_TRUE(proxy.WaitOpen(0));
  EXPECT_EQ(proxy.accepted(), 1);
  {
    MetaClient d;
    ASSERT_FALSE(d.GetMetaClient(proxy.target(), ca_env));
    EXPECT_FALSE(UpdateState(d.ServiceClient()));
  }  // the destructor closes it
  // Destruction alone closes the connection.
  EXPECT_TRUE(proxy.WaitOpen(0));
}

TEST(Connections, ProcessClientMadeWhenAbsent) {
  const auto& pki = TestPki::Get();
  FakeDirtyDetectDataService records;
  PeerServer server(PeerServerOptions().Serve(&records));
  CountingProxy proxy(server.port());
  const GrpcEndpoint gorm{proxy.target(), true};
  FakeEnv ca_env(pki.ca_pem), missing_env(pki.missing_bundle);
  LogCapture logs;
  // The start-up call fails on the missing store, so no process client exists; its log lines are
  // cleared before the race.
  ASSERT_TRUE(InitializeBoardInfoServerClient(gorm, missing_env));
  ASSERT_EQ(DirtyDetectDataClient().Get(), nullptr);
  logs.Clear();

  // The trust store is fixed; four workers need the client at once.
  std::vector<std::future<Result<std::shared_ptr<DirtyDetectDataServerClient>>>> got;
  // Four threads race to get the client: all must receive the same pointer, and the proxy must
  // accept exactly one connection.
  for (int i = 0; i < 4; ++i) {
    got.push_back(std::async(std::launch::async, [&] { return GetOrMakeDirtyDetectDataClient(gorm, ca_env); }));
  }
  std::shared_ptr<DirtyDetectDataServerClient> first;
  for (auto& f : got) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (first == nullptr) first = r.value();
    EXPECT_EQ(r.value(), first);
    EXPECT_FALSE(CreateRecord(r.value().get()));
  }
  EXPECT_EQ(DirtyDetectDataClient().Get(), first);
  EXPECT_EQ(proxy.accepted(), 1);
  // Making the client on demand logs nothing when it succeeds.
  EXPECT_TRUE(logs.Messages().empty());
  // Start-up's call keeps the client it finds.
  EXPECT_FALSE(InitializeBoardInfoServerClient(gorm, ca_env));
  EXPECT_EQ(DirtyDetectDataClient().Get(), first);
}

// Through the default Env the client trusts SSL_CERT_FILE. Run in a child
// whose environment names the test CA, as a user would set it.
TEST(Connections, TrustStoreFromSslCertFile) {
  // Set only in the child, which connects through Env::Default and reports through its gtest
  // result and exit code.
  if (const char* target = std::getenv("ROBOT_META_CHILD_TARGET")) {
    MetaClient mc;
    ASSERT_FALSE(mc.GetMetaClient(target, Env::Default()));
    EXPECT_FALSE(UpdateState(mc.ServiceClient()));
    return;
  }
  FakeMetaService meta;
  PeerServer server(PeerServerOptions().Serve(&meta));
  const std::string self = SelfBinary();
  ProcessOptions o;
  o.path = self;
  o.argv = {self, "--gtest_filter=Connections.TrustStoreFromSslCertFile"};
  // The child learns the target from ROBOT_META_CHILD_TARGET and its trust store from
  // SSL_CERT_FILE.
  o.env = {{"ROBOT_META_CHILD_TARGET", server.target()}, {"SSL_CERT_FILE", TestPki::Get().ca_pem}};
  const auto r = RunProcess(o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The child must report its single test as passed, and the parent's fake must have recorded
  // exactly one UpdateState.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_EQ(meta.recorder().Count(kUpdateState), 1u);
}

}  // namespace
}  // namespace robot::client
