// Paths the device makes for others to find: their folders, and a lock that
// keeps two devices from taking the same one.
#pragma once

#include <string>

namespace device {

// The folder part of a path ("." for a bare name).
std::string folderOf(const std::string& path);
bool isDirectory(const std::string& path);

// Held while the process lives: an abstract socket named after the path, so
// a crashed device leaves nothing behind.
class PathLock {
 public:
  PathLock() = default;
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  // False when another process holds the lock for this path.
  bool take(const std::string& path);

 private:
  int fd_ = -1;
};

}  // namespace device
