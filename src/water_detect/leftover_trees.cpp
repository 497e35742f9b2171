/*
 * Lists the UUID-named roots in the dirty directory, then walks each one down task, camera and
 * kind levels. FindLeftovers lstats each root, so a root that is a file or a link is dropped.
 * SubDirs keeps only real directories, in byte order.
 */
#include "water_detect/leftover_trees.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "hardware_info/uuid.h"
#include "robotlib/base/file.h"
#include "robotlib/base/text.h"
#include "robotlib/log/log.h"
#include "utils/paths.h"
#include "utils/text_parse.h"

namespace robot::water_detect {
namespace {

constexpr std::string_view kKinds[] = {"clean", "dirty", "internvl", "stubborn"};

// The name must parse as a UUID and print back exactly the same, so any other spelling the parser
// accepts is rejected.
bool IsTreeName(const std::string& name) {
  auto uuid = utils::ParseUuidText(name);
  return uuid.ok() && hardware_info::UuidString(uuid.value()) == name;
}

// Uses lstat, so a link to a directory is rejected. A path SysPath refuses, or any lstat failure,
// counts as not a directory.
bool IsRealDirectory(const std::string& path) {
  auto sys_path = SysPath("lstat", path);
  if (!sys_path.ok()) return false;
  struct stat st {};
  return ::lstat(*sys_path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The real directories in `dir`, byte-sorted, as full paths.
std::vector<std::string> SubDirs(const std::string& dir) {
  auto names = utils::ReadDirNames(dir);
  // A level gone since its parent was listed is skipped silently. Other errors are logged, and the
  // level is treated as empty.
  if (!names.ok()) {
    if (names.error().sys_errno() != ENOENT) log::Warnf("leftover walk skips %s: %v", dir, names.error());
    return {};
  }
  std::sort(names.value().begin(), names.value().end());
  std::vector<std::string> out;
  for (const auto& name : names.value()) {
    std::string path = dir + "/" + name;
    if (IsRealDirectory(path)) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> ListTreeRoots(const std::string& dirty) {
  auto names = utils::ReadDirNames(dirty);
  if (!names.ok()) {
    if (names.error().sys_errno() == ENOENT) return std::vector<std::string>{};
    return names.error();
  }
  std::vector<std::string> roots;
  for (auto& name : names.value()) {
    if (IsTreeName(name)) roots.push_back(std::move(name));
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

std::vector<LeftoverTree> FindLeftovers(const std::string& dirty, const std::vector<std::string>& roots) {
  std::vector<LeftoverTree> trees;
  for (const auto& name : roots) {
    LeftoverTree tree{dirty + "/" + name, {}};
    if (!IsRealDirectory(tree.root)) continue;
    bool holds_result_dir = false;
    for (const auto& task : SubDirs(tree.root)) {
      for (const auto& camera : SubDirs(task)) {
        for (const auto& dir : SubDirs(camera)) {
          // Only the four kind names count, both for collection and for holds_result_dir.
          if (std::find(std::begin(kKinds), std::end(kKinds), AfterLastSlash(dir)) == std::end(kKinds)) continue;
          holds_result_dir = true;
          auto empty = utils::IsEmptyDir(dir);
          // Empty directories and ones gone meanwhile are skipped; any other error keeps the
          // directory.
          if (empty.ok() ? empty.value() : empty.error().sys_errno() == ENOENT) continue;
          // One that cannot be listed goes to its upload all the same, which says why.
          tree.result_dirs.push_back(dir);
        }
      }
    }
    // A tree whose result directories are all empty is still returned, with no result_dirs, so its
    // clean-up is queued.
    if (holds_result_dir) trees.push_back(std::move(tree));
  }
  return trees;
}

}  // namespace robot::water_detect
