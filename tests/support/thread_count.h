// The calling process's threads, for tests that check that threads started
// for a job are gone once it is done.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

namespace robot::testing {

// The entries of /proc/self/task (0 when it cannot be read).
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The threads that bear the main thread's name, as every thread does that
// does not name itself (ours). gRPC names its threads and keeps executor
// threads that grow with load and never end, so a test whose job made RPCs
// counts these instead.
inline int UnnamedThreadCount() {
  auto comm = [](const std::string& dir) {
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    return name;
  };
  const std::string main_name = comm("/proc/self");
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') n += comm(std::string("/proc/self/task/") + e->d_name) == main_name;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace robot::testing
