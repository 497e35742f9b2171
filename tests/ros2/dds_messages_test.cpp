// Detection messages through DDS against real peers: peer A's serializer
// (CycloneDDS) both ways, malformed samples from peer B, history depth under
// a burst, which writers match, domains and the localhost restriction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "msg/codec.h"
#include "msg/subscriptions.h"
#include "ros2/dds_util.h"
#include "ros2/publisher.h"

namespace robot::testing {
namespace {

using msg::DirtyRecognition;
using msg::InternvlDetect;
using msg::TaskAndMapId;
using Bytes = std::vector<uint8_t>;

template <typename T>
struct Delivery {
  T msg;
  Error err;
};

std::string HexOf(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

class Messages : public DdsTest {
 protected:
  // Runs peer A with `args` to its end and expects it to succeed.
  void RunPeerA(const std::vector<std::string>& args) {
    ProcessResult r = RunProcess(CyclonePeer(args, domain_));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
};

// Peer A writes each type with its edge values; the typed subscription sees
// every field, and the raw payload is Cyclone's byte for byte.
TEST_F(Messages, FromPeerA) {
  auto node = NewNode("from_peer_a");
  ASSERT_TRUE(node);
  Inbox<Delivery<InternvlDetect>> internvl;
  Inbox<Delivery<DirtyRecognition>> dirty;
  Inbox<Delivery<TaskAndMapId>> task;
  Inbox<Bytes> raw;
  ros2::SubscriptionOptions opts;
  ASSERT_TRUE(
      msg::NewInternvlDetectSubscription(*node, "/internvl_result", opts, [&](InternvlDetect m, auto&, auto& e) {
        internvl.Push({std::move(m), e});
      }).ok());
  ASSERT_TRUE(
      msg::NewDirtyRecognitionSubscription(*node, "/dirty_recognition", opts, [&](DirtyRecognition m, auto&, auto& e) {
        dirty.Push({std::move(m), e});
      }).ok());
  ASSERT_TRUE(msg::NewTaskAndMapIdSubscription(*node, "/taskid_and_mapid", opts, [&](TaskAndMapId m, auto&, auto& e) {
                task.Push({std::move(m), e});
              }).ok());
  for (const char* topic : {"/internvl_result", "/dirty_recognition", "/taskid_and_mapid"}) {
    std::string type = std::string(topic) == "/internvl_result"     ? msg::kInternvlDetectType
                       : std::string(topic) == "/dirty_recognition" ? msg::kDirtyRecognitionType
                                                                    : msg::kTaskAndMapIdType;
    ASSERT_TRUE(ros2::NewRawSubscription(*node, topic, type, opts, [&](std::span<const uint8_t> p, auto&, auto&) {
                  raw.Push(Bytes(p.begin(), p.end()));
                }).ok());
  }
  Spinner spin(*node);

  // Each topic has two readers here (typed and raw): a sample written before
  // both matched would reach only one of them.
  RunPeerA({"talk", "internvl", "rt/internvl_result", "--matched", "2", "--picture-path", "a", "--result", "b",
            "--time-sec", "1"});
  RunPeerA({"talk", "dirty", "rt/dirty_recognition", "--matched", "2", "--zones", "1,2,0;3.5,-1,0", "--result-source",
            "ab", "--picture-path", "/p.jpg", "--result", "dirty", "--time-sec", "1700000000"});
  RunPeerA({"talk", "dirty", "rt/dirty_recognition", "--matched", "2", "--zones", "1,2,3|", "--picture-path", "p",
            "--result", "dirty", "--time-sec", "-2"});
  RunPeerA({"talk", "task", "rt/taskid_and_mapid", "--matched", "2", "--sec", "5", "--nanosec", "6", "--task-id", "T",
            "--sub-task-id", "S"});
  RunPeerA({"talk", "dirty", "rt/dirty_recognition", "--matched", "2", "--result-source", "hex:fffe", "--picture-path",
            "hex:2f7880", "--result", "clean", "--time-sec", "3"});
  RunPeerA({"talk", "task", "rt/taskid_and_mapid", "--matched", "2", "--map-id", "m"});

  auto i = internvl.WaitFor(1);
  ASSERT_EQ(i.size(), 1u);
  EXPECT_FALSE(i[0].err);
  EXPECT_EQ(i[0].msg, (InternvlDetect{"a", "b", 1}));

  using msg::geometry_msgs::Polygon;
  auto d = dirty.WaitFor(3);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].msg, (DirtyRecognition{{Polygon{{{1, 2, 0}, {3.5f, -1, 0}}}}, "ab", "/p.jpg", "dirty", 1700000000}));
  EXPECT_EQ(d[1].msg, (DirtyRecognition{{Polygon{{{1, 2, 3}}}, Polygon{}}, "", "p", "dirty", -2}));
  EXPECT_EQ(d[2].msg, (DirtyRecognition{{}, "\xff\xfe", "/x\x80", "clean", 3}));

  auto t = task.WaitFor(2);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].msg, (TaskAndMapId{{{5, 6}, ""}, "T", "", "S"}));
  EXPECT_EQ(t[1].msg, (TaskAndMapId{{{0, 0}, ""}, "", "m", ""}));  // empty task_id is no error
  EXPECT_FALSE(t[1].err);

  // Cyclone's bytes of the golden vectors (see msg_codec_test).
  auto r = raw.WaitFor(6);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(HexOf(r[0]),
            "000100000200000061000000020000006200000001000000"
            "00000000");
  EXPECT_EQ(r[1].size(), 76u);
  EXPECT_EQ(r[2].size(), 68u);
  EXPECT_EQ(HexOf(r[3]), "0001000205000000060000000100000000000000020000005400000001000000000000000200000053000000");
}

// About 1 MB in one sample: many fragments, reassembled; no fixed type size.
TEST_F(Messages, LargeSampleFromPeerA) {
  auto node = NewNode("large");
  ASSERT_TRUE(node);
  Inbox<Delivery<DirtyRecognition>> dirty;
  ASSERT_TRUE(
      msg::NewDirtyRecognitionSubscription(*node, "/dirty_recognition", {}, [&](DirtyRecognition m, auto&, auto& e) {
        dirty.Push({std::move(m), e});
      }).ok());
  Spinner spin(*node);
  const int points = 87000;  // 12 bytes each
  RunPeerA({"talk", "dirty", "rt/dirty_recognition", "--points", std::to_string(points), "--result", "dirty"});
  auto d = dirty.WaitFor(1, std::chrono::seconds(30));
  ASSERT_EQ(d.size(), 1u);
  ASSERT_FALSE(d[0].err) << d[0].err.message();
  ASSERT_EQ(d[0].msg.dirty_zones.size(), 1u);
  const auto& pts = d[0].msg.dirty_zones[0].points;
  ASSERT_EQ(pts.size(), static_cast<size_t>(points));
  for (int k : {0, 1, points / 2, points - 1}) {
    EXPECT_EQ(pts[k], (msg::geometry_msgs::Point32{static_cast<float>(k), static_cast<float>(-k), 0.5f}));
  }
  EXPECT_EQ(d[0].msg.result, "dirty");
}

// What we write, peer A's own decoder reads field for field.
TEST_F(Messages, ToPeerA) {
  auto node = NewNode("to_peer_a");
  ASSERT_TRUE(node);
  using msg::geometry_msgs::Polygon;
  struct Case {
    const char* kind;
    const char* type;
    Bytes payload;
    std::string want;
  };
  const DirtyRecognition dirty{{Polygon{{{1, 2, 3}}}, Polygon{}}, "", "\xff/p", "dirty", -2};
  const TaskAndMapId task{{{5, 6}, "f"}, "", "T", "S"};
  const std::vector<Case> cases = {
      {"internvl", msg::kInternvlDetectType, *msg::Encode(InternvlDetect{"a", "b", 1}),
       "SAMPLE internvl picture_path=hex:61 result=hex:62 time_sec=1"},
      {"dirty", msg::kDirtyRecognitionType, *msg::Encode(dirty),
       "SAMPLE dirty zones=2:1,2,3| result_source=hex: picture_path=hex:ff2f70 result=hex:6469727479 time_sec=-2"},
      {"dirty", msg::kDirtyRecognitionType, *msg::Encode(DirtyRecognition{}),
       "SAMPLE dirty zones=0: result_source=hex: picture_path=hex: result=hex: time_sec=0"},
      {"task", msg::kTaskAndMapIdType, *msg::Encode(task),
       "SAMPLE task sec=5 nanosec=6 frame_id=hex:66 task_id=hex: map_id=hex:54 sub_task_id=hex:53"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string topic = "/to_peer_a_" + std::to_string(n++);
    Process listener(CyclonePeer({"listen", c.kind, "rt" + topic, "--count", "1"}, domain_));
    ASSERT_TRUE(listener.WaitForOut("READY"));
    auto pub = ros2::NewPublisher(*node, topic, c.type, ros2::DefaultQos());
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    // Both sides must know each other: a volatile reader drops data from a
    // writer it has not matched yet.
    ASSERT_TRUE(listener.WaitForOut("MATCHED 1"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((*pub)->MatchedReaders() < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE((*pub)->Publish(c.payload));
    ASSERT_TRUE(listener.WaitForOut(c.want + "\n")) << listener.Out();
  }
}

// A malformed payload reaches the callback as defaults + error; the next good
// sample still arrives.
TEST_F(Messages, MalformedSampleIsATakeError) {
  auto node = NewNode("take_error");
  ASSERT_TRUE(node);
  Inbox<Delivery<InternvlDetect>> got;
  ASSERT_TRUE(msg::NewInternvlDetectSubscription(*node, "/internvl_result", {}, [&](InternvlDetect m, auto&, auto& e) {
                got.Push({std::move(m), e});
              }).ok());
  Spinner spin(*node);
  const std::string type = "kestrune_protocol::msg::dds_::InternvlDetect_";
  ProcessResult r = RunProcess(FastDdsPeer({"raw", "rt/internvl_result", type,
                                            "0001000000010000610000",  // string runs past the end
                                            "00020000",                // not plain CDR
                                            "000100000200000061000000020000006200000001000000"
                                            "00000000"},
                                           domain_));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto d = got.WaitFor(3);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_THAT(d[0].err.message(), ::testing::HasSubstr("needs 256 bytes"));
  EXPECT_EQ(d[0].msg, InternvlDetect{});
  EXPECT_THAT(d[1].err.message(), ::testing::HasSubstr("unsupported representation"));
  EXPECT_EQ(d[1].msg, InternvlDetect{});
  EXPECT_FALSE(d[2].err);
  EXPECT_EQ(d[2].msg, (InternvlDetect{"a", "b", 1}));
}

// While the first callback blocks, 15 more samples come in: the reader keeps
// the 10 newest, and releasing the callback is enough to get them all (the
// wait must not need a further sample to wake up).
TEST_F(Messages, BurstKeepsTheTenNewest) {
  auto node = NewNode("burst");
  ASSERT_TRUE(node);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Inbox<int64_t> seen;
  ASSERT_TRUE(msg::NewInternvlDetectSubscription(*node, "/burst", {}, [&](InternvlDetect m, auto&, auto&) {
                seen.Push(m.time_sec);
                if (m.time_sec == 100) {
                  entered.set_value();
                  released.wait();
                }
              }).ok());
  Spinner spin(*node);
  RunPeerA({"talk", "internvl", "rt/burst", "--time-sec", "100"});
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Keep-all on the writer: all 15 reach our reader, which acknowledges them.
  RunPeerA({"talk", "internvl", "rt/burst", "--count", "15", "--time-sec", "1", "--qos", "keep_all"});
  release.set_value();
  auto got = seen.WaitFor(11);
  EXPECT_THAT(got, ::testing::ElementsAre(100, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Only requested-offered compatible writers match: best-effort does not,
// reliable and transient-local do; another domain never does.
TEST_F(Messages, Matching) {
  auto node = NewNode("matching");
  ASSERT_TRUE(node);
  Inbox<int64_t> seen;
  ASSERT_TRUE(msg::NewInternvlDetectSubscription(*node, "/matching", {}, [&](InternvlDetect m, auto&, auto&) {
                seen.Push(m.time_sec);
              }).ok());
  Spinner spin(*node);
  Process best_effort(CyclonePeer(
      {"talk", "internvl", "rt/matching", "--qos", "best_effort", "--no-wait", "--stay", "--time-sec", "1"}, domain_));
  Process other_domain(
      CyclonePeer({"talk", "internvl", "rt/matching", "--no-wait", "--stay", "--time-sec", "2"}, domain_ + 1));
  ASSERT_TRUE(best_effort.WaitForOut("MATCHED 0"));
  ASSERT_TRUE(other_domain.WaitForOut("MATCHED 0"));
  RunPeerA({"talk", "internvl", "rt/matching", "--time-sec", "3"});
  RunPeerA({"talk", "internvl", "rt/matching", "--qos", "transient_local", "--time-sec", "4"});
  auto got = seen.WaitFor(2);
  EXPECT_THAT(got, ::testing::ElementsAre(3, 4));
  // By now the first two writers had every chance to match, as the later ones did.
  EXPECT_THAT(best_effort.Out(), ::testing::Not(::testing::HasSubstr("MATCHED 1")));
  EXPECT_THAT(other_domain.Out(), ::testing::Not(::testing::HasSubstr("MATCHED 1")));
}

TEST_F(Messages, DomainsBeyond232CannotBeOpened) {
  auto ok = ros2::Node::New(NewContext(232), "edge");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ros2::LiveParticipants(232), 1u);
  EXPECT_FALSE((*ok)->Close());
  EXPECT_EQ(ros2::LiveParticipants(232), 0u);
  for (uint32_t domain : {233u, 255u}) {
    auto bad = ros2::Node::New(NewContext(domain), "beyond");
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("domain " + std::to_string(domain)));
    EXPECT_EQ(ros2::LiveParticipants(domain), 0u);
  }
}

// A peer on another host (its own network namespace, joined to ours by a
// veth pair) finds an unrestricted node, never a localhost-only one.
TEST_F(Messages, LocalhostOnlyStaysOnLoopback) {
  ProcessOptions peer = CyclonePeer({"nodes"}, domain_);
  std::string argv;
  for (const auto& a : peer.argv) argv += " " + ShellQuote(a);
  ProcessOptions o;
  o.path = "/usr/bin/unshare";
  o.argv = {"unshare", "-n", "sh", "-c",
            "while ! ip link show rbt1 >/dev/null 2>&1; do sleep 0.05; done; "
            "ip link set lo up && ip addr add 10.213.0.2/24 dev rbt1 && ip link set rbt1 multicast on up && "
            "ip route add 224.0.0.0/4 dev rbt1 && exec" +
                argv};
  Process observer(o);
  ASSERT_EQ(Shell("ip link add rbt0 type veth peer name rbt1 netns " + std::to_string(observer.pid()) +
                  " && ip addr add 10.213.0.1/24 dev rbt0 && ip link set rbt0 multicast on up"),
            "");
  ASSERT_TRUE(observer.WaitForOut("READY")) << observer.Err();
  auto confined = NewNode("confined", NewContext(domain_, true));
  auto open = NewNode("open", NewContext(domain_, false));
  ASSERT_TRUE(confined && open);
  ASSERT_TRUE(observer.WaitForOut("NODE /open ")) << observer.Out() << observer.Err();
  // One more unrestricted node made only now: once it is seen, the confined
  // one has had more than a full discovery's time to show up.
  auto late = NewNode("late", NewContext(domain_, false));
  ASSERT_TRUE(late);
  ASSERT_TRUE(observer.WaitForOut("NODE /late ")) << observer.Out() << observer.Err();
  EXPECT_THAT(observer.Out(), ::testing::Not(::testing::HasSubstr("NODE /confined ")));
}

}  // namespace
}  // namespace robot::testing
