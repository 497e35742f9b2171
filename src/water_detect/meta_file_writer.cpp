#include "water_detect/meta_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "robotlib/base/file.h"
#include "robotlib/base/text.h"
#include "robotlib/base/unique_fd.h"
#include "utils/paths.h"

namespace robot::water_detect {

std::string MetaFileName(std::string_view picture_path) {
  // Go's path.Base: trailing slashes dropped, "." for nothing left, "/" for
  // only slashes.
  while (picture_path.size() > 1 && picture_path.back() == '/') picture_path.remove_suffix(1);
  std::string_view base;
  if (picture_path.empty()) {
    base = ".";
  } else if (picture_path == "/") {
    base = "/";
  } else {
    const size_t slash = picture_path.rfind('/');
    base = slash == std::string_view::npos ? picture_path : picture_path.substr(slash + 1);
  }
  const size_t dot = base.find('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot)) + ".yaml";
}

namespace {

constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::string_view kTempTemplate = ".tmp-XXXXXX";

// The process's file-creation mask, read without changing it (umask(2) would
// change it for every thread for a moment); 022 when it cannot be read. About
// 15 us a read here, against some 1 ms a result costs through the node.
mode_t CreationMask() {
  auto status = ReadFile("/proc/self/status");
  constexpr std::string_view kField = "\nUmask:\t";
  const size_t at = status.ok() ? status.value().find(kField) : std::string::npos;
  if (at == std::string::npos) return 022;
  return static_cast<mode_t>(std::strtoul(status.value().c_str() + at + kField.size(), nullptr, 8));
}

// mkstemp's letters: [A-Za-z0-9].
bool IsTempLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool IsMetaTempName(std::string_view base_name) {
  if (base_name.size() == kTempTemplate.size() && base_name.starts_with(kTempPrefix) &&
      std::all_of(base_name.begin() + kTempPrefix.size(), base_name.end(), IsTempLetter)) {
    return true;
  }
  constexpr std::string_view kShortest = "..yaml.tmp";  // that of ".yaml"
  return base_name.size() >= kShortest.size() && base_name.starts_with('.') && base_name.ends_with(".yaml.tmp");
}

Error WriteMetaFile(const std::string& base_dir, std::string_view picture_path, std::string_view data) {
  if (base_dir.empty()) return Error("baseDir is empty");
  const std::string path = base_dir + "/" + MetaFileName(picture_path);
  // The whole path holds base_dir and the name: checked once, before anything is made.
  auto sys_path = SysPath("open", path);
  if (!sys_path.ok()) return sys_path.error();
  if (utils::NotExist(base_dir)) {
    if (Error err = utils::MkdirAll(base_dir, 0755)) return err;
  }
  const std::string pattern = base_dir + "/" + std::string(kTempTemplate);
  std::string tmp = pattern;
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.Valid()) return OsError("open", pattern, errno);
  Error err;
  if (const int write_errno = WriteAll(fd.Get(), data)) err = OsError("write", tmp, write_errno);
  // mkstemp makes the file 0600; the meta file keeps the mode it always had.
  if (!err && ::fchmod(fd.Get(), 0644 & ~CreationMask()) != 0) err = OsError("chmod", tmp, errno);
  if (const int close_errno = err ? 0 : fd.Close()) err = OsError("close", tmp, close_errno);
  if (!err && ::rename(tmp.c_str(), *sys_path) != 0) {
    err = Error("rename " + tmp + " " + path + ": " + ErrnoText(errno));
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace robot::water_detect
