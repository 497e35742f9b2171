// What the collector's upload tests share: meta files as the filing side
// writes them, and two independent readers of an archive (libarchive and
// GNU tar).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace robot::water_detect {

// A meta file naming `picture` in its dirtyrecognition message.
inline std::string RecognitionMeta(const std::string& picture) {
  return "dirtyrecognition:\n  dirty_zones: []\n  result_source: seg\n  picture_path: '" + picture +
         "'\n  result: dirty\n  time_sec: 900\ninternvldetect: null\nsub_task_id: sub-7\nmap_id: map-2\n";
}

struct ReadEntry {
  std::string name;
  int64_t size = 0;
  int mode = 0;  // full mode, type bits included
  int64_t uid = -1;
  int64_t gid = -1;
  int64_t mtime = -1;
  std::string data;
};

// libarchive's reading of the whole archive, names under C.UTF-8 (in the C
// locale a non-ASCII name reads back as a warning).
inline std::vector<ReadEntry> ReadArchive(const std::string& path) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  const locale_t previous = uselocale(utf8);
  std::vector<ReadEntry> out;
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  EXPECT_EQ(archive_read_open_filename(a.get(), path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a.get());
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    ReadEntry entry;
    entry.name = archive_entry_pathname(e);
    entry.size = archive_entry_size(e);
    entry.mode = static_cast<int>(archive_entry_mode(e));
    entry.uid = archive_entry_uid(e);
    entry.gid = archive_entry_gid(e);
    entry.mtime = archive_entry_mtime(e);
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) entry.data.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << archive_error_string(a.get());
    out.push_back(std::move(entry));
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a.get());
  uselocale(previous);
  return out;
}

inline std::vector<std::string> Names(const std::vector<ReadEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// `tar --utc -tvf`: one line per entry; GNU tar's own reading of the archive.
inline testing::ProcessResult TarListing(const std::string& path) {
  testing::ProcessOptions o;
  o.path = "/usr/bin/tar";
  o.argv = {"tar", "--utc", "-tvf", path};
  o.env = {{"LC_ALL", "C.UTF-8"}};
  return testing::RunProcess(o);
}

// Names in a directory ("." and ".." left out).
inline std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// Runs one test of this binary in a child: `script` (sh, private mount
// namespace, as root) prepares, then the test runs with `env` set.
inline testing::ProcessResult RunChildTest(const std::string& filter, const std::string& script,
                                           std::map<std::string, std::string> env) {
  const std::string self = testing::SelfBinary();
  testing::ProcessOptions o;
  o.path = "/usr/bin/unshare";
  o.argv = {"unshare",
            "-m",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "set -e; " + script + "\nexec " + testing::ShellQuote(self) + " --gtest_filter=" + filter};
  o.env = std::move(env);
  o.timeout = std::chrono::seconds(120);
  return testing::RunProcess(o);
}

}  // namespace robot::water_detect
