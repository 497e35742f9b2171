// Threads: callbacks and service handlers only on the spinning thread, one at
// a time (replies are sent from there too); contexts made and dropped on two
// threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "msg/subscriptions.h"
#include "ros2/dds_util.h"
#include "ros2/service.h"

namespace robot::testing {
namespace {

class Threads : public DdsTest {};

TEST_F(Threads, CallbacksRunOnTheSpinThreadOneAtATime) {
  auto node = NewNode("threads");
  ASSERT_TRUE(node);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> elsewhere{0};
  std::atomic<std::thread::id> spin_id{};
  Inbox<int> done;
  // fetch_add returns the count before this entry, so any value other than 0 means another
  // callback or handler is inside at the same moment; the thread id check catches any run off the
  // spin thread.
  auto check = [&] {
    if (inside.fetch_add(1) != 0) ++overlaps;
    if (std::this_thread::get_id() != spin_id.load()) ++elsewhere;
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // widen the window
    inside.fetch_sub(1);
    done.Push(1);
  };
  auto callback = [&](msg::InternvlDetect, const ros2::MessageInfo&, const Error&) { check(); };
  ASSERT_TRUE(ros2::NewEmptyService(*node, "/threads/turn_on", {}, [&](auto&, auto&, auto& sender) {
                check();
                EXPECT_FALSE(sender.SendResponse({}));
              }).ok());
  ros2::SubscriptionOptions keep_all;  // every sample counts here, none may be replaced
  keep_all.qos.history = ros2::Qos::History::kKeepAll;
  ASSERT_TRUE(msg::NewInternvlDetectSubscription(*node, "/left", keep_all, callback).ok());
  ASSERT_TRUE(msg::NewInternvlDetectSubscription(*node, "/right", keep_all, callback).ok());
  Spinner spin(*node);
  spin_id = spin.thread_id();
  Process left(CyclonePeer({"talk", "internvl", "rt/left", "--count", "50", "--qos", "keep_all"}, domain_));
  Process right(CyclonePeer({"talk", "internvl", "rt/right", "--count", "50", "--qos", "keep_all"}, domain_));
  Process calls(CyclonePeer({"call", "/threads/turn_on", "--count", "20"}, domain_));
  // 120 is 50 samples on each of the two topics plus 20 handler runs, one per call.
  EXPECT_EQ(done.WaitFor(120).size(), 120u);
  // Replies are sent inside the handler, on the spin thread; the caller process is waited for so
  // its exit code can be checked.
  EXPECT_EQ(calls.Wait().exit_code, 0) << calls.Out();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_FALSE(spin.Stop());
}

TEST_F(Threads, ContextsMadeAtOnceOnTwoThreads) {
  // Each thread makes and drops three context, node, service and spinner sets while the other does
  // the same, so participant creation and teardown overlap; Stop and Close give a falsy error on
  // success.
  auto run = [this](const std::string& name) {
    for (int i = 0; i < 3; ++i) {
      auto context = NewContext(domain_);
      auto node = ros2::Node::New(context, name);
      ASSERT_TRUE(node.ok()) << node.error().message();
      ASSERT_TRUE(ros2::NewEmptyService(**node, "~/turn_on", {}, [](auto&, auto&, auto&) {}).ok());
      Spinner spin(**node);
      EXPECT_FALSE(spin.Stop());
      EXPECT_FALSE((*node)->Close());
    }
  };
  std::thread a(run, "first");
  std::thread b(run, "second");
  a.join();
  b.join();
  // With both threads joined, every participant they made must be gone from the domain.
  EXPECT_EQ(ros2::LiveParticipants(domain_), 0u);
}

}  // namespace
}  // namespace robot::testing
