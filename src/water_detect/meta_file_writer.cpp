#include "water_detect/meta_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

std::string MetaTempName(std::string_view name) { return "." + std::string(name) + ".tmp"; }

bool IsMetaTempName(std::string_view base_name) {
  constexpr std::string_view kShortest = "..yaml.tmp";  // that of ".yaml"
  return base_name.size() >= kShortest.size() && base_name.starts_with('.') && base_name.ends_with(".yaml.tmp");
}

Error WriteMetaFile(const std::string& base_dir, std::string_view picture_path, std::string_view data) {
  if (base_dir.empty()) return Error("baseDir is empty");
  const std::string name = MetaFileName(picture_path);
  const std::string path = base_dir + "/" + name;
  // The whole path holds base_dir and the name: checked once, before anything is made.
  auto sys_path = SysPath("open", path);
  if (!sys_path.ok()) return sys_path.error();
  if (utils::NotExist(base_dir)) {
    if (Error err = utils::MkdirAll(base_dir, 0755)) return err;
  }
  const std::string tmp = base_dir + "/" + MetaTempName(name);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.Valid()) return OsError("open", tmp, errno);
  Error err;
  if (const int write_errno = WriteAll(fd.Get(), data)) err = OsError("write", tmp, write_errno);
  if (const int close_errno = err ? 0 : fd.Close()) err = OsError("close", tmp, close_errno);
  if (!err && ::rename(tmp.c_str(), *sys_path) != 0) {
    err = Error("rename " + tmp + " " + path + ": " + ErrnoText(errno));
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace robot::water_detect
