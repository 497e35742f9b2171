/*
 * Checks the hex-to-UUID parser against exact error messages, the dashed text form, and
 * HardwareInfo objects built on a HardwareLibrary opened from the fake hardware library. The
 * fake's counters (creates, destroys, bad_destroys, live) let the tests prove that each handle is
 * released exactly once across moves, failure modes and concurrent use. The missing-library and
 * missing-symbol cases check that a library that cannot be used shows up as errors from the
 * getters, not as a crash. The last test runs itself in child processes to see how the default
 * library is found by name through the loader's search path.
 */
#include "hardware_info/hardware_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "peers/fake_hardware.h"
#include "robotlib/base/gofmt.h"
#include "support/subprocess.h"

namespace robot::hardware_info {
namespace {

using testing::FakeHardware;

// Builds a Uuid by copying the listed bytes over the front of u.bytes; every caller passes exactly
// 16 so that each byte is set.
Uuid Bytes(std::initializer_list<uint8_t> b) {
  Uuid u;
  std::copy(b.begin(), b.end(), u.bytes.begin());
  return u;
}

// The value that both spellings of the first table row decode to. ConcurrentHandles also expects a
// fresh fake to report it without any SetUuid call.
const Uuid kSample =
    Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x45, 0x56, 0x67, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});

TEST(HexToUuid, Table) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: kSample
  };
  // Only exactly 32 hex digits, of either case, parse. Dashes, whitespace, braces and a 0x prefix
  // are rejected by the first offending byte. An odd length has its own message. An even length of
  // the wrong size reports the decoded byte count. A byte of 0x7F and above is reported by value
  // and is quoted only when printable, as the 0x7F and 0xA0 rows show.
  const Case cases[] = {
      {"00112233444556678899aabbccddeeff", nullptr},
      {"00112233444556678899AABBCCDDEEFF", nullptr},
      {"00112233-4445-5667-8899-aabbccddeeff", "encoding/hex: invalid byte: U+002D '-'"},
      {"00112233444556678899aabbccddeeff\n", "encoding/hex: invalid byte: U+000A"},
      {"0011223344455667\n8899aabbccddeeff", "encoding/hex: invalid byte: U+000A"},
      {"00112233444556678899aabbccddeef", "encoding/hex: odd length hex string"},
      {"00112233444556678899aabbccddee", "invalid UUID (got 15 bytes)"},
      {"00112233444556678899aabbccddeeff00", "invalid UUID (got 17 bytes)"},
      {"", "invalid UUID (got 0 bytes)"},
      // The first bad character wins over an odd length, read from the left in pairs.
      {"ab-", "encoding/hex: invalid byte: U+002D '-'"},
      {"a", "encoding/hex: odd length hex string"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {" 00112233444556678899aabbccddeeff", "encoding/hex: invalid byte: U+0020 ' '"},
      {"{00112233444556678899aabbccddeeff}", "encoding/hex: invalid byte: U+007B '{'"},
      {"0x00112233444556678899aabbccddee", "encoding/hex: invalid byte: U+0078 'x'"},
      {"00\x7f", "encoding/hex: invalid byte: U+007F"},
      {"00\xc3\xa9", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},
      {"00\xa0", "encoding/hex: invalid byte: U+00A0"},
  };
  for (const auto& c : cases) {
    auto got = HexToUuid(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, kSample);
    } else {
      EXPECT_EQ(got.error().message(), c.error) << '"' << c.text << '"';
      // A failed parse still carries a value, and it must be the nil UUID, so a caller that reads
      // it by mistake gets zeros.
      EXPECT_TRUE(got->IsNil()) << c.text;
    }
  }
}

TEST(Uuid, TextForm) {
  // The text form is five lowercase groups of 8-4-4-4-12 digits. The Sprintf %v line shows that
  // uppercase input comes out lowercased.
  EXPECT_EQ(UuidString(kSample), "00112233-4445-5667-8899-aabbccddeeff");
  EXPECT_EQ(UuidString(Uuid{}), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Sprintf("%v", *HexToUuid("0123456789ABCDEF0123456789ABCDEF")), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_TRUE(Uuid{}.IsNil());
  EXPECT_FALSE(kSample.IsNil());
}

TEST(HardwareInfo, ReadsTheUuidAndReleasesEveryHandleOnce) {
  FakeHardware fake;
  HardwareLibrary lib(FakeHardware::Path());
  ASSERT_TRUE(lib.available()) << lib.error().message();
  fake.SetUuid("FFEEDDCCBBAA99887766554433221100");
  {
    HardwareInfo info = NewHardwareInfo(lib);
    auto got = info.GetUuid();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(UuidString(*got), "ffeeddcc-bbaa-9988-7766-554433221100");
    // Asked anew on every call.
    fake.SetUuid("00112233444556678899aabbccddeeff");
    // The move transfers handle 1 without creating or destroying one. The temporary on the next
    // line creates handle 2 and destroys it at the end of its statement.
    HardwareInfo moved = std::move(info);
    EXPECT_EQ(*NewHardwareInfo(lib).GetUuid(), kSample);
    HardwareInfo assigned = NewHardwareInfo(lib);
    // Handle 3 is destroyed here, so only handle 1, now owned by assigned, stays live.
    assigned = std::move(moved);  // releases the handle it held
    EXPECT_EQ(fake.counters().live, 1);
    EXPECT_EQ(assigned.GetCpuSerialNumber(), "fake-cpu-0001");
    EXPECT_EQ(assigned.GetHardwareInfo("board"), "value-of-board");
    EXPECT_EQ(UuidString(*assigned.GetMachineId()), "ffeeddcc-bbaa-9988-7766-554433221100");
  }
  // At the end of the scope only assigned releases anything, because the moved-from info and moved
  // objects must release nothing. That gives 3 creates, 3 destroys and no bad destroys.
  const auto c = fake.counters();
  EXPECT_EQ(c.creates, 3);
  EXPECT_EQ(c.destroys, 3);
  EXPECT_EQ(c.bad_destroys, 0);
  EXPECT_EQ(c.live, 0);
}

TEST(HardwareInfo, FailuresOfTheLibrary) {
  FakeHardware fake;
  HardwareLibrary lib(FakeHardware::Path());

  // When the library returns null text, the value parses as an empty hex string, which gives the
  // 0-byte error.
  fake.SetMode(FakeHardware::kNullText);
  auto got = NewHardwareInfo(lib).GetUuid();
  EXPECT_EQ(got.error().message(), "invalid UUID (got 0 bytes)");

  fake.SetMode(FakeHardware::kNullHandle);
  {
    HardwareInfo info = NewHardwareInfo(lib);
    got = info.GetUuid();
    EXPECT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("no handle"), std::string::npos) << got.error().message();
    EXPECT_TRUE(got->IsNil());
    // Without a handle, every string getter returns empty text instead of failing.
    EXPECT_EQ(info.GetCpuSerialNumber(), "");
  }
  fake.SetMode(FakeHardware::kNormal);
  fake.SetUuid("00112233-4445-5667-8899-aabbccddeeff");
  // Text from the library goes through the same hex parse as HexToUuid, so a dashed UUID fails the
  // same way.
  EXPECT_EQ(NewHardwareInfo(lib).GetUuid().error().message(), "encoding/hex: invalid byte: U+002D '-'");
  EXPECT_EQ(fake.counters().bad_destroys, 0);
  EXPECT_EQ(fake.counters().live, 0);
}

TEST(HardwareInfo, MissingLibraryOrSymbol) {
  struct Case {
    std::string path;
    std::string contains;
  };
  // The first case is the loader's own open error, which names the path. The second is a build of
  // the fake that lacks the get_uuid symbol, and its error names that symbol.
  const Case cases[] = {
      {"/nonexistent/libkestrune-hardware.so.3", "/nonexistent/libkestrune-hardware.so.3: cannot open shared object"},
      {FakeHardware::PathWithoutGetUuid(), "KestruneHardwareInformation_get_uuid"},
  };
  // This fake instance exists so the test can read the counters of the build without get_uuid.
  FakeHardware no_uuid(FakeHardware::PathWithoutGetUuid());
  for (const auto& c : cases) {
    HardwareLibrary lib(c.path);
    EXPECT_FALSE(lib.available());
    HardwareInfo info = NewHardwareInfo(lib);
    auto got = info.GetUuid();
    const std::string& msg = got.error().message();
    // rfind with position 0 is a prefix test: every getter error must start with this text.
    EXPECT_EQ(msg.rfind("hardware library unavailable: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.contains), std::string::npos) << msg;
    EXPECT_TRUE(got->IsNil());
    EXPECT_FALSE(info.GetMachineId().ok());
    EXPECT_EQ(info.GetHardwareInfo("x"), "");
  }
  // No handle was made in the build whose get_uuid is missing.
  EXPECT_EQ(no_uuid.counters().creates, 0);
}

TEST(HardwareInfo, ConcurrentHandles) {
  FakeHardware fake;
  HardwareLibrary lib(FakeHardware::Path());
  // 8 threads each make 500 fresh HardwareInfo objects on one shared HardwareLibrary, so creates
  // must reach 4000 and be matched by as many destroys.
  constexpr int kThreads = 8, kCalls = 500;
  std::vector<std::thread> threads;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto got = NewHardwareInfo(lib).GetUuid();
        // Each thread writes only its own slot good[t], so no lock is needed.
        if (got.ok() && *got == kSample) ++good[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kCalls);
  const auto c = fake.counters();
  EXPECT_EQ(c.creates, kThreads * kCalls);
  EXPECT_EQ(c.destroys, c.creates);
  EXPECT_EQ(c.bad_destroys, 0);
}

// The process default resolves "libkestrune-hardware.so.3" through the loader's
// search path. Each case runs in a child that has loaded no copy yet (a loaded
// copy would match by its soname): with the stand-in's directory on
// LD_LIBRARY_PATH, and without.
TEST(HardwareInfo, DefaultLibraryByName) {
  // The child branch: the parent sets this variable to say whether the library should be found.
  if (const char* child = std::getenv("ROBOT_HW_DEFAULT_CHILD")) {
    auto got = NewHardwareInfo().GetUuid();
    if (std::string(child) == "missing") {
      EXPECT_EQ(got.error().message(),
                "hardware library unavailable: libkestrune-hardware.so.3: cannot open shared object file: No such "
                "file or directory");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(UuidString(*got), "0badc0de-0000-4000-8000-00000000beef");
    }
    // The child returns here so that it never spawns children of its own.
    return;
  }
  const std::string self = testing::SelfBinary();
  for (const bool on_path : {true, false}) {
    testing::ProcessOptions o;
    o.path = self;
    // The filter runs only this test in the child, so it takes the child branch.
    o.argv = {self, "--gtest_filter=HardwareInfo.DefaultLibraryByName"};
    o.env = {{"ROBOT_HW_DEFAULT_CHILD", on_path ? "present" : "missing"},
             {"KESTRUNE_FAKE_HARDWARE_UUID", "0BADC0DE00004000800000000000BEEF"}};
    if (on_path) {
      o.env["LD_LIBRARY_PATH"] = FakeHardware::Dir();
    } else {
      // The variable is removed rather than left inherited, so the parent's search path cannot
      // make the library findable.
      o.unset_env = {"LD_LIBRARY_PATH"};
    }
    const auto r = testing::RunProcess(o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Exit code 0 alone would also follow a filter that matched nothing. The PASSED line proves
    // that the child actually ran the test.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace robot::hardware_info
