/*
 * Creates a unique directory with mkdtemp under TMPDIR, or /tmp when TMPDIR is unset or empty.
 * Helpers build files, directories, FIFOs and socket files inside it, each making missing parents
 * first and returning the full path. The destructor removes the whole tree and ignores errors.
 * ReadAll reads any file whole in binary mode.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace robot::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/robot-test.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content, int mode) const {
  const std::string full = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before the chmod. The
  // explicit chmod gives the exact mode, which the umask would otherwise reduce.
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  ::chmod(full.c_str(), static_cast<mode_t>(mode));
  return full;
}

std::string TempDir::Mkdir(const std::string& name) const {
  const std::string full = path_ + "/" + name;
  std::filesystem::create_directories(full);
  return full;
}

std::string TempDir::Fifo(const std::string& name) const {
  const std::filesystem::path full = path_ + "/" + name;
  std::filesystem::create_directories(full.parent_path());
  if (::mkfifo(full.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + full.string());
  return full.string();
}

std::string TempDir::Socket(const std::string& name) const {
  const std::filesystem::path full = path_ + "/" + name;
  std::filesystem::create_directories(full.parent_path());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus a terminating NUL. The zero-initialised addr supplies that
  // NUL, so the copy stops one byte short.
  if (full.string().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + full.string());
  full.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  // The descriptor is closed whether or not bind worked; the bound socket file stays on disk.
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("bind " + full.string());
  return full.string();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // When the open fails, nothing is inserted, so the result is an empty string.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace robot::testing
