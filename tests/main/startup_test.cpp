/*
 * Tests the startup sequence without real threads or waiting. NextBackoff gives the wait after
 * each attempt, and Supervise repeats a runner, logs each error and sleeps through an injected
 * FakeEnv until a continue predicate says stop. RunMain calls the Startup hooks in a fixed order
 * and hands the long-running tasks to start_thread. The Settings functions copy configuration
 * values unchanged. The tests assign conf::CurrentConfig first because conf::CurrentConfig and
 * conf::AutoUploadSet are globals shared across tests.
 */
#include "main/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "conf/config.h"
#include "main/settings.h"
#include "robotlib/log/log.h"
#include "support/fake_env.h"
#include "support/log_capture.h"

namespace robot::app {
namespace {

using robot::testing::LogCapture;
using ::testing::ElementsAre;

// Each row feeds failed and reached, together with the previous wait, into NextBackoff. A lasting
// failure doubles 1, 2, 4, 8, 16 and stops at 30. Reaching the running state resets the next
// failure to 1, and a clean end gives 0.
TEST(BackoffTest, Sequences) {
  struct Step {
    bool failed;
    bool reached;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> waits;
  } cases[] = {
      {"lasting failure",
       {{true, false}, {true, false}, {true, false}, {true, false}, {true, false}, {true, false}, {true, false}},
       {1, 2, 4, 8, 16, 30, 30}},
      {"running resets", {{true, false}, {true, false}, {true, true}, {true, false}}, {1, 2, 1, 2}},
      {"clean end restarts at once", {{true, false}, {false, false}, {true, false}}, {1, 0, 1}},
      {"clean after running", {{false, true}, {false, false}}, {0, 0}},
  };
  for (const auto& c : cases) {
    // Starting from 0, the first failure gives a wait of 1.
    Seconds last{0};
    std::vector<int> got;
    for (const auto& s : c.steps) {
      last = NextBackoff(s.failed, s.reached, last);
      got.push_back(static_cast<int>(last.count()));
    }
    EXPECT_EQ(got, c.waits) << c.name;
  }
}

// Runs the loop for a scripted list of outcomes, recording the waits.
std::vector<int> Drive(std::vector<std::function<Error(const Running&)>> attempts) {
  // next indexes the scripted attempts, and the continue predicate stops once all have run. Sleeps
  // are recorded as whole seconds instead of being taken.
  std::vector<int> waits;
  size_t next = 0;
  robot::testing::FakeEnv env;
  env.sleep_for = [&](std::chrono::nanoseconds d) {
    waits.push_back(static_cast<int>(std::chrono::duration_cast<Seconds>(d).count()));
  };
  Supervise({[&](const Running& running) { return attempts[next++](running); },
             [](const Error& err) { log::Errorf("TunnelServer error: %v", err); }, &env,
             [&] { return next < attempts.size(); }});
  return waits;
}

TEST(SuperviseTest, LogsEachFailureAndWaitsAsScripted) {
  LogCapture capture;
  auto fail = [](const Running&) { return Error("refused"); };
  auto fail_after_running = [](const Running& running) {
    // running may be called from a thread other than the runner's.
    std::thread([running] { running(); }).join();  // reported from another thread
    return Error("lost");
  };
  auto clean = [](const Running&) { return Error(); };
  // The waits trace as fail 1, fail 2, reached-then-lost 1, fail 2. The clean end waits 0 and
  // produces no sleep_for call, so the last fail restarts at 1. Only the five failures are logged.
  EXPECT_THAT(Drive({fail, fail, fail_after_running, fail, clean, fail}), ElementsAre(1, 2, 1, 2, 1));
  EXPECT_THAT(capture.Messages(Level::kError),
              ElementsAre("TunnelServer error: refused", "TunnelServer error: refused", "TunnelServer error: lost",
                          "TunnelServer error: refused", "TunnelServer error: refused"));
}

TEST(SuperviseTest, AThrowingRunnerCountsAsAFailure) {
  LogCapture capture;
  auto throws = [](const Running&) -> Error { throw std::runtime_error("bad state"); };
  auto throws_other = [](const Running&) -> Error { throw 42; };
  auto clean = [](const Running&) { return Error(); };
  // Any exception is turned into a failed attempt: a std::exception logs its what(), other types
  // log "unknown exception". The clean third attempt sleeps nothing.
  EXPECT_THAT(Drive({throws, throws_other, clean}), ElementsAre(1, 2));
  EXPECT_THAT(capture.Messages(Level::kError),
              ElementsAre("TunnelServer error: bad state", "TunnelServer error: unknown exception"));
}

TEST(StartupTest, StepsRunInOrderAndTasksStartOnTheirOwnThreads) {
  conf::CurrentConfig = conf::Config{};
  // The duplicate "a" collapses and the empty string is kept, so the set has 2 members.
  conf::CurrentConfig.AutoUploadList = {"a", "a", ""};
  conf::CurrentConfig.Datapath.Meta = "/meta";
  std::vector<std::string> calls;
  std::vector<std::function<void()>> started;  // task bodies, run by the fake collector
  Startup s;
  s.check_config = [&] { calls.push_back("check"); };
  s.list_meta = [&] { calls.push_back("ListMeta"); };
  // The set is built before the collector's Init.
  s.collector_init = [&] { calls.push_back("Init set=" + std::to_string(conf::AutoUploadSet.size())); };
  s.initialize_board_info_server_client = [&] {
    calls.push_back("board");
    // The board error does not stop startup, and RunMain still returns 0.
    return Error("ignored");
  };
  s.watcher = [&](const std::vector<std::string>& list) {
    calls.push_back("watch " + list.at(0));
    return Error("broken");
  };
  s.tunnel = [&](const Running&) {
    calls.push_back("tunnel");
    return Error("x");
  };
  s.upload_node = [&](const Running&) {
    calls.push_back("node");
    return Error("y");
  };
  // The three task bodies are kept rather than started. They run inside the fake collector, which
  // is why watch, tunnel and node come after "collector".
  s.start_thread = [&](std::function<void()> f) {
    calls.push_back("thread");
    started.push_back(std::move(f));
  };
  // The loops never end by themselves: the first back-off leaves them.
  robot::testing::FakeEnv env;
  // Throwing from the sleeper leaves each loop at its first back-off. The collector catches the
  // exception, so each task runs exactly once.
  env.sleep_for = [](std::chrono::nanoseconds) { throw std::logic_error("leave the loop"); };
  s.env = &env;
  s.collector_ros_service = [&] {
    calls.push_back("collector");
    for (auto& task : started) {
      try {
        task();
      } catch (const std::logic_error&) {
      }
    }
    return Error();
  };
  EXPECT_EQ(RunMain(s), 0);
  // The watcher receives WatchList, which here is just Datapath.Meta.
  EXPECT_THAT(calls, ElementsAre("check", "ListMeta", "Init set=2", "board", "thread", "thread", "thread", "collector",
                                 "watch /meta", "tunnel", "node"));
  EXPECT_EQ(conf::AutoUploadSet, (std::unordered_set<std::string>{"a", ""}));
}

TEST(StartupTest, AutoUploadSetAndWatchList) {
  conf::CurrentConfig = conf::Config{};
  // With a default configuration, both the set and the watch list are empty. Setting Meta makes it
  // the single watched path.
  BuildAutoUploadSet();
  EXPECT_TRUE(conf::AutoUploadSet.empty());
  EXPECT_TRUE(WatchList().empty());
  conf::CurrentConfig.Datapath.Meta = "m";
  EXPECT_THAT(WatchList(), ElementsAre("m"));
}

// Each component's settings carry the configuration's values unchanged; the
// pool corrects unusable sizes itself.
TEST(StartupTest, SettingsComeFromTheConfiguration) {
  conf::Config config;
  config.AutoUpload.On = true;
  // The unusable sizes 0 and -3 pass through unchanged; correcting them is left to the pool.
  config.Workerpool = {0, -3};
  config.Datapath = {"/m", 4, "/d"};
  config.MetaServer.Addr = {"meta:1", false};
  config.Server.S3ServerKey = "key";
  const auto watch = WatchSettingsOf(config, {"a", ""});
  EXPECT_TRUE(watch.automatic_pictures);
  EXPECT_EQ(watch.automatic_descriptions, (std::unordered_set<std::string>{"a", ""}));
  EXPECT_EQ(watch.worker_count, 0);
  EXPECT_EQ(watch.queue_length, -3);
  const auto datapath = DatapathSettingsOf(config);
  EXPECT_EQ(datapath.meta, "/m");
  EXPECT_EQ(datapath.dirty, "/d");
  EXPECT_EQ(datapath.retry, 4);
  const auto ops = MetaOpsOptionsOf(config);
  EXPECT_EQ(ops.meta_url, "meta:1");
  EXPECT_EQ(ops.s3_server_key, "key");
  // The call deadline is a fixed 120 s, not taken from the configuration.
  EXPECT_EQ(ops.call_deadline, std::chrono::seconds(120));
}

TEST(StartupTest, UnsetStepsAreSkippedAndTheMainThreadWaits) {
  conf::CurrentConfig = conf::Config{};
  LogCapture capture;
  bool waited = false;
  Startup s;
  // With no hooks set, no thread may be started and nothing is logged. The replaced wait_forever
  // lets RunMain return.
  s.wait_forever = [&] { waited = true; };
  s.start_thread = [](std::function<void()>) { FAIL() << "no task is set"; };
  EXPECT_EQ(RunMain(s), 0);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(capture.Messages().empty());
}

TEST(StartupTest, FailingUploadNodeLeavesTheOtherTasksAlone) {
  LogCapture capture;
  // The loops run on real detached threads and outlive this test: what they
  // touch is shared, and they park in their back-off once the test is over.
  struct State {
    std::atomic<int> node_runs{0};
    std::atomic<int> tunnel_runs{0};
    std::atomic<bool> over{false};
  };
  // Captured by shared_ptr so the detached loops can still use it after the test returns.
  auto state = std::make_shared<State>();
  Startup s;
  s.upload_node = [state](const Running&) {
    ++state->node_runs;
    return Error("rcl init failed");
  };
  s.tunnel = [state](const Running& running) {
    ++state->tunnel_runs;
    running();
    return Error();
  };
  // The loops' threads outlive the test: their Env is never destroyed.
  static auto* env = new robot::testing::FakeEnv();
  // The sleeper returns at once while the test runs, so the loops spin. Once over is set, it parks
  // each loop in hour-long sleeps.
  env->sleep_for = [state](std::chrono::nanoseconds) {
    while (state->over) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  s.env = env;
  s.collector_ros_service = [&] {
    while (state->node_runs < 5 || state->tunnel_runs < 5) std::this_thread::yield();
    state->over = true;
    return Error();
  };
  EXPECT_EQ(RunMain(s), 0);
  const auto errors = capture.Messages(Level::kError);
  // The tunnel runner reaches running and ends cleanly, so it logs nothing. Every error line comes
  // from the failing upload node.
  ASSERT_GE(errors.size(), 4u);
  for (const auto& e : errors) EXPECT_EQ(e, "ROS kestrune_upload_data error: rcl init failed");
}

TEST(StartupDeathTest, CollectorErrorExitsOneEvenWithLiveThreads) {
  // Runs in the EXPECT_EXIT child. The tunnel hook logs forever, and the collector returns after
  // 50 ms. RunMain's result decides the exit status even with that thread alive: an error gives 1
  // with its log line, none gives 0.
  auto run = [](Error result) {
    Startup s;
    s.tunnel = [](const Running&) {
      for (;;) log::Infof("tunnel busy");
      return Error();
    };
    s.collector_ros_service = [result] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return result;
    };
    log::Logger::Exit(RunMain(s));
  };
  EXPECT_EXIT(run(Error("spin failed")), ::testing::ExitedWithCode(1),
              "\\[ERROR\\] ROS kestrune_water_detect error: spin failed");
  EXPECT_EXIT(run(Error()), ::testing::ExitedWithCode(0), "tunnel busy");
}

}  // namespace
}  // namespace robot::app
