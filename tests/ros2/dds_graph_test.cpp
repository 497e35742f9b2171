// The graph announcement as peer A's observer sees it, and the lifetime of
// participants across many node runs.
#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "msg/codec.h"
#include "msg/subscriptions.h"
#include "ros2/dds_util.h"
#include "ros2/service.h"

namespace robot::testing {
namespace {

// The last complete graph the observer printed.
std::string LastGraph(const Process& observer) {
  // Searching backwards for the last end marker, then for the begin marker before it, picks the
  // newest complete graph and skips one still being printed; with no end marker yet the result is
  // empty.
  std::string out = observer.Out();
  size_t end = out.rfind("GRAPH END\n");
  if (end == std::string::npos) return "";
  size_t begin = out.rfind("GRAPH BEGIN\n", end);
  // 12 is the length of the begin marker, so the slice starts right after it: for "GRAPH
  // BEGIN\nX\nGRAPH END\n", begin is 0, end is 14 and the result is "X\n".
  return out.substr(begin + 12, end - begin - 12);
}

// Waits until the observer's latest graph satisfies `pred`.
template <typename Pred>
std::string WaitForGraph(const Process& observer, Pred pred) {
  // Polls every 50 ms for up to 20 s; on timeout it adds a non-fatal failure and still returns the
  // last graph, so the test goes on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string graph;
  while (std::chrono::steady_clock::now() < deadline) {
    graph = LastGraph(observer);
    if (pred(graph)) return graph;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "graph never matched; last:\n" << graph;
  return graph;
}

bool Has(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

// The service id that follows `prefix` up to ";" at the end of its line.
std::string ServiceId(const std::string& graph, const std::string& prefix) {
  size_t at = graph.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  size_t end = graph.find(";\n", at);
  if (end == std::string::npos) return "";
  std::string id = graph.substr(at, end - at);
  // An empty id, a missing ";\n", or any character other than lowercase hex digits gives "", so
  // callers can tell a missing id by comparing with "": "serviceid=0a1b;\n" gives "0a1b".
  return id.find_first_not_of("0123456789abcdef") == std::string::npos ? id : "";
}

class Graph : public DdsTest {};

TEST_F(Graph, NodesAndTheirEndpointsAreAnnounced) {
  Process observer(CyclonePeer({"nodes"}, domain_));
  ASSERT_TRUE(observer.WaitForOut("READY"));
  auto node = NewNode("graph_node");
  auto other = NewNode("other_node");
  ASSERT_TRUE(node && other);
  ASSERT_TRUE(msg::NewInternvlDetectSubscription(*node, "/internvl_result", {}, [](auto, auto&, auto&) {}).ok());
  ASSERT_TRUE(ros2::NewEmptyService(*node, "/graph_node/turn_on", {}, [](auto&, auto&, auto&) {}).ok());

  const std::string reader_rt =
      "ENDPOINT node=/graph_node kind=reader topic=rt/internvl_result "
      "type=kestrune_protocol::msg::dds_::InternvlDetect_ reliability=reliable durability=volatile user_data=\n";
  // Waits until the typed reader, a reply writer and the second node are all present and the graph
  // has no "unknown" in it, before the exact checks below run.
  std::string graph = WaitForGraph(observer, [&](const std::string& g) {
    return Has(g, reader_rt) && Has(g, "kind=writer topic=rr/") && Has(g, "NODE /other_node ") && !Has(g, "unknown");
  });
  EXPECT_THAT(graph, ::testing::HasSubstr("user_data=enclave=/; nodes=2\n"));
  EXPECT_THAT(graph, ::testing::HasSubstr("NODE /graph_node ns=/ name=graph_node\n"));
  const std::string rq = ServiceId(graph,
                                   "ENDPOINT node=/graph_node kind=reader topic=rq/graph_node/turn_onRequest "
                                   "type=std_srvs::srv::dds_::Empty_Request_ reliability=reliable durability=volatile "
                                   "user_data=serviceid=");
  const std::string rr = ServiceId(graph,
                                   "ENDPOINT node=/graph_node kind=writer topic=rr/graph_node/turn_onReply "
                                   "type=std_srvs::srv::dds_::Empty_Response_ reliability=reliable durability=volatile "
                                   "user_data=serviceid=");
  // Only rq is checked for emptiness; the equality then makes rr non-empty too, tying the
  // service's request reader and reply writer to one id.
  EXPECT_NE(rq, "") << graph;
  EXPECT_EQ(rq, rr) << graph;

  // A node's entry goes when it closes; the participant with the last node.
  EXPECT_FALSE(node->Close());
  WaitForGraph(observer, [](const std::string& g) { return !Has(g, "/graph_node") && Has(g, "NODE /other_node "); });
  EXPECT_FALSE(other->Close());
  WaitForGraph(observer, [](const std::string& g) { return !Has(g, "PARTICIPANT"); });
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  // Counts every entry, "." and ".." included; that constant offset cancels because only counts
  // before and after are compared, and an unreadable directory gives 0.
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The upload node makes a new context per run: nothing may pile up.
TEST_F(Graph, RepeatedRunsLeaveNoParticipantThreadOrFd) {
  auto cycle = [this] {
    auto context = NewContext(domain_);
    auto node = NewNode("kestrune_upload_data", context);
    ASSERT_TRUE(node);
    ASSERT_TRUE(ros2::NewEmptyService(*node, "/kestrune_upload_data/turn_on", {}, [](auto&, auto&, auto&) {}).ok());
    ASSERT_TRUE(msg::NewTaskAndMapIdSubscription(*node, "/taskid_and_mapid", {}, [](auto, auto&, auto&) {}).ok());
    // One participant per context while its node lives, none once the node is closed.
    EXPECT_EQ(ros2::LiveParticipants(domain_), 1u);
    EXPECT_FALSE(node->Close());
    EXPECT_EQ(ros2::LiveParticipants(domain_), 0u);
  };
  // One run before the baselines are taken, so state made once on first use is not counted as a
  // leak.
  cycle();  // warm-up: Fast DDS's lazily made global state
  const size_t tasks = CountEntries("/proc/self/task");
  const size_t fds = CountEntries("/proc/self/fd");
  // Fifty cycles: a thread or fd left behind by each cycle would raise the count by 50.
  for (int i = 0; i < 50; ++i) cycle();
  EXPECT_EQ(CountEntries("/proc/self/task"), tasks);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace robot::testing
