/*
 * Runs a loopback TCP proxy that forwards each accepted connection to a fixed upstream port and
 * keeps the counts `accepted_` and `open_` under `mu_`, signalling `cv_` on every change so the
 * Wait methods can block on them. The constructor binds the listener and starts `AcceptLoop` on
 * its own thread. `AcceptLoop` connects each client to upstream and hands the pair to a `Pump`
 * thread. `Pump` copies bytes both ways, or passes the pair to `DelayedPump`, which runs one
 * `Carry` per direction. One write to the eventfd `wake_fd_` stops every one of these loops.
 */
#include "peers/counting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <stdexcept>
#include <string>

namespace robot::testing {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Writes all of buf; false when the peer is gone.
bool WriteAll(int fd, const char* buf, ssize_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the whole test process; a short write just continues from where it stopped.
    const ssize_t w = ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w <= 0) return false;
    buf += w;
    n -= w;
  }
  return true;
}

}  // namespace

// The listener is bound to port 0 and `getsockname` reads back the port the kernel chose. The
// acceptor thread starts last, after every field it reads has been set.
CountingProxy::CountingProxy(int upstream_port, std::chrono::milliseconds delay)
    : upstream_port_(upstream_port), delay_(delay) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("CountingProxy: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Nothing ever reads `wake_fd_`, so after this one write its counter stays nonzero and every later
// poll on it, in any thread, reports it readable; that single write stops the acceptor, every
// `Pump` and every `Carry`.
CountingProxy::~CountingProxy() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  // The acceptor is joined first so that `threads_` no longer grows while it is being walked and
  // joined.
  acceptor_.join();
  // The acceptor has stopped: no thread is added any more.
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

int CountingProxy::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int CountingProxy::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

// Wakes on every `notify_all` after `open_` changes and returns false if `open_` is not exactly
// `n` when the timeout ends; `WaitAccepted` instead accepts any count of at least `n`.
bool CountingProxy::WaitOpen(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return open_ == n; });
}

bool CountingProxy::WaitAccepted(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
}

void CountingProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake fd is checked before `accept4`, so shutdown wins even when a connection is pending
    // at the same moment.
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(upstream_port_);
    {
      std::lock_guard lock(mu_);
      ++accepted_;
      ++open_;
    }
    cv_.notify_all();
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      {
        std::lock_guard lock(mu_);
        --open_;
      }
      cv_.notify_all();
      continue;
    }
    // The thread gets the reset count as it is at accept time, so only later `Reset()` calls end
    // this connection: with `resets_` at 2 here, one `Reset()` makes it 3 and the pump sees the
    // mismatch.
    threads_.emplace_back([this, client, upstream, resets = resets_.load()] { Pump(client, upstream, resets); });
  }
}

void CountingProxy::Pump(int client, int upstream, int resets) {
  // The delayed path never looks at `stalled_` or `resets_`; only end of stream, a failed write or
  // the wake fd end it.
  if (delay_.count() > 0) return DelayedPump(client, upstream);
  char buf[16384];
  for (bool done = false; !done;) {
    // Checked once per loop pass, and passes repeat at least every 50 ms because of the poll
    // timeouts below.
    if (resets_.load() != resets) {
      // A zero linger time makes close() send RST instead of FIN.
      const linger reset_on_close{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
      ::setsockopt(upstream, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
      break;
    }
    if (stalled_.load()) {
      // Nothing is read, so TCP's own flow control holds both senders.
      pollfd wake = {wake_fd_, POLLIN, 0};
      if (::poll(&wake, 1, 50) > 0) break;
      continue;
    }
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The 50 ms timeout exists only so the reset and stall flags get rechecked when no data moves.
    if (::poll(fds, 3, 50) <= 0) continue;
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
      // End of stream or an error on either side, or a failed forward write, ends both directions
      // at once.
      if (n <= 0 || !WriteAll(i == 0 ? upstream : client, buf, n)) done = true;
    }
  }
  ::close(client);
  ::close(upstream);
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  cv_.notify_all();
}

}  // namespace robot::testing

namespace robot::testing {

// One direction runs on a helper thread and the other on this one. Both sockets are closed only
// after both `Carry` calls return, so neither thread can use a descriptor that was already closed
// and reused.
void CountingProxy::DelayedPump(int client, int upstream) {
  std::thread back([this, client, upstream] { Carry(upstream, client); });
  Carry(client, upstream);
  back.join();
  ::close(client);
  ::close(upstream);
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  cv_.notify_all();
}

void CountingProxy::Carry(int from, int to) {
  // Bytes in flight are bounded, so a slow reader holds the sender back as TCP would.
  constexpr size_t kMaxQueued = 64 << 20;
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Chunk> queue;
  size_t queued = 0;
  bool ended = false;   // the reader is done: the writer sends what is queued, then stops
  bool broken = false;  // the writer could not send: the reader stops

  std::thread writer([&] {
    for (;;) {
      std::unique_lock lock(mu);
      // The writer stops only when `ended` is set and the queue is empty, so data that is already
      // queued is still delivered after the reader finishes.
      cv.wait(lock, [&] { return !queue.empty() || ended; });
      if (queue.empty()) break;
      Chunk chunk = std::move(queue.front());
      queue.pop_front();
      // The space is freed and the reader is notified before the sleep, so the reader can fill the
      // queue while this chunk waits for its due time.
      queued -= chunk.bytes.size();
      lock.unlock();
      cv.notify_all();
      // Chunks are queued in arrival order with due = arrival + `delay_`, so due times never
      // decrease and waiting on the front chunk is enough: with 25 ms, chunks that arrive at t=0
      // and t=10 ms go out at t=25 and t=35 ms.
      std::this_thread::sleep_until(chunk.due);
      if (!WriteAll(to, chunk.bytes.data(), static_cast<ssize_t>(chunk.bytes.size()))) {
        lock.lock();
        broken = true;
        break;
      }
    }
  });

  char buf[65536];
  for (;;) {
    {
      std::unique_lock lock(mu);
      // Blocks reading while 64 MiB or more is queued, so a slow destination slows the source.
      cv.wait(lock, [&] { return queued < kMaxQueued || broken; });
      if (broken) break;
    }
    pollfd fds[2] = {{from, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The 50 ms timeout returns to the queue check above, which is needed to notice `broken` while
    // no data arrives.
    if (::poll(fds, 2, 50) <= 0) continue;
    if (fds[1].revents != 0) break;
    const ssize_t n = ::recv(from, buf, sizeof(buf), 0);
    if (n <= 0) break;
    {
      std::lock_guard lock(mu);
      // When the writer has already failed, the chunk just read is dropped instead of being
      // queued.
      if (broken) break;
      // The due time is taken when the chunk arrives, not when it is sent, so the delay stays
      // fixed and does not grow with the time spent waiting in the queue.
      queue.push_back({std::chrono::steady_clock::now() + delay_, std::string(buf, static_cast<size_t>(n))});
      queued += static_cast<size_t>(n);
    }
    cv.notify_all();
  }
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  writer.join();
  // Either side's end ends the connection, as without a delay; the other
  // direction's reader then sees the end too.
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace robot::testing
