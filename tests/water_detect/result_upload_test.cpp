// The upload task against moto (signatures checked) and the TLS
// dirty-detection data fake.
#include "water_detect/result_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>

#include "peers/cloud_fakes.h"
#include "peers/fake_hardware.h"
#include "peers/peer_server.h"
#include "peers/pki.h"
#include "peers/s3_peers.h"
#include "result_fixtures.h"
#include "support/fake_env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/paths.h"
#include "watch/meta_ops.h"
#include "watch/workpool.h"
#include "water_detect/tree_cleanup.h"

namespace robot::water_detect {
namespace {

using namespace std::chrono_literals;
using hardware_info::Uuid;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kCreateDirtyDetectData;
using ::testing::UnorderedElementsAreArray;

// One moto server for the whole process: a function-local static started on first use and shared
// by every fixture test, which is why each test keys its objects under a day of its own (see
// SetUp).
testing::MotoS3& SharedMoto() {
  static testing::MotoS3 moto;
  return moto;
}

// The stand-in's default identity.
const std::string kRobotIdBytes("\x00\x11\x22\x33\x44\x45\x56\x67\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

// Archive UUIDs 00000000-0000-4000-8000-0000000000NN, NN counting from 1.
std::function<Result<Uuid>()> SequentialUuids(std::shared_ptr<std::atomic<int>> next) {
  // Each call makes a version-4 style UUID whose last byte is the counter after incrementing, so
  // the first archive is ...000000000001. The counter lives behind a shared_ptr, so every copy of
  // this function and the fixture read the same count, and it is atomic because pool workers draw
  // from it concurrently. The cast to uint8_t means the last byte wraps after 255 archives.
  return [next]() -> Result<Uuid> {
    std::array<uint8_t, 16> b{};
    b[6] = 0x40;
    b[8] = 0x80;
    b[15] = static_cast<uint8_t>(++*next);
    return Uuid(b);
  };
}

// Wires UploadOptions to fakes: moto for S3, a TLS peer server running the fake data service, a
// fake hardware library for the identity and a fake Env whose clock, hostname and sleep are
// scripted. Tests then change a copy of `options` or the fakes to inject faults.
class ResultUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = dir.Mkdir("tmp");
    const testing::MotoS3& moto = SharedMoto();
    options.s3_server = {moto.endpoint().substr(std::string("http://").size()), moto.access_key(), moto.secret_key(),
                         moto.bucket()};
    options.tmp_dir = tmp;
    options.new_uuid = SequentialUuids(uuids);
    options.identity = [this] { return watch::GetUuid(Library()); };
    env.hostname = [] { return Result<std::string>("robot-7"); };
    env.sleep_for = [](std::chrono::nanoseconds) {};
    options.env = &env;
    options.s3.error_occur = [this] { ++error_occur; };
    // Ignores the endpoint and Env the task passes and always goes through the fixture's holder
    // with the server's target and ca_env, so the data-service connection trusts the test CA
    // whatever the task's trust store says.
    options.data_client = [this](const configure::GrpcEndpoint&, Env&) {
      return holder.GetOrMake({server.target(), true}, ca_env);
    };
    // Every test gets its own day folder in the shared bucket.
    static int day = 0;
    env.now = [d = ++day] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * (10000 + d))); };
  }

  // Built once with new and never destroyed, so the library outlives every fixture; FakeHardware
  // decides what it answers.
  static const hardware_info::HardwareLibrary& Library() {
    static const auto* lib = new hardware_info::HardwareLibrary(testing::FakeHardware::Path());
    return *lib;
  }

  // A result directory <root>/<tree>/<task>/<camera>/<kind> holding `metas`
  // meta files, each naming a picture of its own outside the tree.
  struct Made {
    std::string dir;
    std::vector<std::string> pictures;
  };
  // Example: ("task-1", "cam5", "dirty", 2) makes dirty/tree/task-1/cam5/dirty holding
  // cam5_dirty_0.yaml and cam5_dirty_1.yaml, each naming pics/cam5_dirty_<i>.jpg with content
  // "picture cam5_dirty_<i>".
  Made MakeResultDir(const std::string& task, const std::string& camera, const std::string& kind, int metas) {
    Made m;
    const std::string rel = "dirty/tree/" + task + "/" + camera + "/" + kind;
    m.dir = dir.Mkdir(rel);
    for (int i = 0; i < metas; ++i) {
      const std::string stem = camera + "_" + kind + "_" + std::to_string(i);
      m.pictures.push_back(dir.Write("pics/" + stem + ".jpg", "picture " + stem));
      dir.Write(rel + "/" + stem + ".yaml", RecognitionMeta(m.pictures.back()));
    }
    return m;
  }

  std::string UuidText(int n) const {
    const char* hex = "0123456789abcdef";
    // Two hex digits of n fill the last two places, so UuidText(1) is ...000000000001, matching
    // SequentialUuids; only n below 256 is spelled correctly.
    return std::string("00000000-0000-4000-8000-0000000000") + hex[n >> 4 & 15] + hex[n & 15];
  }

  std::vector<std::string> Errors() const { return capture.Messages(Level::kError); }

  // Nothing of `made` changed.
  void ExpectKept(const Made& made) {
    for (const auto& p : made.pictures) EXPECT_FALSE(utils::NotExist(p)) << p;
    EXPECT_FALSE(DirNames(made.dir).empty());
  }

  testing::TempDir dir;
  std::string tmp;
  testing::FakeHardware fake;
  testing::FakeDirtyDetectDataService data;
  // `data` is declared before `server`, so the service the server serves is constructed first.
  testing::PeerServer server{testing::PeerServerOptions().Serve(&data)};
  client::DirtyDetectDataClientHolder holder;
  // Shared with SequentialUuids; tests read it to count how many archives were made.
  std::shared_ptr<std::atomic<int>> uuids = std::make_shared<std::atomic<int>>(0);
  // Bumped by the S3 client's error_occur hook, once per upload that the S3 client reports as
  // failed.
  std::atomic<int> error_occur{0};
  testing::FakeEnv env;
  // Env holding the test CA, used only to make the data-service client; `env` is the Env the task
  // itself gets.
  testing::FakeEnv ca_env{testing::TestPki::Get().ca_pem};
  UploadOptions options;
  testing::LogCapture capture;
};

TEST_F(ResultUploadTest, UploadsRecordsThenDeletes) {
  const Made made = MakeResultDir("task-1", "cam5", "dirty", 2);
  UploadFileToS3(made.dir, options);

  const std::string uuid = UuidText(1);
  // The bucket is shared, so only the key ending in this test's first archive UUID is ours.
  const auto keys = SharedMoto().List("dirtyData/dirty/");
  std::vector<std::string> ours;
  for (const auto& k : keys) {
    if (k.ends_with(uuid)) ours.push_back(k);
  }
  ASSERT_EQ(ours.size(), 1u) << ::testing::PrintToString(keys);
  const std::string key = ours[0];
  EXPECT_THAT(key, ::testing::MatchesRegex("dirtyData/dirty/[0-9]{4}-[0-9]{2}-[0-9]{2}/task-1/cam5_" + uuid));
  const auto stored = SharedMoto().Inspect(key);
  // The metadata key is spelled "orgin_file" as the upload writes it.
  EXPECT_EQ(stored.metadata.at("orgin_file"), uuid + ".tar");
  EXPECT_EQ(stored.metadata.at("robothostname"), "robot-7");
  const std::string copy = dir / "copy.tar";
  SharedMoto().Download(key, copy);
  // Each meta file is followed by the picture it names, in meta-file name order.
  EXPECT_THAT(Names(ReadArchive(copy)),
              ElementsAre("cam5_dirty_0.yaml", "cam5_dirty_0.jpg", "cam5_dirty_1.yaml", "cam5_dirty_1.jpg"));

  const auto calls = data.recorder().Calls(kCreateDirtyDetectData);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].metadata.count("authorization") == 0);
  const auto record = calls[0].Request<manage_task_map::CreateDirtyDetectDataReq>().payload();
  // The record id is the raw bytes of the archive UUID: 0x40 at byte 6, 0x80 at byte 8 and the
  // counter value 1 in the last byte, as SequentialUuids builds it.
  EXPECT_EQ(record.id().uuid(), std::string("\0\0\0\0\0\0\x40\0\x80\0\0\0\0\0\0\x01", 16));
  EXPECT_EQ(record.type(), manage_task_map::dirty);
  EXPECT_EQ(record.s3key(), key);
  EXPECT_EQ(record.s3bucket(), SharedMoto().bucket());
  // "task-1" is not a UUID, so the record carries no task id.
  EXPECT_FALSE(record.has_taskid());
  EXPECT_FALSE(record.has_createdat());
  EXPECT_EQ(record.robotid().uuid(), kRobotIdBytes);
  EXPECT_EQ(record.robotname(), "robot-7");
  EXPECT_EQ(record.contentlength(), stored.length);

  for (const auto& p : made.pictures) EXPECT_TRUE(utils::NotExist(p)) << p;
  EXPECT_TRUE(utils::NotExist(made.dir));
  // Exactly one log line of any level: the upload line naming the key.
  EXPECT_THAT(capture.Messages(), ElementsAre("UploadFileToS3 " + made.dir + ", s3Key is " + key + "\n"));
  // The local archive is removed from tmp after the upload.
  EXPECT_THAT(DirNames(tmp), IsEmpty());
}

// Only regular image files are deleted after the upload; anything else a meta
// file names stays where it is.
TEST_F(ResultUploadTest, OnlyArchivedPicturesAreDeleted) {
  const std::string d = dir.Mkdir("dirty/tree/task-1/cam5/dirty");
  const std::string rel = "dirty/tree/task-1/cam5/dirty/";
  // Upper- and mixed-case extensions still count as images, so X.JPG and y.Tiff are archived and
  // then removed.
  const std::string upper = dir.Write("pics/X.JPG", "upper");
  const std::string tiff = dir.Write("pics/y.Tiff", "tiff");
  const std::string bag = dir.Write("pics/run.bag", "bag");
  const std::string target = dir.Write("pics/t.jpg", "target");
  const std::string link = dir / "pics/l.jpg";
  // A symlink is not a regular file even though its name ends in .jpg, so neither it nor its
  // target is archived or removed.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  dir.Write(rel + "a.yaml", RecognitionMeta(upper));
  dir.Write(rel + "b.yaml", RecognitionMeta(tiff));
  dir.Write(rel + "c.yaml", RecognitionMeta(bag));
  dir.Write(rel + "d.yaml", RecognitionMeta(link));
  UploadFileToS3(d, options);
  ASSERT_EQ(data.recorder().Count(kCreateDirtyDetectData), 1u) << ::testing::PrintToString(capture.Messages());
  EXPECT_TRUE(utils::NotExist(upper));
  EXPECT_TRUE(utils::NotExist(tiff));
  EXPECT_TRUE(utils::NotExist(d));
  EXPECT_EQ(testing::ReadAll(bag), "bag");
  EXPECT_EQ(testing::ReadAll(link), "target");
  // Two warnings, for the two named files that are not regular image files.
  EXPECT_EQ(capture.Messages(Level::kWarning).size(), 2u);
  const std::string copy = dir / "copy.tar";
  SharedMoto().Download(data.recorder()
                            .Calls(kCreateDirtyDetectData)[0]
                            .Request<manage_task_map::CreateDirtyDetectDataReq>()
                            .payload()
                            .s3key(),
                        copy);
  // Meta files c.yaml and d.yaml are still archived; only the pictures they name are left out.
  EXPECT_THAT(Names(ReadArchive(copy)), ElementsAre("a.yaml", "X.JPG", "b.yaml", "y.Tiff", "c.yaml", "d.yaml"));
}

TEST_F(ResultUploadTest, UuidTaskIdAndInternvlKind) {
  const std::string task = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const Made made = MakeResultDir(task, "front", "internvl", 1);
  UploadFileToS3(made.dir, options);
  ASSERT_EQ(data.recorder().Count(kCreateDirtyDetectData), 1u) << ::testing::PrintToString(Errors());
  const auto record =
      data.recorder().Calls(kCreateDirtyDetectData)[0].Request<manage_task_map::CreateDirtyDetectDataReq>().payload();
  // A task element in UUID text form is sent as its 16 bytes, the hex pairs of the text in order.
  EXPECT_EQ(record.taskid().uuid(),
            std::string("\x0f\x8f\xad\x5b\xd9\xcb\x46\x9f\xa1\x65\x70\x86\x77\x28\x95\x0e", 16));
  EXPECT_EQ(record.type(), manage_task_map::internvl);
  EXPECT_THAT(record.s3key(), HasSubstr("/" + task + "/front_" + UuidText(1)));
  EXPECT_THAT(DirNames(tmp), IsEmpty());
}

// A task change as the node hands it over: per camera clean, dirty, internvl,
// stubborn, then the clean-up, on a pool of one worker.
TEST_F(ResultUploadTest, TaskChangeOnARealPool) {
  const std::string task_dir = dir / "dirty/tree/task-1";
  std::vector<Made> with_results = {MakeResultDir("task-1", "cam5", "dirty", 1),
                                    MakeResultDir("task-1", "front", "internvl", 2)};
  std::vector<std::string> empty;
  for (const char* camera : {"cam5", "front", "fisheye"}) {
    for (const char* kind : {"clean", "dirty", "internvl", "stubborn"}) {
      const std::string d = task_dir + "/" + camera + "/" + kind;
      // Every camera/kind pair lacking a result directory gets an empty one, so all 12 pairs exist
      // for the pool.
      if (utils::NotExist(d)) empty.push_back(dir.Mkdir("dirty/tree/task-1/" + std::string(camera) + "/" + kind));
    }
  }
  // 3 cameras times 4 kinds is 12, less the 2 directories holding results.
  ASSERT_EQ(empty.size(), 10u);
  // One worker, so the 12 uploads and then the clean-up run strictly in push order.
  auto pool = watch::WorkPool::New(1, 20)->Start();
  const auto upload = MakeUploadTask(options);
  const auto cleanup = MakeCleanupTask();
  for (const char* camera : {"cam5", "front", "fisheye"}) {
    for (const char* kind : {"clean", "dirty", "internvl", "stubborn"}) {
      pool->PushTaskFunc(upload, task_dir + "/" + camera + "/" + kind);
    }
  }
  // Pushed last, so the clean-up sees the tree only after every upload has ended.
  pool->PushTaskFunc(cleanup, dir / "dirty/tree");
  pool->EndWhenDrained();
  pool->Join();

  // One record each for cam5/dirty and front/internvl; empty directories send none.
  EXPECT_EQ(data.recorder().Count(kCreateDirtyDetectData), 2u);
  std::vector<std::string> no_file;
  for (const auto& d : empty) no_file.push_back("no file found in " + d + "\n");
  // Each empty directory gives exactly one "no file found" warning and nothing else.
  EXPECT_THAT(capture.Messages(Level::kWarning), UnorderedElementsAreArray(no_file));
  for (const auto& m : with_results) {
    for (const auto& p : m.pictures) EXPECT_TRUE(utils::NotExist(p));
  }
  // Clean-up: each camera directory held result directories when reached.
  std::vector<std::string> left;
  for (const char* camera : {"cam5", "fisheye", "front"}) left.push_back(std::string(camera));
  EXPECT_THAT(DirNames(task_dir), UnorderedElementsAreArray(left));
  EXPECT_THAT(DirNames(task_dir + "/cam5"), IsEmpty());
  EXPECT_THAT(DirNames(tmp), IsEmpty());
  EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(ResultUploadTest, ConcurrentWorkersShareOneClient) {
  std::vector<Made> made;
  for (int i = 0; i < 8; ++i) made.push_back(MakeResultDir("task-1", "cam" + std::to_string(i), "dirty", 1));
  // Four workers for eight directories, so uploads overlap and contend for the one data-service
  // client.
  auto pool = watch::WorkPool::New(4, 8)->Start();
  const auto upload = MakeUploadTask(options);
  for (const auto& m : made) pool->PushTaskFunc(upload, m.dir);
  pool->EndWhenDrained();
  pool->Join();
  EXPECT_THAT(Errors(), IsEmpty());
  const auto calls = data.recorder().Calls(kCreateDirtyDetectData);
  ASSERT_EQ(calls.size(), 8u);
  std::set<std::string> keys;
  for (const auto& c : calls) keys.insert(c.Request<manage_task_map::CreateDirtyDetectDataReq>().payload().s3key());
  EXPECT_EQ(keys.size(), 8u);
  // An empty error means the object exists in moto under that key.
  for (const auto& stored : SharedMoto().Inspect(std::vector<std::string>(keys.begin(), keys.end()))) {
    EXPECT_EQ(stored.error, "") << stored.key;
  }
  // All eight records came over one connection, so the workers shared a single client rather than
  // each making its own.
  EXPECT_EQ(data.recorder().Peers().size(), 1u);  // one connection
  for (const auto& m : made) EXPECT_TRUE(utils::NotExist(m.dir));
}

TEST_F(ResultUploadTest, ClientAbsentAtStartUpIsMadeOnFirstUse) {
  testing::FakeEnv missing_env(testing::TestPki::Get().missing_bundle);
  // A make that fails for a missing CA bundle leaves the holder empty instead of caching the
  // failure, so the task's later make with ca_env succeeds.
  ASSERT_FALSE(holder.GetOrMake({server.target(), true}, missing_env).ok());
  ASSERT_EQ(holder.Get(), nullptr);
  const Made made = MakeResultDir("task-1", "cam5", "dirty", 1);
  UploadFileToS3(made.dir, options);
  EXPECT_EQ(data.recorder().Count(kCreateDirtyDetectData), 1u);
  EXPECT_NE(holder.Get(), nullptr);
}

// A step that fails every time: its line once per try (the upload retries
// inside the S3 client, the other steps after each back-off delay).
TEST_F(ResultUploadTest, FailuresKeepTheDirectory) {
  // `tries` is the expected number of error lines, `object` whether the archive reached the store,
  // and `records` how many record sends the service saw.
  struct Row {
    const char* name;
    std::function<void(UploadOptions&)> fault;
    std::string line_start;  // of every error line
    size_t tries = 4;
    int error_occur = 0;
    bool object = false;
    int records = 0;
  };
  std::vector<Row> rows = {
      {"identity fails", [this](UploadOptions&) { fake.SetMode(testing::FakeHardware::kNullHandle); },
       "get deviceInfo error: "},
      {"S3 endpoint on a closed port",
       [](UploadOptions& o) { o.s3_server.Endpoint = "127.0.0.1:" + std::to_string(testing::FreePort()); },
       "upload tarFile error: ", 1, 1},
      {"the record is refused",
       [this](UploadOptions&) {
         // Four scripted UNAVAILABLE answers cover all four tries; the archive is stored before
         // each record send, so the object exists.
         for (int i = 0; i < 4; ++i) {
           data.Push(kCreateDirtyDetectData, {grpc::Status(grpc::StatusCode::UNAVAILABLE, "x"), nullptr});
         }
       },
       "create DirtyDetectMetaInfo error: rpc error: code = Unavailable desc = x", 4, 0, true, 4},
      {"client absent and not to be made",
       [this](UploadOptions& o) {
         // A fresh holder per row with a missing CA bundle, so making the client fails on every
         // try and the fixture's holder is never touched.
         o.data_client = [this, absent = std::make_shared<client::DirtyDetectDataClientHolder>(),
                          missing_env = std::make_shared<testing::FakeEnv>(testing::TestPki::Get().missing_bundle)](
                             const configure::GrpcEndpoint&, Env&) {
           return absent->GetOrMake({server.target(), true}, *missing_env);
         };
       },
       "create DirtyDetectMetaInfo error: unable to load ca-certificates: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture.Clear();
    data.recorder().Clear();
    // Reset before the row's fault and again after the upload, so a null-handle mode from one row
    // cannot reach the next.
    fake.Reset();
    error_occur = 0;
    const int archives_before = uuids->load();
    const Made made = MakeResultDir("task-1", "cam5", "dirty", 2);
    UploadOptions o = options;
    row.fault(o);
    UploadFileToS3(made.dir, o);
    fake.Reset();
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), row.tries) << ::testing::PrintToString(capture.Messages());
    for (const auto& line : errors) {
      EXPECT_THAT(line, ::testing::StartsWith(row.line_start));
      EXPECT_TRUE(line.ends_with("\n"));
    }
    // Retries reuse the archive made on the first try; the UUID counter grows by at most one.
    EXPECT_LE(uuids->load() - archives_before, 1) << "one archive at most, however many tries";
    EXPECT_EQ(error_occur.load(), row.error_occur);
    EXPECT_EQ(data.recorder().Count(kCreateDirtyDetectData), static_cast<size_t>(row.records));
    // The key the task logged, if it got that far.
    bool object = false;
    for (const auto& m : capture.Messages(Level::kInfo)) {
      const size_t at = m.find(", s3Key is ");
      // 11 is the length of ", s3Key is " and the extra 1 drops the trailing newline; e.g.
      // "UploadFileToS3 d, s3Key is K\n" yields "K".
      if (at != std::string::npos) object = SharedMoto().Inspect(m.substr(at + 11, m.size() - at - 12)).error.empty();
    }
    EXPECT_EQ(object, row.object);
    ExpectKept(made);
    EXPECT_THAT(DirNames(tmp), IsEmpty());
    (void)utils::RemoveAll(made.dir);
  }
}

// The task's Env is the trust store of both of its connections. The client
// of the data service is made before the upload, so each refusal shows in a
// row of its own: with the process's client still to be made, the data
// service is refused; with it made at start-up, the S3 store is.
TEST_F(ResultUploadTest, TrustStoreComesFromTheTaskEnv) {
  const std::string missing = testing::TestPki::Get().missing_bundle;
  const std::string refused = "open " + missing + ": no such file or directory";
  const auto& cert = testing::TestPki::Get().server;
  testing::FakeS3 https_s3(testing::FakeS3::Options{.cert_file = cert.cert, .key_file = cert.key});
  ASSERT_TRUE(https_s3.endpoint().starts_with("https://"));
  struct Row {
    const char* name;
    std::function<void(UploadOptions&)> set_up;
    std::string line;
    size_t tries;
  };
  const std::vector<Row> rows = {
      {"data service, the process's client made now",
       [this](UploadOptions& o) {
         // Points the default client maker at the fixture's server; the default builds the
         // process-wide client from the task's Env, which holds the missing trust store.
         o.gorm_endpoint = {server.target(), true};
         o.data_client = UploadOptions().data_client;
       },
       "create DirtyDetectMetaInfo error: unable to load ca-certificates: " + refused + "\n", 4},
      {"S3, the data-service client made at start-up",
       [&](UploadOptions& o) {
         // Made here with ca_env, so the data-service step succeeds and only the S3 connection
         // meets the missing trust store.
         ASSERT_TRUE(holder.GetOrMake({server.target(), true}, ca_env).ok());
         o.s3_server = {https_s3.endpoint(), testing::FakeS3::kAccessKey, testing::FakeS3::kSecretKey, "fake-bucket"};
       },
       "upload tarFile error: s3 client: trust store " + missing + ": " + refused + "\n", 1},
  };
  // Both rows depend on the process-wide client not existing yet; a client made by an earlier test
  // would let row one pass.
  ASSERT_EQ(client::DirtyDetectDataClient().Get(), nullptr) << "another test made the process's client";
  // Set on the task's Env only; ca_env still holds the test CA.
  env.trust_store = missing;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture.Clear();
    const Made made = MakeResultDir("task-1", "cam5", "dirty", 1);
    UploadOptions o = options;
    row.set_up(o);
    UploadFileToS3(made.dir, o);
    EXPECT_EQ(Errors(), std::vector<std::string>(row.tries, row.line));
    EXPECT_EQ(data.recorder().Count(), 0u);
    ExpectKept(made);
    (void)utils::RemoveAll(made.dir);
  }
  // The failed makes left no process-wide client behind.
  EXPECT_EQ(client::DirtyDetectDataClient().Get(), nullptr);
  // The trust store fails to load before any connection, so the HTTPS fake never saw a request.
  EXPECT_THAT(https_s3.Requests(), IsEmpty());
}

// A step that fails a while and then works: tried again after 1 s, then 2 s;
// the directory goes up once, under one archive, and is deleted.
TEST_F(ResultUploadTest, PassingFaultsAreTriedAgain) {
  const auto fails_twice = [](auto step) {
    // The call counter sits behind a shared_ptr, so copies of the wrapper share it; calls 1 and 2
    // return "not yet" converted to the step's own result type, and from call 3 on the real step
    // runs.
    return [step, n = std::make_shared<int>(0)](auto&... args) {
      return ++*n <= 2 ? decltype(step(args...))(Errorf("not yet")) : step(args...);
    };
  };
  struct Row {
    const char* name;
    std::function<void(UploadOptions&)> fault;
    std::string line;
    size_t records = 1;
  };
  const std::vector<Row> rows = {
      {"identity", [&](UploadOptions& o) { o.identity = fails_twice(o.identity); }, "get deviceInfo error: not yet\n"},
      {"data-service client", [&](UploadOptions& o) { o.data_client = fails_twice(o.data_client); },
       "create DirtyDetectMetaInfo error: not yet\n"},
      {"record",
       [this](UploadOptions&) {
         // Two UNAVAILABLE answers, then the fake's normal answer; three sends in all.
         for (int i = 0; i < 2; ++i) {
           data.Push(kCreateDirtyDetectData, {grpc::Status(grpc::StatusCode::UNAVAILABLE, "not yet"), nullptr});
         }
       },
       "create DirtyDetectMetaInfo error: rpc error: code = Unavailable desc = not yet\n", 3},
  };
  std::vector<std::chrono::nanoseconds> slept;
  // Records each back-off delay instead of sleeping.
  env.sleep_for = [&](std::chrono::nanoseconds d) { slept.push_back(d); };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture.Clear();
    data.recorder().Clear();
    slept.clear();
    // Reset per row so the single archive of each row is number 1.
    uuids->store(0);
    const Made made = MakeResultDir("task-1", "cam5", "dirty", 1);
    UploadOptions o = options;
    row.fault(o);
    UploadFileToS3(made.dir, o);
    EXPECT_THAT(Errors(), ElementsAre(row.line, row.line));
    // The back-off doubles: 1 s after the first failure, 2 s after the second.
    EXPECT_THAT(slept, ElementsAre(1s, 2s));
    EXPECT_EQ(uuids->load(), 1);
    const auto calls = data.recorder().Calls(kCreateDirtyDetectData);
    ASSERT_EQ(calls.size(), row.records);
    const std::string key = calls.back().Request<manage_task_map::CreateDirtyDetectDataReq>().payload().s3key();
    // Every re-send carries the same key: the archive is not rebuilt or uploaded again.
    for (const auto& call : calls) {
      EXPECT_EQ(call.Request<manage_task_map::CreateDirtyDetectDataReq>().payload().s3key(), key);
    }
    EXPECT_TRUE(SharedMoto().Inspect(key).error.empty()) << key;
    for (const auto& p : made.pictures) EXPECT_TRUE(utils::NotExist(p)) << p;
    EXPECT_TRUE(utils::NotExist(made.dir));
  }
}

// The record is sent again only after the two codes that may pass within
// seconds; those may also come after the cloud stored it, so on a re-send
// ALREADY_EXISTS is the record of the try before.
TEST_F(ResultUploadTest, TheRecordIsSentAgainOnlyWhenItMayPass) {
  using Code = grpc::StatusCode;
  const struct Row {
    const char* name;
    // The fake answers sends in the order the codes were pushed.
    std::vector<Code> answers;  // one per send, in order
    bool recorded;
    size_t errors;
    bool already = false;  // the info line of a re-send that met the record before
  } rows[] = {
      {"unavailable, then OK", {Code::UNAVAILABLE, Code::OK}, true, 1},
      {"unavailable, then already exists", {Code::UNAVAILABLE, Code::ALREADY_EXISTS}, true, 1, true},
      {"deadline exceeded, then already exists", {Code::DEADLINE_EXCEEDED, Code::ALREADY_EXISTS}, true, 1, true},
      {"permission denied", {Code::PERMISSION_DENIED}, false, 1},
      {"invalid argument", {Code::INVALID_ARGUMENT}, false, 1},
      {"unauthenticated", {Code::UNAUTHENTICATED}, false, 1},
      {"already exists on the first send", {Code::ALREADY_EXISTS}, false, 1},
      {"unavailable, then permission denied", {Code::UNAVAILABLE, Code::PERMISSION_DENIED}, false, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture.Clear();
    data.recorder().Clear();
    const Made made = MakeResultDir("task-1", "cam5", "dirty", 2);
    for (const Code code : row.answers) {
      // OK is scripted with an empty message, other codes with "scripted".
      data.Push(kCreateDirtyDetectData, {grpc::Status(code, code == Code::OK ? "" : "scripted"), nullptr});
    }
    UploadFileToS3(made.dir, options);
    EXPECT_EQ(data.recorder().Count(kCreateDirtyDetectData), row.answers.size());
    const auto errors = Errors();
    EXPECT_EQ(errors.size(), row.errors) << ::testing::PrintToString(errors);
    for (const auto& line : errors) EXPECT_THAT(line, ::testing::StartsWith("create DirtyDetectMetaInfo error: "));
    std::vector<std::string> infos = capture.Messages(Level::kInfo);
    ASSERT_FALSE(infos.empty());
    // The first info line is always the upload line, whatever the record's fate; the rest are
    // checked after removing it.
    EXPECT_THAT(infos[0], ::testing::StartsWith("UploadFileToS3 " + made.dir + ", s3Key is "));
    infos.erase(infos.begin());
    // ALREADY_EXISTS on a re-send counts as recorded and logs this info line; on a first send it
    // is a failure.
    if (row.already) {
      EXPECT_THAT(infos, ElementsAre("DirtyDetectMetaInfo of " + made.dir + " already recorded\n"));
    } else {
      EXPECT_THAT(infos, IsEmpty());
    }
    if (row.recorded) {
      for (const auto& p : made.pictures) EXPECT_TRUE(utils::NotExist(p)) << p;
      EXPECT_TRUE(utils::NotExist(made.dir));
    } else {
      ExpectKept(made);
      (void)utils::RemoveAll(made.dir);
    }
  }
}

// A data service that takes the record and never answers: each send ends at
// its deadline like any failure of the record (same line, directory kept),
// and the only worker is free for the next directory.
TEST_F(ResultUploadTest, ARecordWithoutAnswerFreesTheWorker) {
  // Each send gives up after 200 ms, so four unanswered sends end quickly.
  options.call_deadline = 200ms;
  const Made first = MakeResultDir("task-1", "cam5", "dirty", 1);
  const Made second = MakeResultDir("task-2", "cam6", "dirty", 1);
  // From here the service takes record requests and answers none until Release.
  data.Hold(kCreateDirtyDetectData);
  auto pool = watch::WorkPool::New(1, 0)->Start();
  const auto upload = MakeUploadTask(options);
  pool->PushTaskFunc(upload, first.dir);
  // With no queue the push returns only once the worker took the task.
  auto next = std::async(std::launch::async, [&] { pool->PushTaskFunc(upload, second.dir); });
  const bool taken = next.wait_for(20s) == std::future_status::ready;
  // Released only after the wait, so the second directory's record gets its answer.
  data.Release(kCreateDirtyDetectData);
  pool->EndWhenDrained();
  pool->Join();
  ASSERT_TRUE(taken) << "the worker is still held by the first record";

  const auto calls = data.recorder().Calls(kCreateDirtyDetectData);
  ASSERT_FALSE(calls.empty());
  const std::string first_key = calls[0].Request<manage_task_map::CreateDirtyDetectDataReq>().payload().s3key();
  EXPECT_THAT(first_key, HasSubstr("/task-1/"));
  size_t first_sends = 0;
  for (const auto& c : calls) {
    // The second directory's sends carry another key and are not counted.
    first_sends += c.Request<manage_task_map::CreateDirtyDetectDataReq>().payload().s3key() == first_key;
  }
  EXPECT_EQ(first_sends, 4u) << "sent again after DEADLINE_EXCEEDED, as after UNAVAILABLE";
  const auto errors = Errors();
  ASSERT_GE(errors.size(), 4u);
  for (const auto& line : errors) {
    // Every error line is the deadline line; the second directory added none.
    EXPECT_EQ(line, "create DirtyDetectMetaInfo error: rpc error: code = DeadlineExceeded desc = Deadline Exceeded\n");
  }
  ExpectKept(first);
  // The second directory went through once the service answered again.
  for (const auto& p : second.pictures) EXPECT_TRUE(utils::NotExist(p)) << p;
  EXPECT_TRUE(utils::NotExist(second.dir));
}

// A camera that reuses picture names writes a newer picture under an archived
// one's path between the upload and the removal: only the very file that was
// archived is removed.
TEST_F(ResultUploadTest, OnlyTheVeryFileArchivedIsRemoved) {
  const struct Row {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string why;
  } rows[] = {
      {"a new file renamed over it",
       [this](const std::string& p) {
         const std::string fresh = dir.Write("pics/fresh.jpg", "newer picture");
         ASSERT_EQ(rename(fresh.c_str(), p.c_str()), 0);
       },
       "replaced since it was archived"},
      {"written again in place",
       [](const std::string& p) {
         // Truncating and writing alters the very file that was archived; the warning names that
         // as a change, not a replacement.
         std::ofstream out(p, std::ios::trunc | std::ios::binary);
         out << "newer picture";
       },
       "changed since it was archived"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture.Clear();
    const Made made = MakeResultDir("task-1", "cam5", "dirty", 2);
    UploadOptions o = options;
    // Runs between the upload and the removal of the pictures, the window a camera reusing names
    // could hit.
    o.before_removal = [&] { row.change(made.pictures[0]); };
    UploadFileToS3(made.dir, o);
    EXPECT_THAT(Errors(), IsEmpty());
    EXPECT_EQ(testing::ReadAll(made.pictures[0]), "newer picture");
    EXPECT_THAT(capture.Messages(Level::kWarning),
                ElementsAre("picture " + made.pictures[0] + " left alone: " + row.why + "\n"));
    // The other, untouched picture is still removed.
    EXPECT_TRUE(utils::NotExist(made.pictures[1]));
    EXPECT_TRUE(utils::NotExist(made.dir));
    (void)utils::RemoveAll(made.pictures[0]);
  }
}

// A picture path holding a NUL names no file: the file before the NUL is
// neither archived nor removed after the record; the other picture is.
TEST_F(ResultUploadTest, APicturePathHoldingANulRemovesNothing) {
  const Made made = MakeResultDir("task-1", "cam5", "dirty", 1);
  const std::string victim = dir.Write("pics/victim", "victim");
  dir.Write("dirty/tree/task-1/cam5/dirty/a.yaml",
            "dirtyrecognition:\n  picture_path: \"" + victim + "\\0.jpg\"\ninternvldetect: null\n");
  UploadFileToS3(made.dir, options);
  ASSERT_EQ(data.recorder().Count(kCreateDirtyDetectData), 1u) << ::testing::PrintToString(capture.Messages());
  EXPECT_EQ(testing::ReadAll(victim), "victim");
  // The path is quoted with the NUL shown as \x00, and lstat refuses it with EINVAL rather than
  // stat the victim.
  EXPECT_THAT(capture.Messages(Level::kWarning),
              ElementsAre("picture \"" + victim + "\\x00.jpg\" left alone: lstat \"" + victim +
                          "\\x00.jpg\": invalid argument\n"));
  for (const auto& p : made.pictures) EXPECT_TRUE(utils::NotExist(p)) << p;
  EXPECT_TRUE(utils::NotExist(made.dir));
}

TEST_F(ResultUploadTest, EmptyDirectoryDoesNotWaitForTheIdentity) {
  // With a null handle the identity would fail; a directory with nothing to upload must end before
  // any back-off.
  fake.SetMode(testing::FakeHardware::kNullHandle);
  int sleeps = 0;
  env.sleep_for = [&](std::chrono::nanoseconds) { ++sleeps; };
  const std::string empty = dir.Mkdir("dirty/tree/task-1/cam5/clean");
  UploadFileToS3(empty, options);
  fake.Reset();
  // One error line and no sleep: the directory is not retried, and it is left in place.
  EXPECT_EQ(Errors().size(), 1u);
  EXPECT_EQ(sleeps, 0);
  EXPECT_FALSE(utils::NotExist(empty));
}

TEST_F(ResultUploadTest, MissingResultDirectory) {
  const std::string missing = dir / "dirty/tree/task-1/cam5/dirty";
  UploadFileToS3(missing, options);
  // The archive step lstats the directory first, so a missing one fails there and leaves tmp empty
  // with no record sent.
  EXPECT_THAT(Errors(), ElementsAre("createTarFile error: lstat " + missing + ": no such file or directory\n"));
  EXPECT_THAT(DirNames(tmp), IsEmpty());
  EXPECT_EQ(data.recorder().Count(), 0u);
}

// A full tmp directory: a 64 KiB tmpfs in a private mount namespace.
TEST_F(ResultUploadTest, FullTmpDirectory) {
  if (const char* full = std::getenv("ROBOT_FULL_TMP")) {
    const Made made = MakeResultDir("task-1", "cam5", "dirty", 1);
    // Replaces the first picture with 1 MiB, far beyond the 64 KiB tmpfs, so building the archive
    // fails.
    dir.Write("pics/cam5_dirty_0.jpg", std::string(1 << 20, 'p'));
    options.tmp_dir = full;
    UploadFileToS3(made.dir, options);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("createTarFile error: "));
    // The failure is in building the archive, before the S3 client is involved.
    EXPECT_EQ(error_occur.load(), 0);
    EXPECT_EQ(data.recorder().Count(), 0u);
    ExpectKept(made);
    // The partial archive is removed from the full tmp directory.
    EXPECT_THAT(DirNames(full), IsEmpty());
    return;
  }
  const std::string full = dir.Mkdir("full");
  // The child runs this same test after mounting a 64 KiB tmpfs over `full`; the mount stays in
  // the child's private namespace.
  const auto r =
      RunChildTest("ResultUploadTest.FullTmpDirectory", "mount -t tmpfs -o size=64k tmpfs " + testing::ShellQuote(full),
                   {{"ROBOT_FULL_TMP", full}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test")) << r.out << r.err;
}

// A process killed while its archive is held at the store leaves no archive
// behind: the child runs one upload task against a store that stalls the
// part, and is killed there.
TEST(ResultUploadKilled, NoArchiveOutlivesTheProcess) {
  if (const char* endpoint = std::getenv("ROBOT_KILLED_S3")) {
    client::DirtyDetectDataClientHolder holder;
    UploadOptions o;
    o.s3_server = {endpoint, testing::FakeS3::kAccessKey, testing::FakeS3::kSecretKey, "fake-bucket"};
    o.tmp_dir = std::getenv("ROBOT_KILLED_TMP");
    // A zero UUID as identity is enough, since the task never reaches the record.
    o.identity = [] { return Result<Uuid>(Uuid()); };
    // Never called: the upload does not end.
    o.data_client = [&](const configure::GrpcEndpoint&, Env& env) {
      return holder.GetOrMake({"127.0.0.1:1", false}, env);
    };
    UploadFileToS3(std::getenv("ROBOT_KILLED_DIR"), o);
    return;
  }
  // The fake store holds any part upload for 120 s, long enough to kill the child while its upload
  // is in flight.
  testing::FakeS3 s3({.script = R"([{"op": "part", "do": "stall", "seconds": 120}])"});
  testing::TempDir dir;
  const std::string tmp = dir.Mkdir("tmp");
  const std::string result = dir.Mkdir("dirty/tree/task-1/cam5/dirty");
  const std::string picture = dir.Write("pics/a.jpg", std::string(4096, 'p'));
  dir.Write("dirty/tree/task-1/cam5/dirty/a.yaml", RecognitionMeta(picture));
  const std::string self = testing::SelfBinary();
  testing::ProcessOptions po;
  po.path = self;
  po.argv = {self, "--gtest_filter=ResultUploadKilled.NoArchiveOutlivesTheProcess"};
  po.env = {{"ROBOT_KILLED_S3", s3.endpoint()}, {"ROBOT_KILLED_TMP", tmp}, {"ROBOT_KILLED_DIR", result}};
  testing::Process child(po);

  // Waits until the store has seen two requests; the second must be the stalled one, so the child
  // is inside the upload.
  ASSERT_TRUE(s3.WaitForRequests(2, 20s)) << child.Err();
  const auto requests = s3.Requests();
  ASSERT_EQ(requests[1].value("status", nlohmann::json()), "stalled") << requests[1].dump();
  // The child holds its archive open while the part is held.
  bool open_archive = false;
  // Each entry under /proc/<pid>/fd is a symlink to the file the descriptor has open.
  const std::string fds = "/proc/" + std::to_string(child.pid()) + "/fd";
  for (const auto& fd : DirNames(fds)) {
    char target[4096] = {};
    // The buffer is zeroed and readlink may fill at most one byte less, so the text stays
    // NUL-terminated.
    if (readlink((fds + "/" + fd).c_str(), target, sizeof target - 1) > 0) {
      open_archive |=
          std::string(target).starts_with(tmp + "/") && std::string(target).find(".tar") != std::string::npos;
    }
  }
  EXPECT_TRUE(open_archive);
  // SIGKILL allows no handler or destructor in the child, so nothing named .tar may remain in tmp
  // afterwards.
  const auto ended = child.Stop(SIGKILL);
  EXPECT_EQ(ended.term_signal, SIGKILL) << ended.err;

  for (const auto& name : DirNames(tmp)) EXPECT_FALSE(name.ends_with(".tar")) << name;
  // The result directory and its picture are untouched by an upload that never ended.
  EXPECT_THAT(DirNames(result), ElementsAre("a.yaml"));
  EXPECT_FALSE(utils::NotExist(picture));
}

// The pure part: key and record, with the date taken in local time.
TEST(ArchiveRecord, KeyAndRecord) {
  if (std::getenv("ROBOT_KEY_TABLE_CHILD") == nullptr) {
    const std::string self = testing::SelfBinary();
    testing::ProcessOptions o;
    o.path = self;
    o.argv = {self, "--gtest_filter=ArchiveRecord.KeyAndRecord"};
    // TZ "<+08>-8" is eight hours ahead of UTC, so the fixed time at 16:30 UTC falls on the next
    // local day, the day the expected keys name.
    o.env = {{"ROBOT_KEY_TABLE_CHILD", "1"}, {"TZ", "<+08>-8"}};
    const auto r = testing::RunProcess(o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test")) << r.out << r.err;
    return;
  }
  const auto now = std::chrono::system_clock::from_time_t(1718037000);  // 2024-06-10T16:30:00Z
  const Uuid archive({0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0x46, 0xa7, 0x88, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf});
  const std::string archive_text = hardware_info::UuidString(archive);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string uuid_bytes("\x0f\x8f\xad\x5b\xd9\xcb\x46\x9f\xa1\x65\x70\x86\x77\x28\x95\x0e", 16);
  const struct Row {
    std::string element;
    std::string kind;
    std::string key_task;
    bool task_id;
    int type;
  } rows[] = {
      {uuid, "dirty", uuid, true, 1},
      {"0f8fad5bd9cb469fa16570867728950e", "dirty", "0f8fad5bd9cb469fa16570867728950e", true, 1},
      {"task-1", "stubborn", "task-1", false, 3},
      {"%7B" + uuid + "%7d", "clean", "{" + uuid + "}", true, 0},
      {"a%2Fb", "internvl", "b", false, 2},
      {"a%2fb%2Fc", "dirty", "c", false, 1},
      {"%2E%2E", "dirty", "..", false, 1},
      {"50%", "dirty", "50%", false, 1},
      {"task-1", "Dirty", "task-1", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.element + " " + row.kind);
    // The arguments are the result directory, the archive UUID, the clock, an empty robot id, the
    // host name and the bucket.
    const auto made = MakeArchiveRecord("/data/dirty/tree/" + row.element + "/cam5/" + row.kind, archive, now, Uuid(),
                                        "robot-7", "bucket-1");
    // The key is dirtyData/<kind>/<local day>/<task>/<camera>_<archive UUID text>.
    EXPECT_EQ(made.key, "dirtyData/" + row.kind + "/2024-06-11/" + row.key_task + "/cam5_" + archive_text);
    EXPECT_EQ(made.record.s3key(), made.key);
    EXPECT_EQ(made.record.type(), row.type);
    EXPECT_EQ(made.record.has_taskid(), row.task_id);
    if (row.task_id) {
      EXPECT_EQ(made.record.taskid().uuid(), uuid_bytes);
    }
    EXPECT_EQ(made.record.id().uuid(), archive.Bytes());
    EXPECT_EQ(made.record.s3bucket(), "bucket-1");
    EXPECT_EQ(made.record.robotname(), "robot-7");
  }
  // Too few elements leave the missing ones empty rather than crash.
  EXPECT_EQ(MakeArchiveRecord("dirty", archive, now, Uuid(), "", "b").key,
            "dirtyData/dirty/2024-06-11//_" + archive_text);
}

}  // namespace
}  // namespace robot::water_detect
