// A dispatcher test bench: a ReverseTunnelServer with the probe and upload
// services, serving a FakeTunnel on a thread of its own, and a compact text
// form of the frames one call received.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fake_tunnel.h"
#include "grpctunnel/reflection.h"
#include "probe_services.h"
#include "robotlib/base/gofmt.h"

namespace robot::grpctunnel::testing {

// "H" headers (with "{k=v,...}" when not empty), "M<size>/<bytes>" an
// envelope, "+<bytes>" a continuation, "C" a close ("t" when trailers are
// present, "(code msg)" when a status is), joined by blanks.
inline std::string Describe(const std::vector<Reply>& frames) {
  std::string out;
  for (const auto& f : frames) {
    if (!out.empty()) out += ' ';
    if (f.has_response_headers()) {
      out += 'H';
      std::string md;
      std::map<std::string, std::vector<std::string>> sorted;
      for (const auto& [k, v] : f.response_headers().md()) sorted[k] = {v.val().begin(), v.val().end()};
      for (const auto& [k, vals] : sorted) {
        for (const auto& v : vals) md += (md.empty() ? "" : ",") + k + "=" + v;
      }
      if (!md.empty()) out += "{" + md + "}";
    } else if (f.has_response_message()) {
      out += Sprintf("M%d/%d", f.response_message().size(), f.response_message().data().size());
    } else if (f.frame_case() == Reply::kMoreResponseData) {
      out += Sprintf("+%d", f.more_response_data().size());
    } else if (f.has_close_stream()) {
      out += 'C';
      if (f.close_stream().has_response_trailers()) out += 't';
      if (f.close_stream().has_status()) {
        out += Sprintf("(%d %s)", f.close_stream().status().code(), f.close_stream().status().message());
      }
    } else {
      out += '?';
    }
  }
  return out;
}

// The response messages among `frames`, reassembled.
inline std::vector<std::string> Messages(const std::vector<Reply>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.has_response_message()) out.push_back(f.response_message().data());
    if (f.frame_case() == Reply::kMoreResponseData) out.back() += f.more_response_data();
  }
  return out;
}

class TunnelBench {
 public:
  TunnelBench() {
    ServerOptions options;
    options.start_thread = tasks.Starter();
    server = std::make_shared<ReverseTunnelServer>(options);
    server->RegisterService(probe.Desc());
    robot_upload_data::RegisterRobotUploadDataServiceServer(*server, &upload);
    RegisterServerReflection(*server, server);
  }
  ~TunnelBench() {
    gate.Open();
    Stop();
    tasks.JoinAll();
  }

  void Start(rpc::Metadata tunnel_md = {}) {
    serving = std::async(std::launch::async, [this, tunnel_md] { return server->ServeStream(tunnel, tunnel_md); });
  }
  // Ends the tunnel with OK (unless it ended) and returns Serve's result.
  std::pair<bool, Error> Stop() {
    if (!serving.valid()) return {false, Error()};
    tunnel->End();
    return serving.get();
  }

  // One unary call: new_stream, the request, half_close; the frames up to its close.
  std::vector<Reply> Call(int64_t id, const std::string& method, const std::string& request) {
    const size_t closes = tunnel->Closes(id);
    tunnel->Push(NewStream(id, method));
    tunnel->Push(Message(id, request));
    tunnel->Push(HalfClose(id));
    return tunnel->WaitClosed(id, closes + 1);
  }

  TaskStarter tasks;  // declared first: joined last
  Gate gate;
  Probe probe;
  FakeUpload upload;
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  std::shared_ptr<ReverseTunnelServer> server;
  std::future<std::pair<bool, Error>> serving;
};

inline constexpr const char* kGetVersion = "/robot_upload_data.RobotUploadDataService/GetVersion";
inline constexpr const char* kUploadFile = "/robot_upload_data.RobotUploadDataService/UploadFile";

}  // namespace robot::grpctunnel::testing
