// The task trees an earlier run left in Datapath.Dirty.
//
// A process that ends (power loss, an update, a crash) while a finished
// task's result directories wait for their upload, or before its task changed
// at all, leaves the tree behind, and the next run knows only the trees it
// makes itself. So at start-up the collector lists the tree roots then in
// Datapath.Dirty (ListTreeRoots, before its node spins: the tree this run
// files into is made later and is never among them) and hands the walk of
// those roots to its pool (FindLeftovers), which queues the upload of each
// non-empty result directory, then the clean-up of each tree that held a
// result directory, as a task change does. A directory that fails again stays
// and is found again at the next start-up. A tree already pruned at its task
// change holds no result directory and is left as it is.
//
// Only the layout the collector makes is walked: <uuid>/<task>/<camera>/<kind>
// with the root named as a tree's UUID text and the kind one of clean, dirty,
// internvl and stubborn, each level a real directory (lstat: a link is never
// followed), names in byte order.
//
// Thread-safe; FindLeftovers reads only the file system.
#pragma once

#include <string>
#include <vector>

#include "robotlib/base/error.h"

namespace robot::water_detect {

// The entries of `dirty` named as a tree's UUID text, in byte order. A
// missing `dirty` holds none; any other failure to list it is returned
// ("open <dirty>: ...", "readdirent <dirty>: ...").
Result<std::vector<std::string>> ListTreeRoots(const std::string& dirty);

struct LeftoverTree {
  std::string root;                      // dirty + "/" + the UUID, as the collector names it
  std::vector<std::string> result_dirs;  // the non-empty ones, in walk order
};

// The trees among `roots` (names from ListTreeRoots) that hold at least one
// result directory, empty or not, in byte order. A level that cannot be
// listed is skipped with a warning naming the error; one that is gone
// meanwhile, silently.
std::vector<LeftoverTree> FindLeftovers(const std::string& dirty, const std::vector<std::string>& roots);

}  // namespace robot::water_detect
