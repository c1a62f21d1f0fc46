#include "paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>

namespace device {

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

PathLock::~PathLock() {
  if (fd_ >= 0) close(fd_);
}

bool PathLock::take(const std::string& path) {
  // The same file by any spelling: the folder's real path and the name.
  char real[PATH_MAX];
  std::string folder = folderOf(path);
  std::string key = path;
  if (realpath(folder.c_str(), real))
    key = std::string(real) + "/" + path.substr(path.rfind('/') + 1);
  std::string name = "greetbox-device:" + key;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof addr.sun_path)
    name = "greetbox-device:#" + std::to_string(std::hash<std::string>{}(key));
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return true;  // no sockets: go on without the lock
  socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0) return true;
  close(fd_);
  fd_ = -1;
  return false;
}

}  // namespace device
