// The clean-up task of one task tree (DelBaseMetaDir): removes the tree's
// directories that are empty when the walk reaches them, and nothing else.
//
// The walk lists a directory before it judges it, so a directory that becomes
// empty only because its empty children went stays. Directories are removed
// with rmdir(2) only: a file that arrives meanwhile is never deleted. Lines
// (info): "The path '%s' does not exist.\n" for a missing root, "Directory
// '%s' is not empty.\n" per directory kept; errors end the walk silently.
//
// Threads: runs on a pool worker, possibly while uploads of the same tree
// still remove their directories.
#pragma once

#include <functional>
#include <string>

#include "robotlib/base/error.h"

namespace robot::water_detect {

// DelBaseMetaDir: the task body for one tree root.
void DelBaseMetaDir(std::string root);

// removeEmptySubDirs: the pruning walk; returns the error that ended it.
Error RemoveEmptySubDirs(const std::string& root);

// deleteEmptyDirs: rmdir `dir` when its listing is empty, else log it as not
// empty. A listing or removal error is returned unlogged.
Error DeleteEmptyDirs(const std::string& dir);

// The task body StartUpload pushes after the uploads.
std::function<void(std::string)> MakeCleanupTask();

}  // namespace robot::water_detect
