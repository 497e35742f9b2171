// What one connection per metadata-service operation costs.
//
// MetaClientOperation is one operation as the service runs it: the kept TLS
// credentials of the trust store (the system bundle plus the test CA; one stat
// to see it unchanged), make the channel, TLS handshake, one UpdateState,
// Close. MetaClientOperationFreshCredentials is the same operation with the
// credentials made anew from the bundle, as every operation did before they
// were kept. UpdateStateOnOpenChannel is the same call on a channel that stays
// open. CheckSystemBundle/ReadSystemBundle split the trust-store part. The
// ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "client/meta_client.h"
#include "peers/cloud_fakes.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "robotlib/base/env.h"
#include "robotlib/base/file.h"
#include "robotlib/configure/grpc_connection.h"
#include "robotlib/configure/trust_store.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace {

using namespace robot::testing;

struct Peer {
  FakeMetaService meta;
  PeerServer server{PeerServerOptions().Serve(&meta)};
  TempDir dir;
  // The system bundle with the test CA appended: as large as the real thing.
  std::string bundle = dir.Write("bundle.crt", ReadAll(robot::kSystemTrustStore) + "\n" + TestPki::Get().ca_text);
  FakeEnv env{bundle};
};

Peer& GetPeer() {
  static Peer* peer = new Peer();
  return *peer;
}

bool UpdateState(meta_backend::MetaService::StubInterface* stub) {
  grpc::ClientContext ctx;
  meta_backend::UpdateStateRequest req;
  req.mutable_metaid()->set_uuid(std::string(16, '\x01'));
  meta_backend::UpdateStateResponse resp;
  return stub->UpdateState(&ctx, req, &resp).ok();
}

void MetaClientOperation(benchmark::State& state) {
  Peer& peer = GetPeer();
  for (auto _ : state) {
    robot::client::MetaClient mc;
    if (mc.GetMetaClient(peer.server.target(), peer.env) || !UpdateState(mc.ServiceClient())) {
      state.SkipWithError("operation failed");
      break;
    }
    mc.Close();
  }
}
BENCHMARK(MetaClientOperation)->Unit(benchmark::kMicrosecond);

void MetaClientOperationFreshCredentials(benchmark::State& state) {
  Peer& peer = GetPeer();
  for (auto _ : state) {
    auto creds = robot::configure::TlsCredentials(peer.bundle);
    if (!creds.ok()) {
      state.SkipWithError("no trust store");
      break;
    }
    auto channel = robot::configure::NewChannel(peer.server.target(), creds.value());
    if (!channel.ok() || !UpdateState(meta_backend::MetaService::NewStub(channel.value()).get())) {
      state.SkipWithError("operation failed");
      break;
    }
  }
}
BENCHMARK(MetaClientOperationFreshCredentials)->Unit(benchmark::kMicrosecond);

void UpdateStateOnOpenChannel(benchmark::State& state) {
  Peer& peer = GetPeer();
  robot::client::MetaClient mc;
  if (mc.GetMetaClient(peer.server.target(), peer.env) || !UpdateState(mc.ServiceClient())) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    if (!UpdateState(mc.ServiceClient())) {
      state.SkipWithError("call failed");
      break;
    }
  }
}
BENCHMARK(UpdateStateOnOpenChannel)->Unit(benchmark::kMicrosecond);

void CheckSystemBundle(benchmark::State& state) {
  for (auto _ : state) {
    auto pem = robot::configure::LoadTrustStore(robot::kSystemTrustStore);
    if (!pem.ok()) {
      state.SkipWithError("no system bundle");
      break;
    }
    benchmark::DoNotOptimize(pem.value().data());
  }
}
BENCHMARK(CheckSystemBundle)->Unit(benchmark::kMicrosecond);

void ReadSystemBundle(benchmark::State& state) {
  for (auto _ : state) {
    auto text = robot::ReadFile(robot::kSystemTrustStore);
    if (!text.ok()) {
      state.SkipWithError("no system bundle");
      break;
    }
    benchmark::DoNotOptimize(text.value().data());
  }
}
BENCHMARK(ReadSystemBundle)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.iterations > 0) ns_[r.benchmark_name()] = r.GetAdjustedRealTime() * 1000.0;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratio(const char* what, const std::string& a, const std::string& b) const {
    auto ia = ns_.find(a), ib = ns_.find(b);
    if (ia == ns_.end() || ib == ns_.end() || ib->second <= 0) return;
    std::printf("%-58s %8.1fx\n", what, ia->second / ib->second);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.Ratio("operation with its own connection / call on an open one", "MetaClientOperation",
                 "UpdateStateOnOpenChannel");
  reporter.Ratio("operation with credentials made anew, as before / call on an open one",
                 "MetaClientOperationFreshCredentials", "UpdateStateOnOpenChannel");
  reporter.Ratio("checking the system bundle / only reading it", "CheckSystemBundle", "ReadSystemBundle");
  benchmark::Shutdown();
  return 0;
}
