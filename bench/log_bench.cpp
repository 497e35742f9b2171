// What a console log line costs over the bare write(2) it ends in.
// Run: scripts/bench (or build/plain/bench/log_bench). Never part of the tests.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <source_location>

#include "robotlib/log/log.h"

namespace {

// The static opens /dev/null once, on the first call, so the logger and the bare loop write to the
// same descriptor for the whole run.
int DevNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// The logger is made on the heap and never deleted, so it is still there for benchmark threads
// when static objects are destroyed. Both of its output descriptors are /dev/null, so only
// formatting and the write are measured.
robot::log::Logger& BenchLogger() {
  static auto* logger = new robot::log::Logger(
      robot::log::Logger::Options{DevNull(), DevNull(), nullptr, "/nonexistent-cgroup", nullptr, 0});
  return *logger;
}

void BM_ConsoleLine(benchmark::State& state) {
  auto& logger = BenchLogger();
  const std::source_location loc = std::source_location::current();
  // The message and the source location stay the same on every iteration, so each iteration
  // formats and writes an identical line.
  for (auto _ : state) logger.Log(robot::Level::kInfo, "PreUploadRosbagFile /data/meta/sub/item.meta init", &loc);
  state.SetItemsProcessed(state.iterations());
}

void BM_BareWrite(benchmark::State& state) {
  const std::source_location loc = std::source_location::current();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The line is formatted once, before the loop, with the current time, so only the write(2) of an
  // already finished line is timed.
  const std::string line =
      robot::log::FormatLine(ts, 12345, robot::Level::kInfo, "PreUploadRosbagFile /data/meta/sub/item.meta init", &loc);
  for (auto _ : state) benchmark::DoNotOptimize(::write(DevNull(), line.data(), line.size()));
  state.SetItemsProcessed(state.iterations());
}

// Each benchmark runs at 1 and 8 threads. UseRealTime reports wall-clock time, so contention
// between the threads shows in the result.
BENCHMARK(BM_ConsoleLine)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareWrite)->Threads(1)->Threads(8)->UseRealTime();

// Prints ours/bare per thread count after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // rfind with position 0 is a starts-with test. It still matches names with a thread suffix
      // such as BM_ConsoleLine/threads:8. Every other run counts as bare. Keying by thread count
      // pairs the runs for the ratio.
      const bool ours = r.benchmark_name().rfind("BM_ConsoleLine", 0) == 0;
      (ours ? ours_ : bare_)[r.threads] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A ratio is printed only for thread counts that both maps hold. When a filter runs only one
    // of the benchmarks, nothing is printed here.
    for (const auto& [threads, t] : ours_) {
      if (bare_.count(threads)) {
        std::printf("console line / bare write, %d thread(s): %.2f\n", threads, t / bare_[threads]);
      }
    }
  }

 private:
  std::map<int, double> ours_, bare_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Passing the reporter makes Finalize print the ratio lines after the usual table.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
