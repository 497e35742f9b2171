// A fresh directory under $TMPDIR (or /tmp), removed with its content at the end.
#pragma once

#include <string>

namespace robot::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to path()/name (parents made), returns the full path.
  std::string Write(const std::string& name, const std::string& content, int mode = 0644) const;
  // Makes path()/name and its parents, returns the full path.
  std::string Mkdir(const std::string& name) const;
  // Makes a FIFO at path()/name (parents made), returns the full path.
  std::string Fifo(const std::string& name) const;
  // Binds a unix-domain socket at path()/name (parents made) and closes it,
  // leaving the socket file; returns the full path.
  std::string Socket(const std::string& name) const;

 private:
  std::string path_;
};

// Reads a whole file ("" when it cannot be read).
std::string ReadAll(const std::string& path);

}  // namespace robot::testing
