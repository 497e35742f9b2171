// The cloud side of the reverse tunnel for tests: a TunnelService that
// accepts the robot's OpenReverseTunnel calls (serve it with PeerServer and
// TunnelPeer::ServerArgs) and starts tunnelled calls through the latest one.
//
//   TunnelPeer peer;
//   PeerServer server(TunnelPeer::ServerArgs(PeerServerOptions()).Serve(&peer));
//   ... robot dials server.target() ...
//   ASSERT_TRUE(peer.WaitTunnels(1));
//   auto r = peer.Call("/robot_upload_data.RobotUploadDataService/GetVersion", "");
//   peer.End(grpc::Status::OK);           // ends the tunnel call with OK
//
// Each tunnel's request metadata and ServerContext::peer() are recorded.
// Frames from the robot are sorted by stream id; a test pops them with
// timeouts (Pop) or lets Call collect one call's frames. Refuse() makes the
// next tunnel calls end at once with a status. The method is served raw, so a
// test can also send bytes that are no frame at all (SendBytes). All members
// are thread-safe.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "peers/peer_server.h"

namespace robot::testing {

// OpenReverseTunnel on bytes, so that what goes out need not decode.
using TunnelPeerService = ::grpctunnel::v1::TunnelService::WithCallbackMethod_OpenTunnel<
    ::grpctunnel::v1::TunnelService::WithRawCallbackMethod_OpenReverseTunnel<::grpctunnel::v1::TunnelService::Service>>;

class TunnelPeer final : public TunnelPeerService {
 public:
  using Metadata = std::multimap<std::string, std::string>;
  using Frame = ::grpctunnel::v1::ClientToServer;
  using Reply = ::grpctunnel::v1::ServerToClient;

  struct TunnelRecord {
    Metadata metadata;
    std::string peer;  // "ipv4:127.0.0.1:<client port>"
  };

  // One tunnelled call as the cloud saw it.
  struct CallResult {
    bool got_headers = false;
    Metadata headers;
    std::vector<std::string> messages;
    std::vector<std::vector<size_t>> chunks;  // data sizes of each message's frames
    bool closed = false;
    bool has_trailers = false;
    Metadata trailers;
    std::optional<google::rpc::Status> status;  // absent: OK
  };

  TunnelPeer();
  ~TunnelPeer() override;

  // Ping limits that let the robot's 10 s keepalive through on an idle tunnel.
  static PeerServerOptions ServerArgs(PeerServerOptions options);

  bool WaitTunnels(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::vector<TunnelRecord> Tunnels() const;
  // True while the latest tunnel call is open.
  bool Live() const;
  // Waits until the latest tunnel call has ended (either side).
  bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Ends the latest tunnel call with `status`.
  void End(const grpc::Status& status);
  // The next `count` tunnel calls end at once with `status` (-1: all).
  void Refuse(const grpc::Status& status, int count = -1);

  // Raw frames on the latest tunnel.
  bool Send(const Frame& frame);
  // One message of exactly `bytes` on the latest tunnel, whether it decodes or not.
  bool SendBytes(const std::string& bytes);
  std::optional<Reply> Pop(int64_t stream_id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int64_t NextStreamId();

  // One whole call: new_stream, the request in pieces of `split` bytes (0: one
  // envelope), half_close; then every frame up to close_stream.
  CallResult Call(const std::string& method, const std::string& request, const Metadata& headers = {}, size_t split = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  class Reactor;
  friend class Reactor;
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* OpenReverseTunnel(
      grpc::CallbackServerContext* context) override;

  void Received(Reply reply);
  void ReadEnded(Reactor* reactor);
  void Gone(Reactor* reactor);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TunnelRecord> tunnels_;
  Reactor* current_ = nullptr;  // the latest tunnel while its reactor lives
  bool current_open_ = false;
  std::map<int64_t, std::deque<Reply>> inbox_;
  std::optional<grpc::Status> refusal_;
  int refusals_left_ = 0;
  int64_t next_id_ = 1;
};

}  // namespace robot::testing
