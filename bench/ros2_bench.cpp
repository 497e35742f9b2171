// Our ROS 2 layer against CycloneDDS talking to itself, on DirtyRecognition.
//
//   round trip: peer A sends, our node takes the sample through its typed
//     subscription and echoes it with the test publisher; peer A measures.
//     Reference: peer A echoing to a second peer A.
//   decode + callback rate: peer A floods samples (reliable, keep-all at both
//     ends) into a counting subscription of ours. Reference: a Cyclone sink.
//
// Prints ours, the reference and their ratio; asserts nothing. Runs in a
// private network namespace (scripts/bench starts it under netns-run).
//
//   ros2_bench [--round-trips N] [--flood N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "msg/codec.h"
#include "msg/subscriptions.h"
#include "peers/dds_peers.h"
#include "ros2/node.h"
#include "ros2/publisher.h"

namespace robot::testing {
namespace {

using Clock = std::chrono::steady_clock;

// "KEY=value" fields of the last line of `out` that starts with `tag`.
std::map<std::string, double> Fields(const std::string& out, const std::string& tag) {
  std::map<std::string, double> f;
  // This takes the last place where tag is followed by a space, and reads up to the next newline.
  // When there is no newline, npos minus at runs past the end and substr stops at the end of out.
  // For example, "RTT median_us=41.5 p90_us=60" gives {median_us: 41.5, p90_us: 60}.
  size_t at = out.rfind(tag + " ");
  if (at == std::string::npos) return f;
  std::istringstream line(out.substr(at, out.find('\n', at) - at));
  std::string word;
  while (line >> word) {
    size_t eq = word.find('=');
    // Words without '=' are skipped. atof turns a value that is not a number into 0.
    if (eq != std::string::npos) f[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
  }
  return f;
}

struct Rtt {
  double median = 0, p90 = 0, p99 = 0;
};

std::optional<Rtt> Ping(uint32_t domain, const std::string& out_topic, const std::string& in_topic, int count,
                        int points) {
  // The peer runs to completion here. The count and the points are passed to it as they are, and
  // the timeout allows 10 minutes.
  ProcessOptions o = CyclonePeer(
      {"ping", out_topic, in_topic, "--count", std::to_string(count), "--points", std::to_string(points)}, domain);
  o.timeout = std::chrono::minutes(10);
  ProcessResult r = RunProcess(o);
  auto f = Fields(r.out, "RTT");
  // A nonzero exit and a missing RTT line both count as failure. Both output streams are printed
  // to show why.
  if (r.exit_code != 0 || f.empty()) {
    std::fprintf(stderr, "ping failed: %s%s\n", r.out.c_str(), r.err.c_str());
    return std::nullopt;
  }
  // operator[] gives 0 for any key the peer did not print.
  return Rtt{f["median_us"], f["p90_us"], f["p99_us"]};
}

std::shared_ptr<ros2::Context> NewContext(uint32_t domain) {
  ros2::ContextOptions o;
  // The domain id puts the node in the same DDS domain as the Cyclone peers.
  o.domain_id = domain;
  return *ros2::Context::New(o);
}

std::optional<Rtt> OursRoundTrip(uint32_t domain, int count, int points) {
  auto node = ros2::Node::New(NewContext(domain), "bench_echo");
  if (!node.ok()) return std::nullopt;
  // The node echoes /bench_ping onto /bench_pong. The peer addresses them as rt/bench_ping and
  // rt/bench_pong, the DDS topic names that ROS 2 uses.
  auto pub = ros2::NewPublisher(**node, "/bench_pong", msg::kDirtyRecognitionType, ros2::DefaultQos());
  if (!pub.ok()) return std::nullopt;
  ros2::Publisher* p = *pub;
  auto sub = msg::NewDirtyRecognitionSubscription(**node, "/bench_ping", {},
                                                  [p](msg::DirtyRecognition m, const auto&, const Error& err) {
                                                    // A sample that fails to decode is not echoed, so
                                                    // the peer never gets that reply.
                                                    if (!err)
                                                      (void)ros2::Publish(*p, msg::kDirtyRecognitionTypeSupport, m);
                                                  });
  if (!sub.ok()) return std::nullopt;
  // Spinning on a separate thread lets callbacks run while Ping blocks this one.
  std::thread spin([&] { (void)(*node)->Spin(); });
  auto rtt = Ping(domain, "rt/bench_ping", "rt/bench_pong", count, points);
  (*node)->Stop();
  spin.join();
  (void)(*node)->Close();
  return rtt;
}

std::optional<Rtt> ReferenceRoundTrip(uint32_t domain, int count, int points) {
  Process echo(CyclonePeer({"echo", "rt/ref_ping", "rt/ref_pong"}, domain));
  // The echo peer must print READY before the ping starts, so that the first pings find a reader.
  if (!echo.WaitForOut("READY")) return std::nullopt;
  return Ping(domain, "rt/ref_ping", "rt/ref_pong", count, points);
}

struct Rate {
  double per_second = 0;
  long delivered = 0;
};

Rate OursFlood(uint32_t domain, int count) {
  auto node = ros2::Node::New(NewContext(domain), "bench_sink");
  if (!node.ok()) return {};
  std::mutex mu;
  long got = 0;
  Clock::time_point first, last;
  ros2::SubscriptionOptions opts;
  // Keep-all history on our reader matches the reliable, keep-all flood, so a sample is queued
  // rather than dropped when callbacks fall behind.
  opts.qos.history = ros2::Qos::History::kKeepAll;
  auto sub = msg::NewDirtyRecognitionSubscription(**node, "/bench_flood", opts,
                                                  [&](msg::DirtyRecognition, const auto&, const Error& err) {
                                                    if (err) return;
                                                    std::lock_guard lock(mu);
                                                    last = Clock::now();
                                                    // first is the arrival time of the first sample. The
                                                    // rate later counts the intervals after it.
                                                    if (got++ == 0) first = last;
                                                  });
  if (!sub.ok()) return {};
  std::thread spin([&] { (void)(*node)->Spin(); });
  ProcessOptions o = CyclonePeer({"flood", "rt/bench_flood", "--count", std::to_string(count)}, domain);
  o.timeout = std::chrono::minutes(10);
  Process flood(o);
  // Done when all arrived, or nothing came for 3 s after the flood ended.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mu);
    if (got >= count) break;
    if (!flood.Running() && got > 0 && Clock::now() - last > std::chrono::seconds(3)) break;
    // When the flood has ended and nothing arrived, the loop stops at once instead of waiting 3 s.
    if (!flood.Running() && got == 0) break;
  }
  (*node)->Stop();
  spin.join();
  (void)(*node)->Close();
  std::lock_guard lock(mu);
  double secs = std::chrono::duration<double>(last - first).count();
  // got - 1 samples arrive in the span from first to last. For example, 200000 samples over 2 s
  // give 199999 / 2, about 100000 msg/s. When only one sample arrived, secs is 0 and the rate is
  // 0.
  return {secs > 0 ? static_cast<double>(got - 1) / secs : 0, got};
}

Rate ReferenceFlood(uint32_t domain, int count) {
  ProcessOptions s = CyclonePeer({"sink", "rt/ref_flood", "--count", std::to_string(count)}, domain);
  s.timeout = std::chrono::minutes(10);
  Process sink(s);
  // The sink must be ready before the flood starts, or early samples would have no reader.
  if (!sink.WaitForOut("READY")) return {};
  ProcessOptions o = CyclonePeer({"flood", "rt/ref_flood", "--count", std::to_string(count)}, domain);
  o.timeout = std::chrono::minutes(10);
  // This blocks until the flood peer exits. The sink then gets up to 2 minutes to finish and print
  // its SINK line.
  RunProcess(o);
  sink.Wait(std::chrono::minutes(2));
  auto f = Fields(sink.Out(), "SINK");
  return {f["rate"], static_cast<long>(f["received"])};
}

void PrintRtt(const char* what, const std::optional<Rtt>& ours, const std::optional<Rtt>& ref) {
  if (!ours || !ref) {
    std::printf("%s: failed\n", what);
    return;
  }
  std::printf("%s (us)  ours: median %.1f p90 %.1f p99 %.1f | reference: median %.1f p90 %.1f p99 %.1f\n", what,
              ours->median, ours->p90, ours->p99, ref->median, ref->p90, ref->p99);
  std::printf("%s ratio ours/reference: median %.2f p90 %.2f p99 %.2f\n", what, ours->median / ref->median,
              ours->p90 / ref->p90, ours->p99 / ref->p99);
}

int Main(int argc, char** argv) {
  int round_trips = 20000, flood = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--round-trips") == 0) round_trips = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--flood") == 0) flood = std::atoi(argv[i + 1]);
  }
  if (std::string p = PrivateNetworkProblem(); !p.empty()) {
    std::fprintf(stderr, "ros2_bench: %s\n", p.c_str());
    return 1;
  }
  const uint32_t domain = TestDomain();
  // Each size is run for our node and then for the reference. The flush prints each pair before
  // the next run starts.
  for (int points : {0, 1000}) {
    const std::string what = points == 0 ? "round trip, 76-byte DirtyRecognition" : "round trip, 1000 points";
    auto ours = OursRoundTrip(domain, round_trips, points);
    auto ref = ReferenceRoundTrip(domain, round_trips, points);
    PrintRtt(what.c_str(), ours, ref);
    std::fflush(stdout);
  }
  Rate ours = OursFlood(domain, flood);
  Rate ref = ReferenceFlood(domain, flood);
  std::printf(
      "decode + callback, %d samples sent  ours: %.0f msg/s, %ld delivered | reference: %.0f msg/s, %ld delivered\n",
      flood, ours.per_second, ours.delivered, ref.per_second, ref.delivered);
  // The ratio is 0 when the reference delivered nothing, so there is no division by zero.
  std::printf("decode + callback ratio ours/reference: %.2f\n",
              ref.per_second > 0 ? ours.per_second / ref.per_second : 0);
  return 0;
}

}  // namespace
}  // namespace robot::testing

int main(int argc, char** argv) { return robot::testing::Main(argc, argv); }
