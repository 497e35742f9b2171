// The tunnel's keepalive on a real connection (slow: about 40 s): an idle
// tunnel is not sent away by the cloud for its pings, and a link that goes
// dead ends the attempt within the ping timeout.
#include <gtest/gtest.h>

#include <array>
#include <future>

#include "main/tunnel_server.h"
#include "peers/counting_proxy.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "peers/tunnel_peer.h"
#include "proto/schemas.h"
#include "support/fake_env.h"

namespace robot::app {
namespace {

using namespace std::chrono_literals;
using namespace robot::testing;

TEST(TunnelKeepaliveTest, IdleThenDeadLink) {
  schemas::RegisterSchemas();
  TunnelPeer peer;
  PeerServer server(TunnelPeer::ServerArgs(PeerServerOptions()).Serve(&peer));
  CountingProxy proxy(server.port());
  TunnelSettings settings;
  settings.target = proxy.target();
  FakeEnv env(TestPki::Get().ca_pem);
  settings.env = &env;
  settings.identity = [] {
    return Result<hardware_info::Uuid>(std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  };
  auto attempt = std::async(std::launch::async, [&] { return TunnelServer(settings, [] {}); });
  ASSERT_TRUE(peer.WaitTunnels(1));
  // Two and a half ping periods without a single frame: the cloud keeps the tunnel.
  EXPECT_EQ(attempt.wait_for(25s), std::future_status::timeout);
  EXPECT_TRUE(peer.Live());
  proxy.Stall(true);
  // The next ping goes unanswered: the attempt ends within the 10 s period and
  // the 5 s timeout, plus slack.
  ASSERT_EQ(attempt.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(attempt.get());
  proxy.Stall(false);
  EXPECT_EQ(peer.Tunnels().size(), 1u);
}

}  // namespace
}  // namespace robot::app
