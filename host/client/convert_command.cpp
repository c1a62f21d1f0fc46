#include "convert_command.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "greeting_convert.h"
#include "port.h"
#include "write_all.h"

namespace greetbox {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& msg) {
  throw Error(Failure::kUsage, msg);
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// `bytes` into `path` through a temporary file beside it, renamed over it
// once complete, so that a full disk leaves no partial file.
void writeWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) folder = ".";
  std::string tmp =
      (folder / ("." + fs::path(path).filename().string() + ".XXXXXX"))
          .string();
  int fd = mkstemp(tmp.data());
  if (fd < 0)
    fail(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  // As a file made by open() would be: mkstemp gives its own 0600.
  const mode_t mask = umask(0);
  umask(mask);
  int err = 0;
  errno = 0;
  if (!common::writeAll(fd, bytes.data(), bytes.size()) ||
      fchmod(fd, 0666 & ~mask) != 0 || fsync(fd) != 0)
    err = errno != 0 ? errno : EIO;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    fail(fmt::format("cannot write {}: {}", path, std::strerror(err)));
  }
}

}  // namespace

int runConvert(const std::string& in, const std::string& out) {
  std::error_code ec;
  if (!fs::is_regular_file(in, ec))
    fail(fmt::format("{}: not a readable file", in));
  fs::path folder = fs::path(out).parent_path();
  if (folder.empty()) folder = ".";
  if (!fs::is_directory(folder, ec))
    fail(fmt::format("output {}: folder {} does not exist", out,
                     folder.string()));
  if (fs::is_directory(out, ec))
    fail(fmt::format("output {} is a folder", out));
  if (sameFile(in, out))
    fail(fmt::format("output {} is the input {}: name another file", out, in));
  const Greeting g = greetingForBoard(in);
  if (g.converted) {
    fmt::print("converted: {}\n  ({})\n", g.summary, g.why);
    if (!g.levelNote.empty()) fmt::print("  {}\n", g.levelNote);
  } else {
    fmt::print("kept as it is: {}, which the board plays\n", g.summary);
  }
  writeWhole(out, g.bytes);
  fmt::print("wrote {} bytes to {}\n", g.bytes.size(), out);
  return 0;
}

}  // namespace greetbox
