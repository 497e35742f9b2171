// A loopback TCP proxy that counts connections: put it between a client and
// a server to see how many connections the client opens and how many it has
// closed.
//
//   PeerServer server(...);
//   CountingProxy proxy(server.port());
//   client.GetMetaClient(proxy.target(), ...);   // "localhost:<proxy port>"
//   EXPECT_EQ(proxy.accepted(), 1);
//   client.Close();
//   EXPECT_TRUE(proxy.WaitOpen(0));
//
// Each accepted connection is forwarded to 127.0.0.1:<upstream port> byte for
// byte (TLS passes through). A connection counts as open until either side
// closes it; the proxy then closes both sides. Thread-safe; the destructor
// closes everything and joins its threads.
//
// A slow link: CountingProxy(port, std::chrono::milliseconds(25)) hands every
// chunk on 25 ms after it arrived, in each direction (a 50 ms round trip),
// without limiting the bandwidth. Stall() has no effect on a delayed proxy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace robot::testing {

class CountingProxy {
 public:
  explicit CountingProxy(int upstream_port, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~CountingProxy();
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;

  int port() const { return port_; }
  std::string target() const { return "localhost:" + std::to_string(port_); }

  int accepted() const;
  int open() const;
  // Waits until exactly `n` connections are open.
  bool WaitOpen(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool WaitAccepted(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // A dead link: stops forwarding in both directions, leaving every socket
  // open, until Stall(false).
  void Stall(bool stalled) { stalled_.store(stalled); }
  // The peer resets the link: every connection open now is closed with a TCP
  // reset on both sides. Later connections are forwarded as usual.
  void Reset() { resets_.fetch_add(1); }

 private:
  void AcceptLoop();
  void Pump(int client, int upstream, int resets);
  void DelayedPump(int client, int upstream);
  // Carries `from` to `to` with the delay until either ends; then shuts both down.
  void Carry(int from, int to);

  int upstream_port_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: tells every thread to stop
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> stalled_{false};
  std::atomic<int> resets_{0};  // Reset() calls so far
  int accepted_ = 0;
  int open_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace robot::testing
