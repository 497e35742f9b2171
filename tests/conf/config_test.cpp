/*
 * Checks the YAML decoding of the run configuration, the log text of a whole configuration, and
 * the loading of both configuration files. UnmarshalRunConfig fills a RunConfig from YAML text and
 * returns an Error that is false on success and carries a "yaml: " message on failure.
 * ConfigLogText renders a Config for the log with the secret masked. SetConfig reads the run file
 * and an environment file (or the default environment file when the first does not exist) into the
 * global CurrentConfig, logs the result, and ends the process with code 1 on any failure, so its
 * cases run in a fixture that resets the global.
 */
#include "conf/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace robot::conf {
namespace {

using robot::testing::LogCapture;
using robot::testing::TempDir;
using ::testing::HasSubstr;

// Starts from a zero RunConfig each time and hands the error back through the pointer, so the
// table below can check the value and the error separately.
RunConfig Decode(const std::string& yaml, Error* err) {
  RunConfig c;
  *err = UnmarshalRunConfig(yaml, c);
  return c;
}

// Each of these documents decodes without error and leaves a preset field as it was, so decoding
// does not clear the target before it fills it.
TEST(UnmarshalTest, EmptyOrNullDocumentsChangeNothing) {
  for (const char* doc : {"", "# only a comment\n", "~\n", "---\n...\n"}) {
    RunConfig c;
    c.Datapath.Meta = "kept";
    EXPECT_FALSE(UnmarshalRunConfig(doc, c)) << doc;
    EXPECT_EQ(c.Datapath.Meta, "kept") << doc;
  }
}

TEST(UnmarshalTest, Scalars) {
  struct Case {
    const char* yaml;
    bool ok;
    std::function<void(const RunConfig&)> check;
  };
  // Key names match case-sensitively, with an unknown key skipped rather than rejected; a quoted
  // text never becomes a number or bool without a tag; floats truncate toward zero (3.7 gives 3,
  // -1_0.5 gives -10); a value just past INT64_MAX fails.
  const Case cases[] = {
      {"datapath: {Meta: x}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Meta, ""); }},
      {"Datapath: {Meta: a, Retry: 1}\nDatapath: {Retry: 2}", true,
       [](const RunConfig& c) {
         EXPECT_EQ(c.Datapath.Meta, "a");  // merged field by field
         EXPECT_EQ(c.Datapath.Retry, 2);   // the later wins
       }},
      {"Datapath: {Retry: \"3\"}", false, nullptr},
      {"Datapath: {Retry: 010}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Retry, 8); }},
      {"Datapath: {Retry: 0x1F}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Retry, 31); }},
      {"Datapath: {Retry: 1_000}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Retry, 1000); }},
      {"Datapath: {Retry: 3.7}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Retry, 3); }},
      {"Datapath: {Retry: -0b101}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Retry, -5); }},
      {"Datapath: {Retry: -9223372036854775808}", true,
       [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Retry, INT64_MIN); }},
      {"Datapath: {Retry: 9223372036854775808}", false, nullptr},
      {"Datapath: {Retry: .inf}", false, nullptr},
      {"Datapath: {Retry: three}", false, nullptr},
      {"S3Server: {AK: 0123}", true, [](const RunConfig& c) { EXPECT_EQ(c.S3Server.AK, "0123"); }},
      {"S3Server: {AK: yes}", true, [](const RunConfig& c) { EXPECT_EQ(c.S3Server.AK, "yes"); }},
      {"S3Server: {AK: [a]}", false, nullptr},
      {"AutoUpload: {On: yes}", true, [](const RunConfig& c) { EXPECT_TRUE(c.AutoUpload.On); }},
      {"AutoUpload: {On: y}", true, [](const RunConfig& c) { EXPECT_TRUE(c.AutoUpload.On); }},
      {"AutoUpload: {On: off}", true, [](const RunConfig& c) { EXPECT_FALSE(c.AutoUpload.On); }},
      {"AutoUpload: {On: 1}", false, nullptr},
      {"AutoUpload: {On: \"true\"}", false, nullptr},
      {"CamList: a", false, nullptr},
      {"CamList: [a, ~]", true,
       [](const RunConfig& c) {
         // A null item in a list of texts becomes an empty text, and in the next case a bare key
         // with no value empties the list.
         EXPECT_EQ(c.CamList, (std::vector<std::string>{"a", ""}));
       }},
      {"CamList: [a]\nCamList:", true, [](const RunConfig& c) { EXPECT_TRUE(c.CamList.empty()); }},
      {"Datapath: {Meta: m, Retry: 4}\nDatapath: ~", true,
       [](const RunConfig& c) {
         EXPECT_EQ(c.Datapath.Meta, "");  // the record is reset
         EXPECT_EQ(c.Datapath.Retry, 0);
       }},
      {"- a\n- b", false, nullptr},
      {"just text", false, nullptr},
      {"a: [", false, nullptr},
      {"base: &b {Meta: m}\nDatapath: *b", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Meta, "m"); }},
      // Underscores: a number starts like one; the float rule drops them too.
      {"Datapath: {Retry: _1}", false, nullptr},
      {"S3Server: {AK: _1}", true, [](const RunConfig& c) { EXPECT_EQ(c.S3Server.AK, "_1"); }},
      {"Datapath: {Retry: 1_000.5}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Retry, 1000); }},
      {"Datapath: {Retry: 1_0e1}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Retry, 100); }},
      {"Datapath: {Retry: -1_0.5}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Retry, -10); }},
      // An explicit tag decides, not the quoting.
      {"Datapath: {Retry: !!int \"3\"}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Retry, 3); }},
      {"Datapath: {Retry: !!float '2'}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Retry, 2); }},
      {"AutoUpload: {On: !!bool 'true'}", true, [](const RunConfig& c) { EXPECT_TRUE(c.AutoUpload.On); }},
      {"Datapath: {Meta: !!str 3}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Meta, "3"); }},
      {"Datapath: {Retry: !!str 3}", false, nullptr},
      {"Datapath: {Retry: !!int abc}", false, nullptr},
      {"Datapath: {Meta: !!bool 3}", false, nullptr},
      // Merge keys: explicit keys win; in a list the earlier map wins.
      {"b: &b {Meta: m, Retry: 1}\nDatapath: {<<: *b, Retry: 5}", true,
       [](const RunConfig& c) {
         // The key written in the map beats the merged one wherever the merge key stands, so Retry
         // is 5 in this case and the next.
         EXPECT_EQ(c.Datapath.Meta, "m");
         EXPECT_EQ(c.Datapath.Retry, 5);
       }},
      {"b: &b {Meta: m, Retry: 1}\nDatapath: {Retry: 5, <<: *b}", true,
       [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Retry, 5); }},
      {"a: &a {Retry: 2}\nb: &b {Meta: m, Retry: 1}\nDatapath: {<<: [*a, *b]}", true,
       [](const RunConfig& c) {
         // Retry 2 comes from *a, the earlier map in the list, over *b's 1; Meta comes from *b
         // because *a has none.
         EXPECT_EQ(c.Datapath.Meta, "m");
         EXPECT_EQ(c.Datapath.Retry, 2);
       }},
      {"Datapath: {<<: {Dirty: d}}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Dirty, "d"); }},
      {"d: &d {Datapath: {Meta: m}}\n<<: *d", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Meta, "m"); }},
      {"Datapath: {'<<': {Meta: m}}", true, [](const RunConfig& c) { EXPECT_EQ(c.Datapath.Meta, ""); }},
      {"Datapath: {<<: [{Meta: m}, x]}", false, nullptr},
      {"Datapath: {<<: x}", false, nullptr},
  };
  // A case passes when success matches ok; its check runs only on success, and any failure must
  // have the "yaml: " prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Error err;
    RunConfig got = Decode(c.yaml, &err);
    // Error converts to true when it holds an error, so !err is success.
    EXPECT_EQ(!err, c.ok) << err.message();
    if (c.ok && c.check) c.check(got);
    if (!c.ok) {
      EXPECT_THAT(err.message(), ::testing::StartsWith("yaml: "));
    }
  }
}

// A type error gives a header line, then the 1-based line of the value (2 here), its tag, the
// value in backquotes and the target type.
TEST(UnmarshalTest, TypeErrorNamesLineAndValue) {
  RunConfig c;
  Error err = UnmarshalRunConfig("Datapath:\n  Retry: \"3\"\n", c);
  EXPECT_EQ(err.message(), "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `3` into int64");
}

// These failures give a one-line message with no line number.
TEST(UnmarshalTest, ErrorTexts) {
  const struct {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"Foo: *nope\n", "yaml: unknown anchor 'nope' referenced"},
      {"Datapath: {Retry: !!int abc}", "yaml: cannot decode !!str `abc` as a !!int"},
      {"Datapath: {<<: [x]}", "yaml: map merge requires map or sequence of maps as the value"},
      {"Datapath:\n  Retry: _1\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `_1` into int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    RunConfig config;
    EXPECT_EQ(UnmarshalRunConfig(c.yaml, config).message(), c.message);
  }
}

// Level 0 anchors a list of ten scalars; each further level a list of ten
// aliases of the one below.
std::string NestedAliases(int levels, const std::string& key_prefix) {
  // Keys are key_prefix plus the level, so "k0" to "k7" here, none of them RunConfig fields;
  // levels=1 adds "k1: &a1 [*a0, ..., *a0]" with ten aliases.
  std::string doc = key_prefix + "0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= levels; ++level) {
    const std::string below = "*a" + std::to_string(level - 1);
    doc += key_prefix + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    // Puts ", " before each alias except the first.
    for (int i = 0; i < 10; ++i) doc += (i ? ", " : "") + below;
    doc += "]\n";
  }
  return doc;
}

TEST(UnmarshalTest, AliasesAreReferencesExpandedOnlyWhereDecoded) {
  // Ten million leaves if every alias were copied; unknown keys are never read.
  std::string doc = NestedAliases(7, "k") + "Datapath: {Meta: m}\n";
  // Succeeds and sets Meta, so the skipped k-keys cost no expansion.
  RunConfig c;
  EXPECT_FALSE(UnmarshalRunConfig(doc, c));
  EXPECT_EQ(c.Datapath.Meta, "m");

  // A list field gets the type error of its first level, not an expansion.
  c = RunConfig{};
  // CamList wants texts, and its first item is already a list (the level below), so decoding fails
  // there.
  const Error err = UnmarshalRunConfig(NestedAliases(7, "k") + "CamList: *a7\n", c);
  EXPECT_THAT(err.message(), HasSubstr("cannot unmarshal !!seq into string"));
}

TEST(UnmarshalTest, MergeChainsBeyondTheVisitBoundFail) {
  // Each level merges the level below ten times: 10^7 visits for one field.
  std::string doc = "m0: &m0 {Retry: 1}\n";
  // Level n merges ten aliases of level n-1, so reading Retry through *mN visits about 10^N maps.
  for (int level = 1; level <= 7; ++level) {
    const std::string below = "*m" + std::to_string(level - 1);
    doc += "m" + std::to_string(level) + ": &m" + std::to_string(level) + " {<<: [";
    for (int i = 0; i < 10; ++i) doc += (i ? ", " : "") + below;
    doc += "]}\n";
  }
  RunConfig c;
  // About a thousand visits pass the bound, and Retry is 1, carried up from m0 through three
  // levels of merges.
  EXPECT_EQ(UnmarshalRunConfig(doc + "Datapath: *m3\n", c).message(), "");
  EXPECT_EQ(c.Datapath.Retry, 1);
  // Ten million visits exceed the bound, and the decoder fails rather than finish the walk.
  EXPECT_EQ(UnmarshalRunConfig(doc + "Datapath: *m7\n", c).message(), "yaml: document contains excessive aliasing");
}

// Fields print in declaration order inside nested braces and are separated by single spaces, so
// empty texts leave runs of spaces: "{   }" is four empty texts. An empty secret prints empty, and
// a set one prints as "******".
TEST(ConfigTextTest, FieldOrderAndMaskedSecret) {
  Config c;
  c.Datapath.Meta = "/data/meta";
  c.Datapath.Retry = 3;
  c.Workerpool.WorkerCount = 2;
  c.Workerpool.PoolLen = 10;
  c.CamList = {"cam5", "front"};
  EXPECT_EQ(ConfigLogText(c),
            "{{{0 0 } {/data/meta 3 } {2 10} {false} [] {   } [cam5 front]} {{{ false}} {{ false}} {{ false}}}}");
  c.S3Server = {"http://s3", "AKID", "top-secret", "bucket"};
  c.GormServer.Addr = {"gorm:1", true};
  const std::string text = ConfigLogText(c);
  EXPECT_THAT(text, HasSubstr("{http://s3 AKID ****** bucket}"));
  EXPECT_THAT(text, HasSubstr("{{gorm:1 true}}}}"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("top-secret")));
}

// SetConfig writes the global configuration: each case starts from zero.
class SetConfigTest : public ::testing::Test {
 protected:
  // CurrentConfig is global, so each case begins with a zero Config; each fixture also gets its
  // own temporary directory holding the three files below.
  void SetUp() override { CurrentConfig = Config{}; }
  TempDir dir;
  // Each file sets a different section: the run file sets Meta and the secret, the environment
  // file sets MetaServer, and the default file sets GormServer.
  std::string run = dir.Write("client.yaml", "Datapath: {Meta: /m}\nS3Server: {SK: hush}\n");
  std::string env = dir.Write("env.yaml", "MetaServer: {Addr: {Url: 'meta:1'}}\n");
  std::string fallback = dir.Write("default.yaml", "GormServer: {Addr: {Url: 'gorm:2', IsSecure: yes}}\n");
};

TEST_F(SetConfigTest, LoadsBothFilesAndLogsTheMaskedConfiguration) {
  LogCapture capture;
  SetConfig(run, env, fallback);
  EXPECT_EQ(CurrentConfig.Datapath.Meta, "/m");
  EXPECT_EQ(CurrentConfig.MetaServer.Addr.Url, "meta:1");
  // The environment file exists, so the default file is never read and GormServer stays empty.
  EXPECT_EQ(CurrentConfig.GormServer.Addr.Url, "");
  const auto messages = capture.Messages();
  // Exactly two messages: the run file's path, then the configuration text with the secret masked.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Use config file " + run);
  EXPECT_THAT(messages[1], HasSubstr("{  ****** }"));
  EXPECT_THAT(messages[1], ::testing::Not(HasSubstr("hush")));
}

TEST_F(SetConfigTest, MissingPrimaryEnvironmentFileFallsBackToTheDefault) {
  LogCapture capture;
  // The parent directory does not exist, so stat fails with "no such file or directory"; this is
  // the one case that falls back to the default file.
  const std::string primary = dir / "missing-dir/domain-name.yaml";
  SetConfig(run, primary, fallback);
  EXPECT_EQ(CurrentConfig.GormServer.Addr.Url, "gorm:2");
  EXPECT_TRUE(CurrentConfig.GormServer.Addr.IsSecure);
  // The fallback is logged at error level with the stat error, and this is the only error message.
  EXPECT_EQ(capture.Messages(Level::kError),
            std::vector<std::string>{"envs config file is not exist, use default envs config TEST :stat " + primary +
                                     ": no such file or directory"});
}

using SetConfigDeathTest = SetConfigTest;

// The child of a death test runs the fixture anew, in another temporary
// directory: the expected texts match paths by their last names.
TEST_F(SetConfigDeathTest, FailuresAreFatal) {
  // Reading a missing run file logs its path and then a FATAL read error.
  const std::string missing = dir / "nope.yaml";
  EXPECT_EXIT(SetConfig(missing, env, fallback), ::testing::ExitedWithCode(1),
              "Use config file .*nope.yaml.*\n.*\\[FATAL\\] read config file fail :open .*/nope.yaml: no such "
              "file or directory");
  const std::string bad = dir.Write("bad.yaml", "Datapath: {Retry: \"3\"}\n");
  // A type error in the run file is fatal during unmarshalling.
  EXPECT_EXIT(SetConfig(bad, env, fallback), ::testing::ExitedWithCode(1), "\\[FATAL\\] unmarshal config file fail :");
  // Both environment files missing: the fallback's read error is fatal.
  EXPECT_EXIT(SetConfig(run, dir / "a.yaml", dir / "b.yaml"), ::testing::ExitedWithCode(1),
              "not exist, use default envs config TEST :stat .*a.yaml.*\n.*read envs config file fail :open .*b.yaml: "
              "no such file or directory");
  // A plain file where a directory should be: ENOTDIR does not fall back.
  EXPECT_EXIT(SetConfig(run, env + "/x.yaml", fallback), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] read envs config file fail :open .*env.yaml/x.yaml: not a directory");
  // An environment file that reads but does not decode into its type is fatal too.
  const std::string bad_env = dir.Write("bad-env.yaml", "Tunnel: [1]\n");
  EXPECT_EXIT(SetConfig(run, bad_env, fallback), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] unmarshal envs config file fail :yaml: unmarshal errors:");
}

}  // namespace
}  // namespace robot::conf
